#include <halvaro/support/error.hpp>

namespace halvaro::support {

std::string Error::chain() const {
    std::string text;
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (!text.empty()) {
            text += ": ";
        }
        text += *it;
    }
    return text;
}

} // namespace halvaro::support

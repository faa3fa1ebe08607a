#include <halvaro/support/printable.hpp>

#include <algorithm>

namespace halvaro::support {

std::string printable(std::string_view text, std::size_t limit) {
    std::string shown;
    shown.reserve(std::min(text.size(), limit) + 3);
    for (const char c : text.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
    if (text.size() > limit) {
        shown += "...";
    }
    return shown;
}

} // namespace halvaro::support

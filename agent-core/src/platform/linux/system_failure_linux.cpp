#include <halvaro/platform/system_failure.hpp>

#include <system_error>
#include <utility>

namespace halvaro::platform {

std::unexpected<support::Error> system_failure(std::string context, int code) {
    support::Error error(std::system_category().message(code));
    if (!context.empty()) {
        error.add_context(std::move(context));
    }
    return std::unexpected(std::move(error));
}

} // namespace halvaro::platform

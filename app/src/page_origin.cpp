#include "halvaro/app/page_origin.hpp"

namespace halvaro::app {

std::string page_origin_prefix(const ShellContext& context) {
    return std::string(context.page_scheme) + "://" + std::string(context.page_host) + "/";
}

bool is_page_address(std::string_view address, const ShellContext& context) {
    // The web view hands over normalised addresses (lower-case scheme and host, a path after the host), so
    // an exact prefix that ends at the path's "/" rules out ports, user parts and look-alike hosts.
    return address.starts_with(page_origin_prefix(context));
}

} // namespace halvaro::app

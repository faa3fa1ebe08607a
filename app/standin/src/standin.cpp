// Temporary stand-ins, until the embedded page table, the single-instance guard and the link rule land.
#include "halvaro/app/link_rule.hpp"
#include "halvaro/app/page_assets.hpp"
#include "halvaro/app/single_instance.hpp"

#include <fstream>
#include <sstream>

namespace halvaro::app {

std::span<const PageAsset> page_assets() { return {}; }

support::Result<PageResponse> serve_page_asset(std::string_view request_path) {
    std::string path(request_path);
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    std::ifstream in(std::string(HALVARO_STANDIN_PAGE_DIR) + path, std::ios::binary);
    if (!in) {
        path = "/index.html";
        in = std::ifstream(std::string(HALVARO_STANDIN_PAGE_DIR) + path, std::ios::binary);
    }
    std::ostringstream body;
    body << in.rdbuf();
    std::string type = "text/html";
    if (request_path.ends_with(".js")) {
        type = "text/javascript";
    } else if (request_path.ends_with(".css")) {
        type = "text/css";
    }
    PageResponse response{.body = body.str(), .content_type = type, .headers = {}};
    response.headers.emplace_back("Content-Type", type);
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
                                  "connect-src 'self' http://127.0.0.1:11434");
    return response;
}

support::Result<std::variant<InstanceGuard, HandedOver>> claim_single_instance(const SingleInstanceOptions&,
                                                                               const LaunchRequest&) {
    return InstanceGuard{};
}

bool link_address_allowed(std::string_view address) {
    return address.starts_with("https://") && address.size() > 9;
}

} // namespace halvaro::app

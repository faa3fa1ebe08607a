#include "http_target.hpp"

namespace halvaro::net::detail {

namespace {

constexpr UrlTargetRules http_rules{
    .plain_scheme = "http",
    .tls_scheme = "https",
    .not_absolute = "builder error: relative URL without a base",
    .wrong_scheme = "builder error: URL scheme is not allowed",
    .empty_host = "builder error: empty host",
    .user_info = "builder error: user info in the address is not supported",
};

} // namespace

support::Result<HttpTarget> parse_http_target(const std::string& address) {
    auto parsed = parse_url_target(address, http_rules);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    HttpTarget t{std::move(*parsed), {}};
    t.origin = std::string(t.tls ? "https://" : "http://") + t.host + ":" + t.port;
    return t;
}

} // namespace halvaro::net::detail

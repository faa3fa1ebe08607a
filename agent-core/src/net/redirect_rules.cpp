#include "http_target.hpp"

#include <halvaro/net/redirect_rules.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace halvaro::net {

namespace urls = boost::urls;

namespace {

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

RedirectStep next_hop(const HttpRequest& current, unsigned status, const Headers& reply_headers,
                      unsigned followed, const HttpClientOptions& options) {
    using namespace redirect_step;
    const std::string* location = find_header(reply_headers, "Location");
    if (!is_redirect(status) || location == nullptr) {
        return Done{};
    }
    if (followed >= options.max_redirects) {
        return Refuse{"too many redirects"};
    }
    auto target = detail::parse_http_target(current.url);
    auto base = urls::parse_absolute_uri(current.url);
    auto reference = urls::parse_uri_reference(*location);
    if (!target || !base || !reference) {
        return Refuse{"invalid redirect location"};
    }
    urls::url resolved;
    if (auto joined = urls::resolve(*base, *reference, resolved); !joined) {
        return Refuse{"invalid redirect location"};
    }
    resolved.remove_fragment();
    std::string address(resolved.buffer());
    auto next_target = detail::parse_http_target(address);
    if (!next_target) {
        return Refuse{next_target.error().top()};
    }
    if (target->tls && !next_target->tls) {
        return Refuse{"redirect from https to http refused"};
    }
    if (!options.redirect_hosts.empty() &&
        std::ranges::none_of(options.redirect_hosts, [&next_target](const std::string& host) {
            return equal_ignoring_case(host, next_target->host);
        })) {
        return Refuse{"redirect to host " + next_target->host + " refused"};
    }
    HttpRequest next = current;
    next.url = std::move(address);
    if ((status == 301 || status == 302 || status == 303) && next.method == "POST") {
        next.method = "GET";
        next.body.reset();
        remove_header_fields(next.headers, {"Content-Type"});
    }
    if (next_target->origin != target->origin) {
        remove_header_fields(next.headers, {"Authorization", "x-api-key", "Cookie"});
    }
    return Follow{std::move(next)};
}

} // namespace halvaro::net

#include <halvaro/net/url_target.hpp>

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

namespace halvaro::net {

namespace urls = boost::urls;

support::Result<UrlTarget> parse_url_target(std::string_view address, const UrlTargetRules& rules) {
    auto parsed = urls::parse_absolute_uri(address);
    if (!parsed) {
        return support::fail(std::string(rules.not_absolute));
    }
    UrlTarget t;
    const auto scheme = parsed->scheme();
    if (urls::grammar::ci_is_equal(scheme, rules.tls_scheme)) {
        t.tls = true;
    } else if (!urls::grammar::ci_is_equal(scheme, rules.plain_scheme)) {
        return support::fail(std::string(rules.wrong_scheme));
    }
    if (!parsed->has_authority() || parsed->encoded_host().empty()) {
        return support::fail(std::string(rules.empty_host));
    }
    if (parsed->has_userinfo()) {
        return support::fail(std::string(rules.user_info));
    }
    t.host = parsed->host_type() == urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                          : std::string(parsed->host());
    const std::string default_port = t.tls ? "443" : "80";
    t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : default_port;
    t.host_header = std::string(parsed->encoded_host_and_port());
    if (parsed->has_port() && parsed->port() == default_port) {
        // The host as written, so that an IPv6 address keeps its brackets.
        t.host_header = std::string(parsed->encoded_host());
    }
    t.path_and_query = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) {
        t.path_and_query += "?";
        t.path_and_query += std::string(parsed->encoded_query());
    }
    return t;
}

} // namespace halvaro::net

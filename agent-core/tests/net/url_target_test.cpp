#include <halvaro/net/url_target.hpp>

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace halvaro::net {
namespace {

constexpr UrlTargetRules rules{
    .plain_scheme = "http",
    .tls_scheme = "https",
    .not_absolute = "not absolute",
    .wrong_scheme = "wrong scheme",
    .empty_host = "empty host",
    .user_info = "user info",
};

struct Expected {
    bool tls;
    std::string host;
    std::string port;
    std::string host_header;
    std::string path_and_query;
};

TEST(UrlTarget, SplitsAnAddressOrFailsWithTheCallersTextForItsFault) {
    const struct {
        const char* comment;
        const char* address;
        std::variant<Expected, std::string> expected; // a string: the error text
    } cases[] = {
        {"the plain scheme's default port, an empty path read as /", "http://example.com",
         Expected{false, "example.com", "80", "example.com", "/"}},
        {"the TLS scheme with its own port, path and query", "https://example.com:8443/a/b?x=1&y=2",
         Expected{true, "example.com", "8443", "example.com:8443", "/a/b?x=1&y=2"}},
        {"schemes in any letter case", "HTTPS://example.com/",
         Expected{true, "example.com", "443", "example.com", "/"}},
        {"a default port written out stays out of the Host header", "http://example.com:80/x",
         Expected{false, "example.com", "80", "example.com", "/x"}},
        {"port 80 is no default for TLS", "https://example.com:80/",
         Expected{true, "example.com", "80", "example.com:80", "/"}},
        {"an IPv6 host without its brackets, which the Host header keeps", "http://[::1]:8080/p",
         Expected{false, "::1", "8080", "[::1]:8080", "/p"}},
        // Regression: a default port written out dropped the brackets ("Host: ::1"), which servers refuse.
        {"an IPv6 host with the plain default port written out", "http://[::1]:80",
         Expected{false, "::1", "80", "[::1]", "/"}},
        {"an IPv6 host with the TLS default port written out", "https://[2001:db8::1]:443/x",
         Expected{true, "2001:db8::1", "443", "[2001:db8::1]", "/x"}},
        {"an IPv6 host without a port", "https://[2001:db8::1]/",
         Expected{true, "2001:db8::1", "443", "[2001:db8::1]", "/"}},
        {"a query on an empty path", "http://127.0.0.1?q=1",
         Expected{false, "127.0.0.1", "80", "127.0.0.1", "/?q=1"}},
        // An absolute address as RFC 3986 has it carries no fragment.
        {"a fragment", "http://h/p#part", std::string("not absolute")},
        {"an empty text", "", std::string("not absolute")},
        {"a relative reference", "/relative", std::string("not absolute")},
        {"a host and port without scheme read as an unknown scheme", "localhost:1/api",
         std::string("wrong scheme")},
        {"another known scheme", "ftp://127.0.0.1/x", std::string("wrong scheme")},
        {"the other client's scheme", "ws://127.0.0.1/x", std::string("wrong scheme")},
        {"no host at all", "http://", std::string("empty host")},
        {"no authority", "http:/path", std::string("empty host")},
        {"a user and password", "http://u:p@127.0.0.1/", std::string("user info")},
        {"a user alone", "http://u@127.0.0.1/", std::string("user info")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.comment);
        const auto target = parse_url_target(row.address, rules);
        if (const auto* error = std::get_if<std::string>(&row.expected)) {
            ASSERT_FALSE(target) << target->host;
            EXPECT_EQ(target.error().chain(), *error);
            continue;
        }
        const auto& expected = std::get<Expected>(row.expected);
        ASSERT_TRUE(target) << target.error().chain();
        EXPECT_EQ(target->tls, expected.tls);
        EXPECT_EQ(target->host, expected.host);
        EXPECT_EQ(target->port, expected.port);
        EXPECT_EQ(target->host_header, expected.host_header);
        EXPECT_EQ(target->path_and_query, expected.path_and_query);
    }
}

} // namespace
} // namespace halvaro::net

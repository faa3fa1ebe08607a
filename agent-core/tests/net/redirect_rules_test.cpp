#include <halvaro/net/redirect_rules.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvaro::net {
namespace {

// What a followed hop sends next.
struct ExpectedHop {
    std::string url;
    std::string method;
    std::optional<std::string> body;
    std::vector<std::string> header_names;
};

using ExpectedStep = std::variant<redirect_step::Done, redirect_step::Refuse, ExpectedHop>;

std::vector<std::string> names_of(const Headers& headers) {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
        names.push_back(name);
    }
    return names;
}

Headers redirect_credentials() {
    return {{"Authorization", "Bearer t"}, {"x-api-key", "k"}, {"Cookie", "c=1"}};
}
Headers redirect_posted() {
    return {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
}
std::vector<std::string> redirect_credential_names() {
    return {"Authorization", "x-api-key", "Cookie"};
}

HttpRequest post_to(std::string url, Headers headers = redirect_posted()) {
    return {.method = "POST", .url = std::move(url), .headers = std::move(headers), .body = "payload"};
}

HttpRequest get_from(std::string url, Headers headers = redirect_credentials()) {
    return {.url = std::move(url), .headers = std::move(headers)};
}

TEST(RedirectRules, DecideEachHopLikeAStandardClientWithTheClientsOwnLimits) {
    using redirect_step::Done;
    using redirect_step::Follow;
    using redirect_step::Refuse;
    struct Case {
        const char* comment;
        HttpRequest current;
        unsigned status;
        std::optional<std::string> location; // none: the reply has no Location
        unsigned followed;
        std::vector<std::string> hosts;
        ExpectedStep expected;
    };
    const Case cases[] = {
        // A reply that is no redirect is the answer, whatever it carries.
        {"200 with a Location", get_from("http://a.test/x"), 200, "/y", 0, {}, Done{}},
        // Not modified is no redirect either.
        {"304", get_from("http://a.test/x"), 304, "/y", 0, {}, Done{}},
        // A redirect status without a Location leaves nothing to follow.
        {"302 without a Location", get_from("http://a.test/x"), 302, std::nullopt, 0, {}, Done{}},
        // 303 turns a POST into a GET without its body or Content-Type; the origin keeps its credentials.
        {"303 POST",
         post_to("http://a.test/see-other"),
         303,
         "/landed",
         0,
         {},
         ExpectedHop{"http://a.test/landed", "GET", std::nullopt, {"Authorization"}}},
        // So does 302, and a relative Location resolves against the hop's own address.
        {"302 POST, relative",
         post_to("http://a.test/dir/found"),
         302,
         "landed",
         0,
         {},
         ExpectedHop{"http://a.test/dir/landed", "GET", std::nullopt, {"Authorization"}}},
        // And 301.
        {"301 POST",
         post_to("http://a.test/moved"),
         301,
         "/landed",
         0,
         {},
         ExpectedHop{"http://a.test/landed", "GET", std::nullopt, {"Authorization"}}},
        // 307 keeps the method, the body and every header.
        {"307 POST",
         post_to("http://a.test/temporary"),
         307,
         "/landed",
         0,
         {},
         ExpectedHop{"http://a.test/landed", "POST", "payload", {"Content-Type", "Authorization"}}},
        // Only a POST changes method: a PUT stays a PUT with its body through a 303.
        {"303 PUT",
         HttpRequest{
             .method = "PUT", .url = "http://a.test/x", .headers = redirect_posted(), .body = "payload"},
         303,
         "/y",
         0,
         {},
         ExpectedHop{"http://a.test/y", "PUT", "payload", {"Content-Type", "Authorization"}}},
        // 308 to another origin keeps the method and body, and leaves the credentials behind.
        {"308 elsewhere",
         post_to("http://a.test/keep", redirect_credentials()),
         308,
         "http://b.test/landed",
         0,
         {},
         ExpectedHop{"http://b.test/landed", "POST", "payload", {}}},
        // Another port is another origin.
        {"301 to another port",
         get_from("http://a.test:8080/x"),
         301,
         "http://a.test:8081/x",
         0,
         {},
         ExpectedHop{"http://a.test:8081/x", "GET", std::nullopt, {}}},
        // The same origin written otherwise (the default port spelt out) keeps them.
        {"302 to the default port spelt out",
         get_from("http://a.test/x"),
         302,
         "http://a.test:80/y",
         0,
         {},
         ExpectedHop{"http://a.test:80/y", "GET", std::nullopt, redirect_credential_names()}},
        // Up from http to https is followed (as another origin).
        {"http to https",
         get_from("http://a.test/x"),
         302,
         "https://a.test/x",
         0,
         {},
         ExpectedHop{"https://a.test/x", "GET", std::nullopt, {}}},
        // Never down from https to http.
        {"https to http",
         get_from("https://a.test/x"),
         302,
         "http://a.test/x",
         0,
         {},
         Refuse{"redirect from https to http refused"}},
        // The fragment stays behind, the query goes along.
        {"fragment and query",
         get_from("http://a.test/x"),
         302,
         "/y?q=1#part",
         0,
         {},
         ExpectedHop{"http://a.test/y?q=1", "GET", std::nullopt, redirect_credential_names()}},
        // The tenth redirect is followed, the eleventh refused.
        {"tenth hop",
         get_from("http://a.test/loop"),
         302,
         "/loop",
         9,
         {},
         ExpectedHop{"http://a.test/loop", "GET", std::nullopt, redirect_credential_names()}},
        {"eleventh hop", get_from("http://a.test/loop"), 302, "/loop", 10, {}, Refuse{"too many redirects"}},
        // A Location that is no reference at all.
        {"unparsable location",
         get_from("http://a.test/x"),
         302,
         "http://[bad",
         0,
         {},
         Refuse{"invalid redirect location"}},
        // A Location the client cannot go to fails as that address would.
        {"other scheme",
         get_from("http://a.test/x"),
         302,
         "ftp://a.test/x",
         0,
         {},
         Refuse{"builder error: URL scheme is not allowed"}},
        // With a list of hosts every hop is checked against it, hosts compared without case.
        {"listed host",
         get_from("http://a.test/x"),
         302,
         "http://B.test/y",
         0,
         {"a.test", "b.TEST"},
         ExpectedHop{"http://B.test/y", "GET", std::nullopt, {}}},
        {"same host, listed",
         get_from("http://a.test/x"),
         302,
         "/y",
         0,
         {"a.test"},
         ExpectedHop{"http://a.test/y", "GET", std::nullopt, redirect_credential_names()}},
        {"host off the list",
         get_from("http://a.test/x"),
         302,
         "http://c.test/y",
         0,
         {"a.test", "b.test"},
         Refuse{"redirect to host c.test refused"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        Headers reply_headers{{"Content-Length", "0"}};
        if (c.location) {
            reply_headers.emplace_back("Location", *c.location);
        }
        const RedirectStep step = next_hop(c.current, c.status, reply_headers, c.followed,
                                           HttpClientOptions{.max_redirects = 10, .redirect_hosts = c.hosts});
        if (const auto* hop = std::get_if<ExpectedHop>(&c.expected)) {
            const auto* follow = std::get_if<Follow>(&step);
            ASSERT_NE(follow, nullptr) << "not followed";
            EXPECT_EQ(follow->next.url, hop->url);
            EXPECT_EQ(follow->next.method, hop->method);
            EXPECT_EQ(follow->next.body, hop->body);
            EXPECT_EQ(names_of(follow->next.headers), hop->header_names);
        } else if (const auto* refuse = std::get_if<Refuse>(&c.expected)) {
            ASSERT_TRUE(std::holds_alternative<Refuse>(step)) << "not refused";
            EXPECT_EQ(std::get<Refuse>(step), *refuse);
        } else {
            EXPECT_TRUE(std::holds_alternative<Done>(step)) << "not taken as the answer";
        }
    }
}

} // namespace
} // namespace halvaro::net

#include <halvaro/async/executor.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/net/url.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_name_server.hpp>
#include <halvaro/testing/run_async.hpp>
#include <halvaro/testing/test_ca.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvaro::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::Reply;
using testing::run_async;

support::Result<HttpResponse> send(const HttpClient& client, HttpRequest request) {
    return run_async(client.send(std::move(request)));
}

TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheReply) {
    FakeHttpServer server;
    server.on("POST", "/api/v1/x?k=1", Reply::json(201, R"({"a":1})"));
    HttpClient client;
    auto reply = send(client, {.method = "POST",
                               .url = server.base_url() + "/api/v1/x?k=1",
                               .headers = {{"Content-Type", "application/json"}, {"x-api-key", "key"}},
                               .body = R"({"b":2})"});
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->status, 201U);
    EXPECT_EQ(reply->body.value(), R"({"a":1})");
    EXPECT_EQ(*find_header(reply->headers, "content-type"), "application/json");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/x?k=1");
    EXPECT_EQ(requests[0].body, R"({"b":2})");
    EXPECT_EQ(requests[0].header("x-api-key"), "key");
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

TEST(HttpClient, RefusesHeaderValuesWithControlCharactersBeforeSending) {
    FakeHttpServer server;
    HttpClient client;
    for (const std::string& value :
         {std::string("a\r\nInjected: 1"), std::string("a\nb"), std::string("nul\0x", 5)}) {
        auto reply = send(client, {.url = server.base_url() + "/", .headers = {{"x-api-key", value}}});
        ASSERT_FALSE(reply) << value;
        EXPECT_THAT(reply.error().top(), HasSubstr("control character"));
    }
    auto bad_name = send(client, {.url = server.base_url() + "/", .headers = {{"Bad Name", "v"}}});
    EXPECT_FALSE(bad_name);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RefusesAddressesItCannotUse) {
    HttpClient client;
    for (const char* url :
         {"localhost:1/api", "/relative", "ftp://127.0.0.1/x", "http://", "http://u:p@127.0.0.1/"}) {
        auto reply = send(client, {.url = url});
        ASSERT_FALSE(reply) << url;
        EXPECT_THAT(reply.error().top(), HasSubstr("builder error")) << url;
        EXPECT_THAT(reply.error().chain(), ::testing::Not(HasSubstr("u:p"))) << url;
    }
}

TEST(HttpClient, FollowsRedirectsLikeAStandardClient) {
    FakeHttpServer other;
    other.on("GET", "/landed", Reply::text(200, "other"));
    other.on("POST", "/landed", Reply::text(200, "other-post"));
    FakeHttpServer server;
    server.on("POST", "/see-other", Reply::redirect(303, "/landed"));
    server.on("POST", "/found", Reply::redirect(302, "landed"));
    server.on("POST", "/temporary", Reply::redirect(307, "/landed"));
    server.on("GET", "/away", Reply::redirect(301, other.base_url() + "/landed"));
    server.on("POST", "/away-keep", Reply::redirect(308, other.base_url() + "/landed"));
    server.on("GET", "/landed", Reply::text(200, "same"));
    server.on("POST", "/landed", Reply::text(200, "same-post"));
    server.on("GET", "/loop", Reply::redirect(302, "/loop"));

    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::string body;
        const char* answer;
    };
    const Case cases[] = {
        {"303 turns POST into GET", "POST", "/see-other", "payload", "same"},
        {"302 with a relative location turns POST into GET", "POST", "/found", "payload", "same"},
        {"307 keeps the method and body", "POST", "/temporary", "payload", "same-post"},
        {"301 to another origin", "GET", "/away", "", "other"},
        {"308 to another origin keeps the method", "POST", "/away-keep", "payload", "other-post"},
    };
    HttpClient client;
    for (const auto& c : cases) {
        HttpRequest request{.method = c.method,
                            .url = server.base_url() + c.path,
                            .headers = {{"Authorization", "Bearer t"}, {"x-api-key", "k"}}};
        if (!c.body.empty()) {
            request.body = c.body;
        }
        auto reply = send(client, request);
        ASSERT_TRUE(reply) << c.name << ": " << reply.error().chain();
        EXPECT_EQ(reply->body.value(), c.answer) << c.name;
    }

    // Credentials stay with their origin; the method change drops the body.
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.header("Authorization"), "Bearer t") << r.target;
        if (r.method == "GET") {
            EXPECT_TRUE(r.body.empty()) << r.target;
        }
    }
    const auto elsewhere = other.requests();
    ASSERT_EQ(elsewhere.size(), 2U);
    for (const auto& r : elsewhere) {
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
        EXPECT_EQ(r.header("x-api-key"), std::nullopt);
    }
    EXPECT_EQ(elsewhere[1].body, "payload");

    auto looping = send(client, {.url = server.base_url() + "/loop"});
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().top(), "too many redirects");
}

TEST(HttpClient, FollowsRedirectsOnlyToAllowedHostsWhenGivenAList) {
    FakeHttpServer server;
    const std::string port = std::to_string(server.port());
    server.on("GET", "/same-host", Reply::redirect(302, "/landed"));
    server.on("GET", "/by-name", Reply::redirect(302, "http://localhost:" + port + "/landed"));
    server.on("GET", "/landed", Reply::text(200, "landed"));

    struct Case {
        const char* name;
        std::vector<std::string> hosts;
        const char* path;
        std::optional<std::string> refusal; // null: followed
    };
    const Case cases[] = {
        {"no list: any host", {}, "/by-name", std::nullopt},
        {"a hop to the same host", {"127.0.0.1"}, "/same-host", std::nullopt},
        {"a hop to a host off the list", {"127.0.0.1"}, "/by-name", "redirect to host localhost refused"},
        {"hosts compare without case", {"127.0.0.1", "LocalHost"}, "/by-name", std::nullopt},
    };
    for (const auto& c : cases) {
        HttpClient client({.redirect_hosts = c.hosts});
        const auto before = server.requests().size();
        auto reply = send(client, {.url = server.base_url() + c.path});
        if (c.refusal) {
            ASSERT_FALSE(reply) << c.name;
            EXPECT_EQ(reply.error().top(), *c.refusal) << c.name;
            EXPECT_EQ(server.requests().size(), before + 1) << c.name << ": the refused hop was requested";
        } else {
            ASSERT_TRUE(reply) << c.name << ": " << reply.error().chain();
            EXPECT_EQ(reply->body.value(), "landed") << c.name;
        }
    }
}

TEST(HttpClient, OneDeadlineCoversTheWholeExchange) {
    FakeHttpServer server;
    server.on("GET", "/silent", Reply{.silent = true});
    server.on("GET", "/slow-body", Reply{.status = 200, .chunks = {"a", "b", "c"}, .chunk_delay = 150ms});
    server.on("GET", "/hop", Reply::redirect(302, "/silent"));
    HttpClient client({.timeout = 200ms});

    for (const char* path : {"/silent", "/hop"}) {
        const auto started = std::chrono::steady_clock::now();
        auto reply = send(client, {.url = server.base_url() + path});
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(reply) << path;
        EXPECT_THAT(reply.error().chain(), HasSubstr("timed out")) << path;
        EXPECT_GE(took, 190ms) << path;
        EXPECT_LT(took, 2s) << path;
    }

    // The head arrived in time; the body did not.
    auto slow = send(client, {.url = server.base_url() + "/slow-body"});
    ASSERT_TRUE(slow) << slow.error().chain();
    EXPECT_EQ(slow->status, 200U);
    ASSERT_FALSE(slow->body);
    EXPECT_THAT(slow->body.error().top(), HasSubstr("timed out"));
}

TEST(HttpClient, AHostNameGoesToTheClientsLookupAndTheRequestToTheAddressItGives) {
    FakeHttpServer server;
    server.on("GET", "/named", Reply::text(200, "found"));
    testing::FakeNameServer names;
    names.fail("missing.test", "no such host");
    HttpClient client({.name_lookup = names.lookup()});
    const std::string port = std::to_string(server.port());

    auto reply = send(client, {.url = "http://backend.test:" + port + "/named"});
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->body.value(), "found");
    EXPECT_EQ(server.requests().at(0).header("Host"), "backend.test:" + port);

    auto missing = send(client, {.url = "http://missing.test:" + port + "/named"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "dns error: no such host");
    EXPECT_EQ(names.asked(), (std::vector<std::string>{"backend.test", "missing.test"}));
}

TEST(HttpClient, ReportsAnUnfinishedOrOversizedBodyInTheResponse) {
    FakeHttpServer server;
    server.on("GET", "/cut", Reply{.status = 200, .body = "0123456789", .close_after_body_bytes = 4});
    server.on("GET", "/big", Reply::text(200, std::string(100, 'x')));
    server.on("GET", "/refused", Reply::json(500, R"({"e":1})"));
    HttpClient client({.max_body_bytes = 64});

    auto cut = send(client, {.url = server.base_url() + "/cut"});
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->body);
    auto big = send(client, {.url = server.base_url() + "/big"});
    ASSERT_TRUE(big);
    ASSERT_FALSE(big->body);
    EXPECT_EQ(big->body.error().top(), "response body exceeds 64 bytes");
    auto refused = send(client, {.url = server.base_url() + "/refused"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500U);
    EXPECT_EQ(refused->body.value(), R"({"e":1})");
}

TEST(HttpClient, StreamsTheBodyPieceByPiece) {
    FakeHttpServer server;
    server.on("POST", "/pull",
              Reply{.status = 200, .chunks = {"{\"a\":1}\n{\"b\"", ":2}\n"}, .chunk_delay = 300ms});
    HttpClient client;
    auto pieces = run_async([&]() -> async::Awaitable<support::Result<std::vector<std::string>>> {
        // A named request: GCC 12 mishandles braced temporaries inside a co_await expression.
        HttpRequest request{.method = "POST", .url = server.base_url() + "/pull", .body = "{}"};
        auto stream = co_await client.open(std::move(request));
        if (!stream) {
            co_return std::unexpected(stream.error());
        }
        std::vector<std::string> seen;
        for (;;) {
            auto piece = co_await stream->read_some();
            if (!piece) {
                co_return std::unexpected(piece.error());
            }
            if (!*piece) {
                co_return seen;
            }
            seen.push_back(**piece);
        }
    }());
    ASSERT_TRUE(pieces) << pieces.error().chain();
    EXPECT_EQ(*pieces, (std::vector<std::string>{"{\"a\":1}\n{\"b\"", ":2}\n"}));
}

class HttpsClient : public ::testing::Test {
protected:
    testing::TestCa ca_;
    testing::TestCa stranger_{"Someone Else"};
};

TEST_F(HttpsClient, TrustsOnlyItsRootsAndChecksTheHostName) {
    auto trust = TlsTrust::from_pem(ca_.certificate_pem());
    ASSERT_TRUE(trust) << trust.error().chain();
    HttpClient client({.timeout = 5s, .trust = *trust});

    FakeHttpServer good(ca_.issue_server_certificate());
    good.on("GET", "/ok", Reply::text(200, "secure"));
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto reply = send(client, {.url = "https://" + host + ":" + std::to_string(good.port()) + "/ok"});
        ASSERT_TRUE(reply) << host << ": " << reply.error().chain();
        EXPECT_EQ(reply->body.value(), "secure");
    }

    FakeHttpServer untrusted(stranger_.issue_server_certificate());
    FakeHttpServer wrong_host(
        ca_.issue_server_certificate({.dns_names = {"wrong.invalid"}, .ip_addresses = {}}));
    for (const FakeHttpServer* server : {&untrusted, &wrong_host}) {
        auto reply = send(client, {.url = server->base_url() + "/ok"});
        ASSERT_FALSE(reply);
        EXPECT_THAT(reply.error().top(), HasSubstr("certificate verify failed"));
    }

    // The shipped public roots do not know the test CA.
    auto with_public_roots = send(HttpClient({.timeout = 5s}), {.url = good.base_url() + "/ok"});
    EXPECT_FALSE(with_public_roots);
}

TEST_F(HttpsClient, NeverFollowsARedirectFromHttpsToHttp) {
    auto trust = TlsTrust::from_pem(ca_.certificate_pem());
    ASSERT_TRUE(trust);
    FakeHttpServer plain;
    plain.on("GET", "/x", Reply::text(200, "plain"));
    FakeHttpServer secure(ca_.issue_server_certificate());
    secure.on("GET", "/down", Reply::redirect(302, plain.base_url() + "/x"));
    auto reply = send(HttpClient({.timeout = 5s, .trust = *trust}), {.url = secure.base_url() + "/down"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().top(), "redirect from https to http refused");
    EXPECT_TRUE(plain.requests().empty());
}

TEST(Urls, RedactionDropsUserInfoQueryAndFragment) {
    EXPECT_EQ(redact_url("ws://127.0.0.1:6000/api/v1/ws/node?apiKey=secret"),
              "ws://127.0.0.1:6000/api/v1/ws/node");
    EXPECT_EQ(redact_url("https://user:pw@host/path#frag"), "https://host/path");
    EXPECT_EQ(redact_url("not a url?key=1"), "not a url");
    EXPECT_EQ(redact_url("http://host/a@b"), "http://host/a@b");
}

TEST(Urls, QueryValuesKeepOnlyUnreservedCharacters) {
    EXPECT_EQ(encode_query_value("abc-XYZ_0.9~"), "abc-XYZ_0.9~");
    EXPECT_EQ(encode_query_value("a&b=c#d e+f/"), "a%26b%3Dc%23d%20e%2Bf%2F");
    EXPECT_EQ(encode_query_value("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(encode_query_value(""), "");
}

} // namespace
} // namespace halvaro::net

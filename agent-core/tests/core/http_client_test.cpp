#include <halvaro/core/http_client.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/run_async.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using support::Json;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::Reply;
using testing::run_async;

TEST(BackendClient, AppendsThePathToTheBaseWithoutItsTrailingSlashes) {
    FakeHttpServer server;
    server.on("GET", "/api/v1/health", Reply::json(200, R"({"status":"ok"})"));
    server.on("GET", "/prefix/api/v1/health", Reply::json(200, R"({"status":"prefixed"})"));
    struct Case {
        std::string base;
        const char* status;
    };
    for (const auto& [base, status] :
         {Case{server.base_url() + "//", "ok"}, Case{server.base_url() + "/prefix/", "prefixed"}}) {
        HttpClient client(base);
        EXPECT_FALSE(client.base_url().ends_with('/'));
        auto reply = run_async(client.send_request("GET", "/api/v1/health", std::nullopt, std::nullopt));
        ASSERT_TRUE(reply) << reply.error().chain();
        EXPECT_TRUE(reply->ok);
        EXPECT_EQ(reply->body["status"], status);
    }
    // No token: no Authorization header at all.
    EXPECT_EQ(server.requests().at(0).header("Authorization"), std::nullopt);
}

TEST(BackendClient, SendsTheTokenAndTheJsonBody) {
    FakeHttpServer server;
    server.on("POST", "/api/v1/nodes/register", Reply::json(201, R"({"data":{}})"));
    HttpClient client(server.base_url());
    auto reply = run_async(client.post_json("/api/v1/nodes/register", Json{{"b", 1}, {"a", "x"}}, "jwt"));
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->status, 201);
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.header("Authorization"), "Bearer jwt");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"a":"x","b":1})");
}

TEST(BackendClient, AnyStatusIsAReplyAndAnUnreadableBodyIsNull) {
    FakeHttpServer server;
    server.on("GET", "/no-content", Reply{.status = 204});
    server.on("GET", "/empty", Reply::text(200, ""));
    server.on("GET", "/html",
              Reply{.status = 502, .headers = {{"Content-Type", "text/html"}}, .body = "<h1>bad</h1>"});
    server.on("GET", "/broken", Reply::json(500, R"({"error":{"message":"boom"}})"));
    server.on("GET", "/cut", Reply{.status = 200, .body = R"({"a":1})", .close_after_body_bytes = 3});
    struct Case {
        const char* path;
        std::uint16_t status;
        bool ok;
        Json body;
    };
    const Case cases[] = {
        {"/no-content", 204, true, nullptr},
        {"/empty", 200, true, nullptr},
        {"/html", 502, false, nullptr},
        {"/broken", 500, false, Json::parse(R"({"error":{"message":"boom"}})")},
        {"/cut", 200, true, nullptr},
    };
    HttpClient client(server.base_url());
    for (const auto& c : cases) {
        auto reply = run_async(client.send_request("GET", c.path, std::nullopt, std::nullopt));
        ASSERT_TRUE(reply) << c.path << ": " << reply.error().chain();
        EXPECT_EQ(reply->status, c.status) << c.path;
        EXPECT_EQ(reply->ok, c.ok) << c.path;
        EXPECT_EQ(reply->body, c.body) << c.path;
    }
}

TEST(BackendClient, NoReplyFailsUnderTheMethodAndTheAddressWithoutItsQuery) {
    FakeHttpServer server;
    server.on("GET", "/silent?key=secret", Reply{.silent = true});
    HttpClient client(server.base_url(), {.timeout = 150ms});
    auto silent = run_async(client.send_request("GET", "/silent?key=secret", std::nullopt, std::nullopt));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().top(), "GET " + server.base_url() + "/silent");
    EXPECT_THAT(silent.error().chain(), HasSubstr("timed out"));
    EXPECT_THAT(silent.error().chain(), ::testing::Not(HasSubstr("secret")));

    HttpClient schemeless("localhost:6000");
    auto unparsable =
        run_async(schemeless.send_request("POST", "/api/v1/auth/login", std::nullopt, Json::object()));
    ASSERT_FALSE(unparsable);
    EXPECT_EQ(unparsable.error().top(), "POST localhost:6000/api/v1/auth/login");
    EXPECT_GE(unparsable.error().depth(), 2U);
}

} // namespace
} // namespace halvaro::core

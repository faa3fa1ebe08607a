#include <halvaro/core/handshake.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/run_async.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvaro::core {
namespace {

using support::Json;
using testing::FakeHttpServer;
using testing::Reply;
using testing::run_async;

class Exchanges : public ::testing::Test {
protected:
    FakeHttpServer server_;
    HttpClient client_{server_.base_url()};

    support::Result<std::string> login(Reply reply) {
        server_.on("POST", "/api/v1/auth/login", std::move(reply));
        return run_async(login_operator(&client_, "op@example.com", "pw"));
    }
    support::Result<RegisterResponse> register_with(Reply reply, AgentConfig config = {}) {
        server_.on("POST", "/api/v1/nodes/register", std::move(reply));
        return run_async(register_node(&client_, std::move(config)));
    }
};

TEST_F(Exchanges, LoginSendsTheCredentialsAndReadsTheToken) {
    auto token = login(Reply::json(200, R"({"success":true,"data":{"token":"jwt-1","user":{}}})"));
    ASSERT_TRUE(token) << token.error().chain();
    EXPECT_EQ(*token, "jwt-1");
    const auto request = server_.requests().at(0);
    EXPECT_EQ(request.body, R"({"email":"op@example.com","password":"pw"})");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
}

TEST_F(Exchanges, LoginFailuresSayWhatHappened) {
    struct Case {
        Reply reply;
        const char* error;
    };
    const Case cases[] = {
        {Reply::json(200, R"({"data":{"token":42}})"), "No token in login response"},
        {Reply::json(200, R"({"token":"at the top"})"), "No token in login response"},
        {Reply::text(200, "not json"), "No token in login response"},
        {Reply::json(401, R"({"error":{"message":"Invalid credentials"},"message":"x"})"),
         "Login failed (HTTP 401): Invalid credentials"},
        {Reply::json(403, R"({"error":"plain text","message":"Forbidden"})"),
         "Login failed (HTTP 403): Forbidden"},
        {Reply::json(400, R"({"error":{"message":7}})"), "Login failed (HTTP 400): login failed"},
        {Reply{.status = 500, .headers = {{"Content-Type", "text/html"}}, .body = "<html>oops</html>"},
         "Login failed (HTTP 500): login failed"},
    };
    for (const auto& c : cases) {
        auto token = login(c.reply);
        ASSERT_FALSE(token) << c.error;
        EXPECT_EQ(token.error().chain(), c.error);
    }
}

TEST(RegistrationBody, ListsTheNodeInSortedKeysWithTheHardwareAsFractions) {
    AgentConfig config;
    config.node_name = "Node-pc";
    EXPECT_EQ(support::dump_json(registration_body(config)),
              R"({"capabilities":["chat","completion"],"name":"Node-pc","nodeId":null,"specs":{},)"
              R"("supportedModels":["llama2","mistral"],"version":"0.1.0"})");
    config.node_id = "0123456789abcdef";
    config.hardware = HardwareSpecs{.cpu = "Ryzen (16 cores)", .gpu = "RTX", .memory = 16, .gpu_memory = 7.5};
    EXPECT_EQ(support::dump_json(registration_body(config)),
              R"({"capabilities":["chat","completion"],"name":"Node-pc","nodeId":"0123456789abcdef",)"
              R"j("specs":{"cpu":"Ryzen (16 cores)","gpu":"RTX","gpuMemory":7.5,"memory":16.0},)j"
              R"("supportedModels":["llama2","mistral"],"version":"0.1.0"})");
}

TEST_F(Exchanges, RegistrationCarriesTheOperatorTokenWhenThereIsOne) {
    AgentConfig config;
    config.operator_jwt = "jwt-9";
    auto registered = register_with(Reply::json(201, R"({"data":{"nodeId":"n","apiKey":"k"}})"), config);
    ASSERT_TRUE(registered) << registered.error().chain();
    ASSERT_TRUE(register_with(Reply::json(201, R"({"data":{"nodeId":"n","apiKey":"k"}})")));
    const auto requests = server_.requests();
    EXPECT_EQ(requests.at(0).header("Authorization"), "Bearer jwt-9");
    EXPECT_EQ(requests.at(1).header("Authorization"), std::nullopt);
}

TEST_F(Exchanges, RegistrationRepliesAreReadStrictly) {
    struct Case {
        Reply reply;
        std::optional<RegisterResponse> response;
        const char* error;
    };
    const Case cases[] = {
        {Reply::json(200, R"({"data":{"nodeId":"n","apiKey":"k","claimCode":"C","claimCodeExpiresAt":"soon",)"
                          R"("userId":"u","account":"extra"}})"),
         RegisterResponse{"n", "k", "C", "soon", "u"}, ""},
        // The body is read as a value first: a repeated key keeps its last value.
        {Reply::json(200, R"({"data":{"nodeId":"first","nodeId":"n","apiKey":"","claimCode":null}})"),
         RegisterResponse{"n", "", std::nullopt, std::nullopt, std::nullopt}, ""},
        {Reply::json(200, R"({"data":["n","k",null,null,null]})"), RegisterResponse{"n", "k"}, ""},
        {Reply::json(200, R"({"data":["n","k",null,null]})"), std::nullopt,
         "invalid length 4, expected struct RegisterResponse with 5 elements"},
        {Reply::json(200, R"({"success":true})"), std::nullopt,
         "invalid type: null, expected struct RegisterResponse"},
        {Reply::json(200, R"({"data":{"nodeId":"n"}})"), std::nullopt, "missing field `apiKey`"},
        {Reply::json(200, R"({"data":{"nodeId":null,"apiKey":"k"}})"), std::nullopt,
         "field `nodeId`: invalid type: null, expected a string"},
        {Reply::json(409, R"({"message":"Node already registered"})"), std::nullopt,
         "Registration failed (HTTP 409): Node already registered"},
        {Reply::text(500, "down"), std::nullopt, "Registration failed (HTTP 500): unknown error"},
    };
    for (const auto& c : cases) {
        auto registered = register_with(c.reply);
        if (c.response) {
            ASSERT_TRUE(registered) << registered.error().chain();
            EXPECT_EQ(*registered, *c.response);
        } else {
            ASSERT_FALSE(registered) << c.error;
            EXPECT_EQ(registered.error().chain(), c.error);
        }
    }
}

TEST(ApplyRegistration, ReplacesTheIdentityAndClearsAnAbsentClaimCode) {
    AgentConfig config;
    config.claim_code = "OLD";
    config.claim_code_expires_at = "old";
    config.node_name = "kept";
    apply_registration(config, {.node_id = "n", .api_key = "", .user_id = "u"});
    EXPECT_EQ(config.node_id, "n");
    EXPECT_EQ(config.api_key, "");
    EXPECT_EQ(config.claim_code, std::nullopt);
    EXPECT_EQ(config.claim_code_expires_at, std::nullopt);
    EXPECT_EQ(config.node_name, "kept");
}

} // namespace
} // namespace halvaro::core

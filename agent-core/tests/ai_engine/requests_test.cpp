#include "tasks.hpp"

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/ai_engine/openai_provider.hpp>
#include <halvaro/net/tls.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/run_async.hpp>
#include <halvaro/testing/test_ca.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halvaro::ai_engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineOnFakes;
using testing::FakeOpenAi;
using testing::make_task;
using testing::Provider;
using testing::run_async;
using ::testing::UnorderedElementsAre;

constexpr auto request_wait_bound = 5000ms;

TEST(EngineRequests, BodiesKeepTheirDeclaredKeyOrderAndWriteNumbersExactly) {
    const struct {
        const char* comment;
        Provider provider;
        const char* type;
        const char* request_data;
        const char* target;
        const char* body;
    } cases[] = {
        {"generate without options still sends an empty options object after stream", Provider::ollama,
         "completion", R"({"prompt":"Why is the sky blue?"})", "/api/generate",
         R"({"model":"llama2","prompt":"Why is the sky blue?","stream":false,"options":{}})"},
        {"generate with max_tokens 0 sends num_predict 0", Provider::ollama, "completion",
         R"({"prompt":"p","max_tokens":0})", "/api/generate",
         R"({"model":"llama2","prompt":"p","stream":false,"options":{"num_predict":0}})"},
        {"generate with only a temperature of 0.7 keeps its float text", Provider::ollama, "completion",
         R"({"prompt":"p","temperature":0.7})", "/api/generate",
         R"({"model":"llama2","prompt":"p","stream":false,"options":{"temperature":0.7}})"},
        {"generate with both options: num_predict first, a whole temperature as 1.0", Provider::ollama,
         "completion", R"({"temperature":1,"prompt":"p","max_tokens":128})", "/api/generate",
         R"({"model":"llama2","prompt":"p","stream":false,"options":{"num_predict":128,"temperature":1.0}})"},
        {"chat keeps the message order and writes role before content", Provider::ollama, "chat",
         R"({"messages":[{"content":"Be brief.","role":"system"},{"role":"user","content":"Hi"},)"
         R"(["assistant","Hello"],{"role":"user","content":"Why?"}],"temperature":0.25})",
         "/api/chat",
         R"({"model":"llama2","messages":[{"role":"system","content":"Be brief."},)"
         R"({"role":"user","content":"Hi"},{"role":"assistant","content":"Hello"},)"
         R"({"role":"user","content":"Why?"}],"stream":false,"options":{"temperature":0.25}})"},
        {"chat without messages or options", Provider::ollama, "chat", R"({"messages":[]})", "/api/chat",
         R"({"model":"llama2","messages":[],"stream":false,"options":{}})"},
        {"embeddings send the input as prompt, without stream or options", Provider::ollama, "embedding",
         R"({"input":"some text","max_tokens":3})", "/api/embeddings",
         R"({"model":"llama2","prompt":"some text"})"},
        {"completion without options holds only model and prompt", Provider::openai, "completion",
         R"({"prompt":"Say this is a test"})", "/v1/completions",
         R"({"model":"llama2","prompt":"Say this is a test"})"},
        {"completion with max_tokens 0 and a temperature of 0.7", Provider::openai, "completion",
         R"({"prompt":"p","max_tokens":0,"temperature":0.7})", "/v1/completions",
         R"({"model":"llama2","prompt":"p","max_tokens":0,"temperature":0.7})"},
        {"completion with only a whole temperature", Provider::openai, "completion",
         R"({"prompt":"p","temperature":1})", "/v1/completions",
         R"({"model":"llama2","prompt":"p","temperature":1.0})"},
        {"chat keeps the message order, with max_tokens", Provider::openai, "chat",
         R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],"max_tokens":50})",
         "/v1/chat/completions",
         R"({"model":"llama2","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
         R"("max_tokens":50})"},
        {"embeddings send one input text", Provider::openai, "embedding", R"({"input":"some text"})",
         "/v1/embeddings", R"({"model":"llama2","input":"some text"})"},
        {"texts are escaped as JSON strings, other bytes kept", Provider::openai, "completion",
         "{\"prompt\":\"say \\\"hi\\\"\\n\\t\\u0001 \xC3\xA9/\"}", "/v1/completions",
         "{\"model\":\"llama2\",\"prompt\":\"say \\\"hi\\\"\\n\\t\\u0001 \xC3\xA9/\"}"},
        {"a temperature of 0.1", Provider::openai, "completion", R"({"prompt":"p","temperature":0.1})",
         "/v1/completions", R"({"model":"llama2","prompt":"p","temperature":0.1})"},
        {"a temperature given with many digits is the nearest float's shortest text", Provider::openai,
         "completion", R"({"prompt":"p","temperature":0.30000001192092896})", "/v1/completions",
         R"({"model":"llama2","prompt":"p","temperature":0.3})"},
        {"a large whole temperature keeps .0", Provider::openai, "completion",
         R"({"prompt":"p","temperature":16777216})", "/v1/completions",
         R"({"model":"llama2","prompt":"p","temperature":16777216.0})"},
        {"a tiny temperature in exponent form", Provider::openai, "completion",
         R"({"prompt":"p","temperature":1e-7})", "/v1/completions",
         R"({"model":"llama2","prompt":"p","temperature":1e-07})"},
        {"a negative zero temperature", Provider::openai, "completion",
         R"({"prompt":"p","temperature":-0.0})", "/v1/completions",
         R"({"model":"llama2","prompt":"p","temperature":-0.0})"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.comment);
        EngineOnFakes scene(row.provider);
        const auto output = run_async(scene.engine.execute_task(make_task(row.type, row.request_data)));
        ASSERT_TRUE(output) << output.error().chain();
        const auto requests = scene.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, row.target);
        EXPECT_EQ(requests[0].body, row.body);
    }
}

std::vector<std::string> header_names(const testing::RecordedRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        names.push_back(name);
    }
    return names;
}

TEST(EngineRequests, OllamaSendsNoCredentialWhileTheOpenAiStyleSendsItsBearerKey) {
    const struct {
        const char* comment;
        Provider provider;
        std::optional<std::string> key;
        std::optional<std::string> authorization; // none: no such header at all
    } cases[] = {
        {"Ollama, even with an OpenAI key configured", Provider::ollama, "sk-test", std::nullopt},
        {"a configured key", Provider::openai, "sk-test", "Bearer sk-test"},
        // The client sends "Bearer "; a server drops the trailing blank of a field value, as HTTP says.
        {"an empty key is used as it is", Provider::openai, "", "Bearer"},
        {"no key: the public placeholder", Provider::openai, std::nullopt, "Bearer xq-dummyvalue1"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.comment);
        EngineOnFakes scene(row.provider, row.key);
        for (const char* type : {"chat", "completion", "embedding"}) {
            const char* payload = std::string_view(type) == "chat"         ? R"({"messages":[]})"
                                  : std::string_view(type) == "completion" ? R"({"prompt":"p"})"
                                                                           : R"({"input":"i"})";
            ASSERT_TRUE(run_async(scene.engine.execute_task(make_task(type, payload))));
        }
        const auto requests = scene.requests();
        ASSERT_EQ(requests.size(), 3U);
        for (const auto& request : requests) {
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            EXPECT_EQ(request.header("Authorization"), row.authorization);
            if (row.authorization) {
                EXPECT_THAT(header_names(request), UnorderedElementsAre("Host", "Accept", "Authorization",
                                                                        "Content-Type", "Content-Length"));
            } else {
                EXPECT_THAT(header_names(request),
                            UnorderedElementsAre("Host", "Accept", "Content-Type", "Content-Length"));
            }
        }
    }
}

TEST(EngineRequests, TheOpenAiStyleDefaultsAreThePublicApiAndThePlaceholderKey) {
    const OpenAIProvider provider(std::nullopt, std::nullopt);
    EXPECT_EQ(provider.base_url(), "https://api.openai.com");
    EXPECT_EQ(provider.auth_header(),
              (std::pair<std::string, std::string>("Authorization", "Bearer xq-dummyvalue1")));
    const OpenAIProvider empty_key(std::nullopt, "");
    EXPECT_EQ(empty_key.auth_header().second, "Bearer ");
}

TEST(EngineRequests, PathsAreAppendedToTheBaseWithoutItsTrailingSlashes) {
    const struct {
        const char* comment;
        Provider provider;
        const char* base_suffix; // after the fake's own address
        const char* target;
    } cases[] = {
        {"an engine address with several trailing slashes", Provider::ollama, "///", "/api/generate"},
        {"an engine address with a path keeps it", Provider::ollama, "/proxy/", "/proxy/api/generate"},
        {"an API root with several trailing slashes", Provider::openai, "//", "/v1/completions"},
        {"an API root that already ends in /v1 gets a second one", Provider::openai, "/v1/",
         "/v1/v1/completions"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.comment);
        EngineOnFakes scene(row.provider, "sk-test", row.base_suffix);
        // The fakes answer only their own paths; any other target gets 404.
        (void)run_async(scene.engine.execute_task(make_task("completion", R"({"prompt":"p"})")));
        const auto requests = scene.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].target, row.target);
    }
}

TEST(EngineRequests, AKeyThatCannotStandInAHeaderFailsBeforeAnythingIsSentAndIsNotShown) {
    FakeOpenAi openai;
    const OpenAIProvider provider(openai.base_url(), "sk-line\nbreak");
    const auto output = run_async(provider.complete("m", "p", std::nullopt, std::nullopt));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().chain(),
              "openai completion: request failed: invalid value for header Authorization: control character");
    EXPECT_TRUE(openai.requests().empty());
}

TEST(EngineRequests, TheBearerKeyIsNotCarriedToAnotherOriginOnRedirect) {
    FakeOpenAi first;
    FakeOpenAi second;
    first.on_completions(testing::Reply::redirect(307, second.base_url() + "/v1/completions"));
    const OpenAIProvider provider(first.base_url(), "sk-test");
    const auto output = run_async(provider.complete("m", "p", std::nullopt, std::nullopt));
    ASSERT_TRUE(output) << output.error().chain();
    EXPECT_EQ(output->response, "\n\nThis is indeed a test");
    ASSERT_EQ(first.requests().size(), 1U);
    EXPECT_EQ(first.requests()[0].header("Authorization"), "Bearer sk-test");
    ASSERT_EQ(second.requests().size(), 1U);
    EXPECT_EQ(second.requests()[0].body, R"({"model":"m","prompt":"p"})");
    EXPECT_EQ(second.requests()[0].header("Authorization"), std::nullopt);
}

TEST(EngineRequests, TheOpenAiStyleProviderSpeaksHttpsToATrustedServer) {
    const testing::TestCa ca;
    FakeOpenAi openai(ca.issue_server_certificate());
    auto options = OpenAIProvider::default_options();
    options.trust = net::TlsTrust::from_pem(ca.certificate_pem()).value();
    const OpenAIProvider provider(openai.base_url(), "sk-test", options);
    const auto output = run_async(provider.embed("m", "i"));
    ASSERT_TRUE(output) << output.error().chain();
    EXPECT_EQ(output->input, 8U);
    ASSERT_TRUE(openai.server().wait_for_requests(1, request_wait_bound));
    EXPECT_EQ(openai.requests()[0].header("Authorization"), "Bearer sk-test");
}

} // namespace
} // namespace halvaro::ai_engine

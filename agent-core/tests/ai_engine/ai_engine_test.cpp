#include "tasks.hpp"

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/ai_engine/ollama_provider.hpp>
#include <halvaro/ai_engine/openai_provider.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/run_async.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvaro::ai_engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::engine_config;
using testing::FakeOllama;
using testing::FakeOpenAi;
using testing::make_task;
using testing::Reply;
using testing::run_async;
using testing::run_with_limit;

constexpr auto wait_bound = 5000ms;

TEST(AiEngine, ChoosesOpenAiOnlyForThatWordInAnyLetterCase) {
    const struct {
        const char* provider;
        bool openai;
    } cases[] = {
        {"openai", true},   // the word itself
        {"OpenAI", true},   // letter case is ignored
        {"OPENAI", true},   //
        {"oPeNaI", true},   //
        {"ollama", false},  // the default
        {"", false},        // an empty text
        {"open-ai", false}, // a near spelling
        {" openai", false}, // blanks are not trimmed
        {"openai ", false}, //
        {"azure", false},   // any other word
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.provider);
        FakeOllama ollama;
        FakeOpenAi openai;
        const AiEngine engine(engine_config(row.provider, ollama.base_url(), openai.base_url()));
        const auto output = run_async(engine.execute_task(make_task("completion", R"({"prompt":"p"})")));
        ASSERT_TRUE(output) << output.error().chain();
        EXPECT_EQ(openai.requests().size(), row.openai ? 1U : 0U);
        EXPECT_EQ(ollama.requests().size(), row.openai ? 0U : 1U);
    }
}

TEST(AiEngine, CannotBeBuiltWithoutAProvider) {
    EXPECT_THROW(AiEngine(std::unique_ptr<const Provider>()), std::invalid_argument);
}

TEST(AiEngine, RefusesAnUnsupportedTypeOrAnUndecodablePayloadWithoutAnyRequest) {
    const struct {
        const char* comment;
        const char* type;
        const char* request_data;
        const char* chain;
    } cases[] = {
        {"the type is compared exactly", "Chat", R"({"messages":[]})", "unsupported task type: Chat"},
        {"another type", "summary", "{}", "unsupported task type: summary"},
        {"an empty type", "", "{}", "unsupported task type: "},
        {"a null chat payload", "chat", "null",
         "invalid chat payload: invalid type: null, expected struct ChatPayload"},
        {"a chat message without content", "chat", R"({"messages":[{"role":"user"}]})",
         "invalid chat payload: missing field `content`"},
        {"a completion prompt that is not text", "completion", R"({"prompt":5})",
         "invalid completion payload: field `prompt`: invalid type: integer `5`, expected a string"},
        {"max_tokens written with a fraction", "completion", R"({"prompt":"p","max_tokens":100.0})",
         "invalid completion payload: field `max_tokens`: invalid type: floating point `100.0`, expected "
         "u32"},
        {"an embedding without input", "embedding", "{}", "invalid embedding payload: missing field `input`"},
    };
    for (const char* provider : {"ollama", "openai"}) {
        FakeOllama ollama;
        FakeOpenAi openai;
        const AiEngine engine(engine_config(provider, ollama.base_url(), openai.base_url()));
        for (const auto& row : cases) {
            SCOPED_TRACE(std::string(provider) + ": " + row.comment);
            const auto output = run_async(engine.execute_task(make_task(row.type, row.request_data)));
            ASSERT_FALSE(output);
            EXPECT_EQ(output.error().chain(), row.chain);
        }
        EXPECT_TRUE(ollama.requests().empty());
        EXPECT_TRUE(openai.requests().empty());
    }
}

TEST(AiEngine, WritesAnEmbeddingAsCompactJsonText) {
    const struct {
        const char* comment;
        std::vector<double> embedding;
        const char* text;
    } cases[] = {
        {"whole values keep .0", {0.5, -1, 2.25}, "[0.5,-1.0,2.25]"},
        {"an empty vector", {}, "[]"},
        {"the shortest text that reads back as the same double", {0.1, 1.0 / 3}, "[0.1,0.3333333333333333]"},
        {"a float widened to a double keeps all its digits",
         {static_cast<double>(0.7F)},
         "[0.699999988079071]"},
        {"large and tiny values in exponent form", {1e21, 5e-324}, "[1e+21,5e-324]"},
        {"negative zero", {-0.0}, "[-0.0]"},
        {"values that are not finite become null",
         {std::numeric_limits<double>::infinity(), std::nan("")},
         "[null,null]"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.comment);
        EXPECT_EQ(embedding_text(row.embedding), row.text);
    }
}

enum class Stall { no_head, body };

TEST(AiEngine, ACancelledCallClosesItsConnectionAtOnceAndTheNextCallWorks) {
    for (const char* provider : {"ollama", "openai"}) {
        for (const Stall stall : {Stall::no_head, Stall::body}) {
            SCOPED_TRACE(std::string(provider) +
                         (stall == Stall::no_head ? ": no reply head" : ": a stalled body"));
            FakeOllama ollama;
            FakeOpenAi openai;
            const Reply reply = stall == Stall::no_head ? testing::no_reply() : testing::stalled_body_reply();
            ollama.on_chat(reply);
            openai.on_chat(reply);
            testing::FakeHttpServer& server =
                std::string_view(provider) == "openai" ? openai.server() : ollama.server();
            const AiEngine engine(engine_config(provider, ollama.base_url(), openai.base_url()));
            const auto task = make_task("chat", R"({"messages":[{"role":"user","content":"hi"}]})");

            const auto started = Clock::now();
            const auto output = run_with_limit(engine.execute_task(task), 200ms);
            EXPECT_FALSE(output.has_value());
            ASSERT_TRUE(server.wait_for_requests(1, wait_bound));
            EXPECT_TRUE(server.wait_for_closed(1, wait_bound));
            EXPECT_LT(Clock::now() - started, 3s);

            ollama.on_chat(Reply::json(200, testing::ollama_chat_body("again")));
            openai.on_chat(Reply::json(200, testing::openai_chat_body("again")));
            const auto next = run_async(engine.execute_task(task));
            ASSERT_TRUE(next) << next.error().chain();
            EXPECT_EQ(next->response, "again");
        }
    }
}

// One row of the deadline table: the same slow reply, met by either provider.
struct Deadline {
    const char* comment;
    bool openai;
    Reply reply;
    const char* chain;
};

TEST(AiEngine, TheProviderTimeOutIsOneTotalDeadlineForTheWholeExchange) {
    constexpr auto limit = 300ms;
    const Deadline cases[] = {
        {"no reply head before the deadline", false, testing::no_reply(),
         "ollama generate: request failed: error reading the reply head: operation timed out"},
        {"a body that never comes", false, testing::stalled_body_reply(),
         "ollama generate: failed to parse response: operation timed out"},
        {"a body whose pieces each come in time but not all of them", false,
         testing::slow_reply(200, testing::ollama_generate_body("slow"), 8, 60ms),
         "ollama generate: failed to parse response: operation timed out"},
        {"no reply head before the deadline", true, testing::no_reply(),
         "openai completion: request failed: error reading the reply head: operation timed out"},
        {"a body that never comes", true, testing::stalled_body_reply(),
         "openai completion: parse failed: operation timed out"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.openai ? "openai: " : "ollama: ") + row.comment);
        FakeOllama ollama;
        FakeOpenAi openai;
        ollama.on_generate(row.reply);
        openai.on_completions(row.reply);
        auto options = row.openai ? OpenAIProvider::default_options() : OllamaProvider::default_options();
        options.timeout = limit;
        const OllamaProvider local(ollama.base_url(), options);
        const OpenAIProvider remote(openai.base_url(), "sk-test", options);

        const auto started = Clock::now();
        const auto output = row.openai ? run_async(remote.complete("m", "p", std::nullopt, std::nullopt))
                                       : run_async(local.complete("m", "p", std::nullopt, std::nullopt));
        const auto took = Clock::now() - started;
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().chain(), row.chain);
        EXPECT_GE(took, limit);
        EXPECT_LT(took, limit + 2s);
    }
}

TEST(AiEngine, ProvidersUseTheirOwnTotalTimeOutsByDefault) {
    EXPECT_EQ(OllamaProvider::default_options().timeout, std::chrono::seconds(300));
    EXPECT_EQ(OpenAIProvider::default_options().timeout, std::chrono::seconds(120));
}

TEST(AiEngine, AnUnusableAddressFailsEachCallWithItsRequestText) {
    std::string refused_url;
    {
        const testing::FakeHttpServer gone;
        refused_url = gone.base_url();
    }
    const struct {
        const char* comment;
        inference::AiEngineConfig config;
        const char* type;
        const char* request_data;
        const char* chain_prefix;
    } cases[] = {
        {"an engine address without a scheme", engine_config("ollama", "127.0.0.1:11434", std::nullopt),
         "completion", R"({"prompt":"p"})", "ollama generate: request failed: builder error"},
        {"nothing listens at the engine address", engine_config("ollama", refused_url, std::nullopt),
         "embedding", R"({"input":"i"})", "ollama embedding: request failed: error trying to connect: "},
        {"an empty API root is not replaced by the public one", engine_config("openai", "", ""), "chat",
         R"({"messages":[]})", "openai chat: request failed: builder error"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.comment);
        const AiEngine engine(row.config);
        const auto output = run_async(engine.execute_task(make_task(row.type, row.request_data)));
        ASSERT_FALSE(output);
        EXPECT_TRUE(output.error().chain().starts_with(row.chain_prefix)) << output.error().chain();
    }
}

} // namespace
} // namespace halvaro::ai_engine

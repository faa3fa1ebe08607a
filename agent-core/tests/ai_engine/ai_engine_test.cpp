#include "tasks.hpp"

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/ai_engine/ollama_provider.hpp>
#include <halvaro/ai_engine/openai_provider.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/run_async.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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

TEST(AiEngine, ProvidersUseTheirOwnTotalTimeOutsAndTheClientsBodyCapByDefault) {
    EXPECT_EQ(OllamaProvider::default_options().timeout, std::chrono::seconds(300));
    EXPECT_EQ(OpenAIProvider::default_options().timeout, std::chrono::seconds(120));
    EXPECT_EQ(net::default_max_body_bytes, std::size_t{64} << 20);
    EXPECT_EQ(OllamaProvider::default_options().max_body_bytes, net::default_max_body_bytes);
    EXPECT_EQ(OpenAIProvider::default_options().max_body_bytes, net::default_max_body_bytes);
}

// A body that never ends: JSON's leading white space, so that nothing but the cap can stop its reader.
Reply endless_body() {
    return Reply{.headers = {{"Content-Type", "application/json"}},
                 .chunks = {std::string(16384, ' ')},
                 .endless_chunks = true};
}

// The cap of either provider's options, at its edge and against a body without end: the call fails as soon
// as the cap is passed, with the limit named under the provider's text for an unreadable reply.
TEST(AiEngine, AReplyBodyBeyondTheCapFailsTheCallPromptlyWithTheLimitNamed) {
    constexpr std::size_t cap = std::size_t{256} << 10;
    const auto body = [](bool openai, std::string_view text) {
        return openai ? testing::openai_completion_body(text) : testing::ollama_generate_body(text);
    };
    // The text that makes a completion reply of exactly `size` bytes.
    const auto text_for = [&body](bool openai, std::size_t size) {
        return std::string(size - body(openai, "").size(), 'x');
    };
    const auto reply_of = [&](bool openai, std::size_t size) { return body(openai, text_for(openai, size)); };
    const auto in_chunks = [](const std::string& whole) {
        Reply reply{.headers = {{"Content-Type", "application/json"}}};
        for (std::size_t at = 0; at < whole.size(); at += 1000) {
            reply.chunks.push_back(whole.substr(at, 1000));
        }
        return reply;
    };
    struct Row {
        const char* comment;
        std::function<Reply(bool openai)> reply;
        bool fits;
    };
    const Row rows[] = {
        {"a body of exactly the cap", [&](bool openai) { return Reply::json(200, reply_of(openai, cap)); },
         true},
        {"a body one byte over the cap",
         [&](bool openai) { return Reply::json(200, reply_of(openai, cap + 1)); }, false},
        {"a chunked body of exactly the cap", [&](bool openai) { return in_chunks(reply_of(openai, cap)); },
         true},
        {"a chunked body one byte over the cap",
         [&](bool openai) { return in_chunks(reply_of(openai, cap + 1)); }, false},
        {"a chunked body that never ends", [](bool) { return endless_body(); }, false},
    };
    for (const bool openai : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(openai ? "openai: " : "ollama: ") + row.comment);
            FakeOllama ollama;
            FakeOpenAi openai_api;
            ollama.on_generate(row.reply(false));
            openai_api.on_completions(row.reply(true));
            auto options = openai ? OpenAIProvider::default_options() : OllamaProvider::default_options();
            options.max_body_bytes = cap;
            const OllamaProvider local(ollama.base_url(), options);
            const OpenAIProvider remote(openai_api.base_url(), "sk-test", options);

            const auto started = Clock::now();
            const auto output = openai ? run_async(remote.complete("m", "p", std::nullopt, std::nullopt))
                                       : run_async(local.complete("m", "p", std::nullopt, std::nullopt));
            // An endless body is given up at the cap, not at the provider's time limit of minutes.
            EXPECT_LT(Clock::now() - started, 5s);
            if (row.fits) {
                ASSERT_TRUE(output) << output.error().chain();
                EXPECT_EQ(output->response, text_for(openai, cap));
            } else {
                ASSERT_FALSE(output);
                EXPECT_EQ(output.error().chain(),
                          std::string(openai ? "openai completion: parse failed"
                                             : "ollama generate: failed to parse response") +
                              ": response body exceeds 262144 bytes");
                // The reply's connection ends with the call: the engine's endless writing ends with it.
                EXPECT_TRUE((openai ? openai_api.server() : ollama.server()).wait_for_closed(1, wait_bound));
            }
        }
    }
}

// Regression: the providers' default options had no cap on a reply, and an engine whose reply never ended
// took the node's memory (3.6 GiB in 25 s) until the call's time limit. What the task runner builds from
// the configuration stops at the default cap, however fast the engine sends.
TEST(AiEngine, AnEngineAsConfiguredStopsReadingAnEndlessReplyAtTheDefaultCap) {
    for (const auto provider : {testing::Provider::ollama, testing::Provider::openai}) {
        const bool openai = provider == testing::Provider::openai;
        SCOPED_TRACE(openai ? "openai" : "ollama");
        testing::EngineOnFakes fakes(provider);
        fakes.ollama.on_chat(endless_body());
        fakes.openai.on_chat(endless_body());
        const auto task = make_task("chat", R"({"messages":[{"role":"user","content":"hi"}]})");

        // Without the cap the call reads on until the engine's time limit of minutes (about 2 GiB in the
        // first 10 s of a debug build): this bound fails it long before.
        const auto output = run_async(fakes.engine.execute_task(task), 30s);
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().chain(), std::string(openai ? "openai chat: parse failed"
                                                             : "ollama chat: failed to parse response") +
                                              ": response body exceeds 67108864 bytes");
        EXPECT_TRUE((openai ? fakes.openai.server() : fakes.ollama.server()).wait_for_closed(1, wait_bound));
    }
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

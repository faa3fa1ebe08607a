#include "tasks.hpp"

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/run_async.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <variant>

namespace halvaro::ai_engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineOnFakes;
using testing::FakeOllama;
using testing::FakeOpenAi;
using testing::make_task;
using testing::Provider;
using testing::Reply;
using testing::run_async;

// An expected error chain. "{url}" stands for the fake's address; `prefix` rows end where the JSON
// parser's own wording begins.
struct Chain {
    std::string text;
    bool prefix = false;
};

using Expected = std::variant<TaskOutput, Chain>;

std::string replaced(std::string text, const std::string& url) {
    if (const auto at = text.find("{url}"); at != std::string::npos) {
        text.replace(at, 5, url);
    }
    return text;
}

enum class Op { generate, ollama_chat, ollama_embed, complete, openai_chat, openai_embed };

// Where an operation's reply is scripted and the task that reaches it, in the order of Op.
struct Route {
    Provider provider;
    void (FakeOllama::*on_ollama)(Reply);
    void (FakeOpenAi::*on_openai)(Reply);
    const char* type;
    const char* request_data;
};

constexpr const char* prompt_data = R"({"prompt":"p"})";
constexpr const char* chat_data = R"({"messages":[{"role":"user","content":"hi"}]})";
constexpr const char* embedding_data = R"({"input":"i"})";

constexpr Route routes[] = {
    {Provider::ollama, &FakeOllama::on_generate, nullptr, "completion", prompt_data},
    {Provider::ollama, &FakeOllama::on_chat, nullptr, "chat", chat_data},
    {Provider::ollama, &FakeOllama::on_embeddings, nullptr, "embedding", embedding_data},
    {Provider::openai, nullptr, &FakeOpenAi::on_completions, "completion", prompt_data},
    {Provider::openai, nullptr, &FakeOpenAi::on_chat, "chat", chat_data},
    {Provider::openai, nullptr, &FakeOpenAi::on_embeddings, "embedding", embedding_data},
};

struct Row {
    const char* comment;
    Op op;
    Reply reply;
    Expected expected;
};

Reply json(std::string body) {
    return Reply::json(200, std::move(body));
}

TEST(EngineReplies, AreDecodedStrictlyIntoTheOutputOrTheOperationsErrorChain) {
    const Row rows[] = {
        // The local engine: generate.
        {"the documented generate reply", Op::generate,
         json(testing::ollama_generate_body("The sky is blue.")), TaskOutput{"The sky is blue.", 26, 290}},
        {"counts missing read as 0", Op::generate,
         json(testing::ollama_generate_body("x", std::nullopt, std::nullopt)), TaskOutput{"x", 0, 0}},
        {"an empty response is a success", Op::generate, json(R"({"response":""})"), TaskOutput{"", 0, 0}},
        {"the array form in field order: response, eval_count, prompt_eval_count", Op::generate,
         json(R"(["hi", 3, 4])"), TaskOutput{"hi", 4, 3}},
        {"the array form without counts", Op::generate, json(R"(["hi"])"), TaskOutput{"hi", 0, 0}},
        {"the array form without the response", Op::generate, json("[]"),
         Chain{"ollama generate: failed to parse response: invalid length 0, expected struct "
               "OllamaGenerateResponse with 3 elements"}},
        {"the array form with an extra element", Op::generate, json(R"(["hi", 1, 2, 3])"),
         Chain{"ollama generate: failed to parse response: invalid length 4, expected fewer elements in "
               "array"}},
        {"a known key twice", Op::generate, json(R"({"response":"a","eval_count":1,"eval_count":1})"),
         Chain{"ollama generate: failed to parse response: duplicate field `eval_count`"}},
        {"an unknown key twice is skipped", Op::generate, json(R"({"model":"a","model":"b","response":"a"})"),
         TaskOutput{"a", 0, 0}},
        {"a count beyond 32 bits", Op::generate, json(R"({"response":"a","eval_count":4294967296})"),
         Chain{"ollama generate: failed to parse response: field `eval_count`: invalid value: integer "
               "`4294967296`, expected u32"}},
        {"the largest 32-bit count", Op::generate, json(R"({"response":"a","prompt_eval_count":4294967295})"),
         TaskOutput{"a", 4294967295U, 0}},
        {"a null count", Op::generate, json(R"({"response":"a","prompt_eval_count":null})"),
         Chain{"ollama generate: failed to parse response: field `prompt_eval_count`: invalid type: null, "
               "expected u32"}},
        {"a count written with a fraction", Op::generate, json(R"({"response":"a","eval_count":1.0})"),
         Chain{"ollama generate: failed to parse response: field `eval_count`: invalid type: floating point "
               "`1.0`, expected u32"}},
        {"a negative count", Op::generate, json(R"({"response":"a","eval_count":-1})"),
         Chain{"ollama generate: failed to parse response: field `eval_count`: invalid value: integer `-1`, "
               "expected u32"}},
        {"no response", Op::generate, json(R"({"done":true})"),
         Chain{"ollama generate: failed to parse response: missing field `response`"}},
        {"a body that is not JSON", Op::generate, Reply::text(200, "Internal"),
         Chain{"ollama generate: failed to parse response: parse error at line 1, column 1", true}},
        {"text after the JSON value", Op::generate, json(R"({"response":"a"} x)"),
         Chain{"ollama generate: failed to parse response: parse error at line 1, column 18", true}},
        {"a body that arrives slowly in pieces", Op::generate,
         testing::slow_reply(200, testing::ollama_generate_body("slow"), 16, 2ms),
         TaskOutput{"slow", 26, 290}},
        {"404 for a model the engine lacks; its error body is not read", Op::generate,
         Reply::json(404, R"({"error":"model 'x' not found"})"),
         Chain{"ollama generate: non-2xx status: HTTP status 404 for {url}/api/generate"}},
        {"500", Op::generate, Reply::json(500, "{}"),
         Chain{"ollama generate: non-2xx status: HTTP status 500 for {url}/api/generate"}},
        {"599 is the last failing status", Op::generate, Reply::json(599, "{}"),
         Chain{"ollama generate: non-2xx status: HTTP status 599 for {url}/api/generate"}},
        {"600 goes on to decoding", Op::generate, Reply::json(600, R"({"response":"odd"})"),
         TaskOutput{"odd", 0, 0}},
        {"399 goes on to decoding", Op::generate, Reply::json(399, R"({"response":"odd"})"),
         TaskOutput{"odd", 0, 0}},
        {"a redirect without a location goes on to decoding", Op::generate,
         Reply::json(302, R"({"response":"moved"})"), TaskOutput{"moved", 0, 0}},
        {"204 has no body to decode", Op::generate, Reply{.status = 204},
         Chain{"ollama generate: failed to parse response: ", true}},
        {"a body cut short", Op::generate,
         Reply{.status = 200, .body = R"({"response":"a"})", .close_after_body_bytes = 5},
         Chain{"ollama generate: failed to parse response: ", true}},

        // The local engine: chat.
        {"the documented chat reply", Op::ollama_chat, json(testing::ollama_chat_body("Hello!")),
         TaskOutput{"Hello!", 26, 298}},
        {"no message", Op::ollama_chat, json(R"({"done":true})"),
         Chain{"ollama chat: failed to parse response: missing field `message`"}},
        {"a message without content", Op::ollama_chat, json(R"({"message":{"role":"assistant"}})"),
         Chain{"ollama chat: failed to parse response: missing field `content`"}},
        {"a message with null content", Op::ollama_chat, json(R"({"message":{"content":null}})"),
         Chain{"ollama chat: failed to parse response: field `content`: invalid type: null, expected a "
               "string"}},
        {"a null message", Op::ollama_chat, json(R"({"message":null})"),
         Chain{
             "ollama chat: failed to parse response: invalid type: null, expected struct OllamaChatMessage"}},
        {"array forms of the reply and the message", Op::ollama_chat, json(R"([["hi"], 2])"),
         TaskOutput{"hi", 0, 2}},
        {"an empty array as the message", Op::ollama_chat, json(R"({"message":[]})"),
         Chain{"ollama chat: failed to parse response: invalid length 0, expected struct OllamaChatMessage "
               "with "
               "1 element"}},
        {"the message twice", Op::ollama_chat,
         json(R"({"message":{"content":"a"},"message":{"content":"b"}})"),
         Chain{"ollama chat: failed to parse response: duplicate field `message`"}},
        {"content twice inside the message", Op::ollama_chat,
         json(R"({"message":{"content":"a","content":"b"}})"),
         Chain{"ollama chat: failed to parse response: duplicate field `content`"}},
        {"429", Op::ollama_chat, Reply::json(429, "{}"),
         Chain{"ollama chat: non-2xx status: HTTP status 429 for {url}/api/chat"}},

        // The local engine: embeddings.
        {"the documented embedding reply; no tokens counted", Op::ollama_embed,
         json(testing::ollama_embedding_body({0.5670403838157654, 0.009260174818336964, -0.5})),
         TaskOutput{"[0.5670403838157654,0.009260174818336964,-0.5]", 0, 0}},
        {"integer elements are read as floats", Op::ollama_embed, json(R"({"embedding":[1,2,-3]})"),
         TaskOutput{"[1.0,2.0,-3.0]", 0, 0}},
        {"counts in an embedding reply are not used", Op::ollama_embed,
         json(R"({"embedding":[],"prompt_eval_count":5})"), TaskOutput{"[]", 0, 0}},
        {"no embedding", Op::ollama_embed, json("{}"),
         Chain{"ollama embedding: failed to parse response: missing field `embedding`"}},
        {"a null element", Op::ollama_embed, json(R"({"embedding":[0.5,null]})"),
         Chain{"ollama embedding: failed to parse response: field `embedding`: invalid type: null, expected "
               "f64"}},
        {"404", Op::ollama_embed, Reply::json(404, "{}"),
         Chain{"ollama embedding: non-2xx status: HTTP status 404 for {url}/api/embeddings"}},

        // The OpenAI style: completions.
        {"the documented completion reply", Op::complete,
         json(testing::openai_completion_body("a test", 5, 7)), TaskOutput{"a test", 5, 7}},
        {"no usage counts nothing", Op::complete, json(R"({"choices":[{"text":"t"}]})"),
         TaskOutput{"t", 0, 0}},
        {"a null usage", Op::complete, json(R"({"choices":[{"text":"t"}],"usage":null})"),
         Chain{"openai completion: parse failed: invalid type: null, expected struct OpenAIUsage"}},
        {"usage with only prompt_tokens", Op::complete,
         json(R"({"choices":[{"text":"t"}],"usage":{"prompt_tokens":3}})"), TaskOutput{"t", 3, 0}},
        {"a known usage key twice", Op::complete,
         json(R"({"choices":[],"usage":{"prompt_tokens":3,"prompt_tokens":3}})"),
         Chain{"openai completion: parse failed: duplicate field `prompt_tokens`"}},
        {"no choices gives an empty text with the counts", Op::complete,
         json(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":0}})"), TaskOutput{"", 3, 0}},
        {"only the first of several choices is used", Op::complete,
         json(R"({"choices":[{"text":"first"},{"text":"second"}]})"), TaskOutput{"first", 0, 0}},
        {"a second choice without text spoils the reply", Op::complete,
         json(R"({"choices":[{"text":"first"},{"index":1}]})"),
         Chain{"openai completion: parse failed: missing field `text`"}},
        {"null choices", Op::complete, json(R"({"choices":null})"),
         Chain{"openai completion: parse failed: field `choices`: invalid type: null, expected a sequence"}},
        {"no choices key", Op::complete, json(R"({"usage":{}})"),
         Chain{"openai completion: parse failed: missing field `choices`"}},
        {"array forms of the reply, a choice and the usage", Op::complete, json(R"([[["t"]], [1, 2]])"),
         TaskOutput{"t", 1, 2}},
        {"the array form without usage", Op::complete, json(R"([[]])"), TaskOutput{"", 0, 0}},
        {"401; the API's error object is not read", Op::complete,
         Reply::json(401, R"({"error":{"message":"Incorrect API key provided"}})"),
         Chain{"openai completion: non-2xx status: HTTP status 401 for {url}/v1/completions"}},
        {"429", Op::complete, Reply::json(429, "{}"),
         Chain{"openai completion: non-2xx status: HTTP status 429 for {url}/v1/completions"}},

        // The OpenAI style: chat completions.
        {"the documented chat reply", Op::openai_chat, json(testing::openai_chat_body("Hello there", 9, 12)),
         TaskOutput{"Hello there", 9, 12}},
        {"null content is an empty text", Op::openai_chat,
         json(
             R"({"choices":[{"message":{"role":"assistant","content":null}}],"usage":{"completion_tokens":4}})"),
         TaskOutput{"", 0, 4}},
        {"missing content is an empty text", Op::openai_chat, json(R"({"choices":[{"message":{}}]})"),
         TaskOutput{"", 0, 0}},
        {"the message's array form with null content", Op::openai_chat,
         json(R"({"choices":[{"message":[null]}]})"), TaskOutput{"", 0, 0}},
        {"the message's array form without its element", Op::openai_chat,
         json(R"({"choices":[{"message":[]}]})"),
         Chain{"openai chat: parse failed: invalid length 0, expected struct ChatChoiceMessage with 1 "
               "element"}},
        {"content that is not a string", Op::openai_chat, json(R"({"choices":[{"message":{"content":5}}]})"),
         Chain{"openai chat: parse failed: field `content`: invalid type: integer `5`, expected a string"}},
        {"a choice without message", Op::openai_chat, json(R"({"choices":[{"index":0}]})"),
         Chain{"openai chat: parse failed: missing field `message`"}},
        {"a second choice without message spoils the reply", Op::openai_chat,
         json(R"({"choices":[{"message":{"content":"a"}},{"finish_reason":"stop"}]})"),
         Chain{"openai chat: parse failed: missing field `message`"}},
        {"no choices", Op::openai_chat, json(R"({"choices":[]})"), TaskOutput{"", 0, 0}},
        {"500", Op::openai_chat, Reply::json(500, "{}"),
         Chain{"openai chat: non-2xx status: HTTP status 500 for {url}/v1/chat/completions"}},

        // The OpenAI style: embeddings.
        {"the documented embedding reply: usage without completion tokens", Op::openai_embed,
         json(testing::openai_embedding_body({0.0023064255, -0.009327292}, 8)),
         TaskOutput{"[0.0023064255,-0.009327292]", 8, 0}},
        {"only the first data element is used", Op::openai_embed,
         json(
             R"({"data":[{"embedding":[1]},{"embedding":[2]}],"usage":{"prompt_tokens":1,"completion_tokens":2}})"),
         TaskOutput{"[1.0]", 1, 2}},
        {"empty data gives an empty vector", Op::openai_embed, json(R"({"data":[]})"),
         TaskOutput{"[]", 0, 0}},
        {"a second data element without embedding spoils the reply", Op::openai_embed,
         json(R"({"data":[{"embedding":[1]},{}]})"),
         Chain{"openai embedding: parse failed: missing field `embedding`"}},
        {"null data", Op::openai_embed, json(R"({"data":null})"),
         Chain{"openai embedding: parse failed: field `data`: invalid type: null, expected a sequence"}},
        {"500", Op::openai_embed, Reply::json(500, "{}"),
         Chain{"openai embedding: non-2xx status: HTTP status 500 for {url}/v1/embeddings"}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.comment);
        const Route& route = routes[static_cast<std::size_t>(row.op)];
        EngineOnFakes scene(route.provider);
        if (route.provider == Provider::openai) {
            (scene.openai.*route.on_openai)(row.reply);
        } else {
            (scene.ollama.*route.on_ollama)(row.reply);
        }
        const std::string url = scene.base_url();
        const auto output = run_async(scene.engine.execute_task(make_task(route.type, route.request_data)));
        if (const auto* expected = std::get_if<TaskOutput>(&row.expected)) {
            ASSERT_TRUE(output) << output.error().chain();
            EXPECT_EQ(output->response, expected->response);
            EXPECT_EQ(output->input, expected->input);
            EXPECT_EQ(output->output, expected->output);
        } else {
            const Chain& chain = std::get<Chain>(row.expected);
            ASSERT_FALSE(output) << output->response;
            const std::string text = replaced(chain.text, url);
            if (chain.prefix) {
                EXPECT_TRUE(output.error().chain().starts_with(text)) << output.error().chain();
                EXPECT_GT(output.error().chain().size(), text.size());
            } else {
                EXPECT_EQ(output.error().chain(), text);
            }
            EXPECT_EQ(output.error().top(), text.substr(0, text.find(": ", text.find(": ") + 1)));
        }
    }
}

} // namespace
} // namespace halvaro::ai_engine

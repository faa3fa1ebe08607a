#include "replies.hpp"
#include "wire.hpp"

#include <halvaro/ai_engine/ollama_provider.hpp>

namespace halvaro::ai_engine {

using detail::BodyWriter;
using support::Result;

namespace {

constexpr detail::OperationTexts generate_texts{"ollama generate: request failed",
                                                "ollama generate: non-2xx status",
                                                "ollama generate: failed to parse response"};
constexpr detail::OperationTexts ollama_chat_texts{
    "ollama chat: request failed", "ollama chat: non-2xx status", "ollama chat: failed to parse response"};
constexpr detail::OperationTexts ollama_embed_texts{"ollama embedding: request failed",
                                                    "ollama embedding: non-2xx status",
                                                    "ollama embedding: failed to parse response"};

// "options": always present, each member only when given.
void write_options(BodyWriter& body, std::optional<std::uint32_t> max_tokens,
                   std::optional<float> temperature) {
    body.key("options").begin_object();
    if (max_tokens) {
        body.key("num_predict").unsigned_number(*max_tokens);
    }
    if (temperature) {
        body.key("temperature").f32(*temperature);
    }
    body.end_object();
}

} // namespace

net::HttpClientOptions OllamaProvider::default_options() {
    return detail::provider_client_options(timeout);
}

OllamaProvider::OllamaProvider(std::string_view base_url, net::HttpClientOptions options)
    : base_url_(detail::without_trailing_slashes(base_url))
    , client_(detail::build_provider_client(std::move(options))) {}

async::Awaitable<Result<TaskOutput>> OllamaProvider::complete(std::string model, std::string prompt,
                                                              std::optional<std::uint32_t> max_tokens,
                                                              std::optional<float> temperature) const {
    BodyWriter body;
    body.begin_object();
    body.key("model").string(model);
    body.key("prompt").string(prompt);
    body.key("stream").boolean(false);
    write_options(body, max_tokens, temperature);
    body.end_object();
    std::string url = base_url_ + "/api/generate";
    std::string text = std::move(body).take();
    auto output = co_await detail::post_and_decode(&client_, std::move(url), net::Headers(), std::move(text),
                                                   generate_texts, &detail::decode_ollama_generate_reply);
    co_return output;
}

async::Awaitable<Result<TaskOutput>> OllamaProvider::chat(std::string model,
                                                          std::vector<inference::ChatMessage> messages,
                                                          std::optional<std::uint32_t> max_tokens,
                                                          std::optional<float> temperature) const {
    BodyWriter body;
    body.begin_object();
    body.key("model").string(model);
    body.key("messages").begin_array();
    for (const inference::ChatMessage& message : messages) {
        body.raw(support::dump_json(inference::chat_message_json(message)));
    }
    body.end_array();
    body.key("stream").boolean(false);
    write_options(body, max_tokens, temperature);
    body.end_object();
    std::string url = base_url_ + "/api/chat";
    std::string text = std::move(body).take();
    auto output = co_await detail::post_and_decode(&client_, std::move(url), net::Headers(), std::move(text),
                                                   ollama_chat_texts, &detail::decode_ollama_chat_reply);
    co_return output;
}

async::Awaitable<Result<EmbeddingOutput>> OllamaProvider::embed(std::string model, std::string input) const {
    BodyWriter body;
    body.begin_object();
    body.key("model").string(model);
    body.key("prompt").string(input);
    body.end_object();
    std::string url = base_url_ + "/api/embeddings";
    std::string text = std::move(body).take();
    auto output =
        co_await detail::post_and_decode(&client_, std::move(url), net::Headers(), std::move(text),
                                         ollama_embed_texts, &detail::decode_ollama_embedding_reply);
    co_return output;
}

} // namespace halvaro::ai_engine

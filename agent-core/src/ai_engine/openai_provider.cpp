#include "replies.hpp"
#include "wire.hpp"

#include <halvaro/ai_engine/openai_provider.hpp>

namespace halvaro::ai_engine {

using detail::BodyWriter;
using support::Result;

namespace {

constexpr detail::OperationTexts complete_texts{"openai completion: request failed",
                                                "openai completion: non-2xx status",
                                                "openai completion: parse failed"};
constexpr detail::OperationTexts openai_chat_texts{
    "openai chat: request failed", "openai chat: non-2xx status", "openai chat: parse failed"};
constexpr detail::OperationTexts openai_embed_texts{
    "openai embedding: request failed", "openai embedding: non-2xx status", "openai embedding: parse failed"};

// "max_tokens" and "temperature", each only when given.
void write_sampling(BodyWriter& body, std::optional<std::uint32_t> max_tokens,
                    std::optional<float> temperature) {
    if (max_tokens) {
        body.key("max_tokens").unsigned_number(*max_tokens);
    }
    if (temperature) {
        body.key("temperature").f32(*temperature);
    }
}

} // namespace

net::HttpClientOptions OpenAIProvider::default_options() {
    return detail::provider_client_options(timeout);
}

OpenAIProvider::OpenAIProvider(std::optional<std::string> base_url, std::optional<std::string> api_key,
                               net::HttpClientOptions options)
    : base_url_(detail::without_trailing_slashes(
          std::move(base_url).value_or(std::string(openai_default_base_url))))
    , api_key_(std::move(api_key).value_or(std::string(openai_placeholder_key)))
    , client_(detail::build_provider_client(std::move(options))) {}

std::pair<std::string, std::string> OpenAIProvider::auth_header() const {
    return {"Authorization", "Bearer " + api_key_};
}

async::Awaitable<Result<TaskOutput>> OpenAIProvider::complete(std::string model, std::string prompt,
                                                              std::optional<std::uint32_t> max_tokens,
                                                              std::optional<float> temperature) const {
    std::string url = base_url_ + "/v1/completions";
    net::Headers headers{auth_header()};
    BodyWriter body;
    body.begin_object();
    body.key("model").string(model);
    body.key("prompt").string(prompt);
    write_sampling(body, max_tokens, temperature);
    body.end_object();
    std::string text = std::move(body).take();
    auto output =
        co_await detail::post_and_decode(&client_, std::move(url), std::move(headers), std::move(text),
                                         complete_texts, &detail::decode_openai_completion_reply);
    co_return output;
}

async::Awaitable<Result<TaskOutput>> OpenAIProvider::chat(std::string model,
                                                          std::vector<inference::ChatMessage> messages,
                                                          std::optional<std::uint32_t> max_tokens,
                                                          std::optional<float> temperature) const {
    std::string url = base_url_ + "/v1/chat/completions";
    net::Headers headers{auth_header()};
    BodyWriter body;
    body.begin_object();
    body.key("model").string(model);
    body.key("messages").begin_array();
    for (const inference::ChatMessage& message : messages) {
        body.begin_object();
        body.key("role").string(message.role);
        body.key("content").string(message.content);
        body.end_object();
    }
    body.end_array();
    write_sampling(body, max_tokens, temperature);
    body.end_object();
    std::string text = std::move(body).take();
    auto output =
        co_await detail::post_and_decode(&client_, std::move(url), std::move(headers), std::move(text),
                                         openai_chat_texts, &detail::decode_openai_chat_reply);
    co_return output;
}

async::Awaitable<Result<EmbeddingOutput>> OpenAIProvider::embed(std::string model, std::string input) const {
    std::string url = base_url_ + "/v1/embeddings";
    net::Headers headers{auth_header()};
    BodyWriter body;
    body.begin_object();
    body.key("model").string(model);
    body.key("input").string(input);
    body.end_object();
    std::string text = std::move(body).take();
    auto output =
        co_await detail::post_and_decode(&client_, std::move(url), std::move(headers), std::move(text),
                                         openai_embed_texts, &detail::decode_openai_embedding_reply);
    co_return output;
}

} // namespace halvaro::ai_engine

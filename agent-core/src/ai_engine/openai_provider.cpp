#include "replies.hpp"
#include "wire.hpp"

#include <halvaro/ai_engine/openai_provider.hpp>

#include <limits>
#include <stdexcept>

namespace halvaro::ai_engine {

namespace asio = boost::asio;
using detail::BodyWriter;
using support::FieldKey;
using support::Json;
using support::RecordFields;
using support::Result;

namespace {

constexpr detail::OperationTexts complete_texts{"openai completion: request failed",
                                                "openai completion: non-2xx status",
                                                "openai completion: parse failed"};
constexpr detail::OperationTexts chat_texts{"openai chat: request failed", "openai chat: non-2xx status",
                                            "openai chat: parse failed"};
constexpr detail::OperationTexts embed_texts{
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

struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
};

constexpr FieldKey usage_fields[] = {{"prompt_tokens"}, {"completion_tokens"}};
constexpr FieldKey completion_fields[] = {{"choices"}, {"usage"}};
constexpr FieldKey completion_choice_fields[] = {{"text"}};
constexpr FieldKey chat_fields[] = {{"choices"}, {"usage"}};
constexpr FieldKey chat_choice_fields[] = {{"message"}};
constexpr FieldKey chat_message_fields[] = {{"content"}};
constexpr FieldKey embedding_fields[] = {{"data"}, {"usage"}};
constexpr FieldKey embedding_data_fields[] = {{"embedding"}};

// A missing "usage" counts nothing; a null one is no usage record and fails.
Result<Usage> decode_usage(const RecordFields& fields, std::size_t index) {
    const Json* value = fields.find(index);
    if (value == nullptr) {
        return Usage{};
    }
    auto usage =
        RecordFields::read(*value, usage_fields, "OpenAIUsage", "struct OpenAIUsage with 2 elements");
    if (!usage) {
        return std::unexpected(std::move(usage.error()));
    }
    Usage out;
    HALVARO_ASSIGN_OR_RETURN(out.prompt_tokens, detail::optional_count(*usage, 0));
    HALVARO_ASSIGN_OR_RETURN(out.completion_tokens, detail::optional_count(*usage, 1));
    return out;
}

// Decodes every element of the required array member `index` with `decode`, and keeps the first result
// (a default value when the array is empty).
template <class T>
Result<T> first_of(const RecordFields& fields, std::size_t index, Result<T> (*decode)(const Json&)) {
    const Json* list = nullptr;
    HALVARO_ASSIGN_OR_RETURN(list, fields.require(index));
    if (!list->is_array()) {
        return std::unexpected(support::detail::field_error(
            fields.key(index), support::invalid_type(*list, "a sequence").top()));
    }
    T first{};
    for (std::size_t i = 0; i < list->size(); ++i) {
        T element{};
        HALVARO_ASSIGN_OR_RETURN(element, decode((*list)[i]));
        if (i == 0) {
            first = std::move(element);
        }
    }
    return first;
}

Result<std::string> decode_completion_choice(const Json& value) {
    auto fields = RecordFields::read(value, completion_choice_fields, "CompletionChoice",
                                     "struct CompletionChoice with 1 element");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    return detail::required_string(*fields, 0);
}

// No content (a missing or null "content") reads as an empty text; in the array form the element itself
// must be there.
Result<std::string> decode_chat_choice_message(const Json& value) {
    auto fields = RecordFields::read(value, chat_message_fields, "ChatChoiceMessage",
                                     "struct ChatChoiceMessage with 1 element");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    const Json* content = fields->find(0);
    if (value.is_array()) {
        HALVARO_ASSIGN_OR_RETURN(content, fields->require(0));
    }
    if (content == nullptr || content->is_null()) {
        return std::string();
    }
    return support::read_string(*content, fields->key(0));
}

Result<std::string> decode_chat_choice(const Json& value) {
    auto fields =
        RecordFields::read(value, chat_choice_fields, "ChatChoice", "struct ChatChoice with 1 element");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    const Json* message = nullptr;
    HALVARO_ASSIGN_OR_RETURN(message, fields->require(0));
    return decode_chat_choice_message(*message);
}

Result<std::vector<double>> decode_embedding_data(const Json& value) {
    auto fields = RecordFields::read(value, embedding_data_fields, "EmbeddingData",
                                     "struct EmbeddingData with 1 element");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    return detail::required_f64_list(*fields, 0);
}

} // namespace

namespace detail {

Result<TaskOutput> decode_openai_completion_reply(const Json& value) {
    auto fields = RecordFields::read(value, completion_fields, "CompletionResponse",
                                     "struct CompletionResponse with 2 elements");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    TaskOutput out;
    HALVARO_ASSIGN_OR_RETURN(out.response, first_of(*fields, 0, &decode_completion_choice));
    Usage usage;
    HALVARO_ASSIGN_OR_RETURN(usage, decode_usage(*fields, 1));
    out.input = usage.prompt_tokens;
    out.output = usage.completion_tokens;
    return out;
}

Result<TaskOutput> decode_openai_chat_reply(const Json& value) {
    auto fields = RecordFields::read(value, chat_fields, "ChatCompletionResponse",
                                     "struct ChatCompletionResponse with 2 elements");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    TaskOutput out;
    HALVARO_ASSIGN_OR_RETURN(out.response, first_of(*fields, 0, &decode_chat_choice));
    Usage usage;
    HALVARO_ASSIGN_OR_RETURN(usage, decode_usage(*fields, 1));
    out.input = usage.prompt_tokens;
    out.output = usage.completion_tokens;
    return out;
}

Result<EmbeddingOutput> decode_openai_embedding_reply(const Json& value) {
    auto fields = RecordFields::read(value, embedding_fields, "EmbeddingApiResponse",
                                     "struct EmbeddingApiResponse with 2 elements");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    EmbeddingOutput out;
    HALVARO_ASSIGN_OR_RETURN(out.embedding, first_of(*fields, 0, &decode_embedding_data));
    Usage usage;
    HALVARO_ASSIGN_OR_RETURN(usage, decode_usage(*fields, 1));
    out.input = usage.prompt_tokens;
    out.output = usage.completion_tokens;
    return out;
}

} // namespace detail

namespace {

std::string without_trailing_slashes(std::string text) {
    while (text.ends_with('/')) {
        text.pop_back();
    }
    return text;
}

} // namespace

net::HttpClientOptions OpenAIProvider::default_options() {
    return {.timeout = timeout, .max_body_bytes = std::numeric_limits<std::size_t>::max()};
}

OpenAIProvider::OpenAIProvider(std::optional<std::string> base_url, std::optional<std::string> api_key,
                               net::HttpClientOptions options)
    : base_url_(without_trailing_slashes(base_url.value_or(std::string(openai_default_base_url))))
    , api_key_(api_key.value_or(std::string(openai_placeholder_key)))
    , client_([&options] {
        try {
            return net::HttpClient(std::move(options));
        } catch (const std::exception&) {
            throw std::runtime_error("failed to build HTTP client");
        }
    }()) {}

std::pair<std::string, std::string> OpenAIProvider::openai_auth_header() const {
    return {"Authorization", "Bearer " + api_key_};
}

asio::awaitable<Result<TaskOutput>> OpenAIProvider::openai_complete(std::string model, std::string prompt,
                                                                    std::optional<std::uint32_t> max_tokens,
                                                                    std::optional<float> temperature) const {
    std::string url = base_url_ + "/v1/completions";
    net::Headers headers{openai_auth_header()};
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

asio::awaitable<Result<TaskOutput>> OpenAIProvider::openai_chat(std::string model,
                                                                std::vector<core::ChatMessage> messages,
                                                                std::optional<std::uint32_t> max_tokens,
                                                                std::optional<float> temperature) const {
    std::string url = base_url_ + "/v1/chat/completions";
    net::Headers headers{openai_auth_header()};
    BodyWriter body;
    body.begin_object();
    body.key("model").string(model);
    body.key("messages").begin_array();
    for (const core::ChatMessage& message : messages) {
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
                                         chat_texts, &detail::decode_openai_chat_reply);
    co_return output;
}

asio::awaitable<Result<EmbeddingOutput>> OpenAIProvider::openai_embed(std::string model,
                                                                      std::string input) const {
    std::string url = base_url_ + "/v1/embeddings";
    net::Headers headers{openai_auth_header()};
    BodyWriter body;
    body.begin_object();
    body.key("model").string(model);
    body.key("input").string(input);
    body.end_object();
    std::string text = std::move(body).take();
    auto output =
        co_await detail::post_and_decode(&client_, std::move(url), std::move(headers), std::move(text),
                                         embed_texts, &detail::decode_openai_embedding_reply);
    co_return output;
}

} // namespace halvaro::ai_engine

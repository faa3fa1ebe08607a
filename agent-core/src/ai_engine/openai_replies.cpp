#include "replies.hpp"

#include <halvaro/support/json_record.hpp>

#include <span>
#include <string_view>
#include <vector>

namespace halvaro::ai_engine {

using support::FieldKey;
using support::Json;
using support::RecordFields;
using support::Result;

namespace {

struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
};

constexpr FieldKey usage_fields[] = {{"prompt_tokens"}, {"completion_tokens"}};
constexpr FieldKey choices_reply_fields[] = {{"choices"}, {"usage"}};
constexpr FieldKey completion_choice_fields[] = {{"text"}};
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
    return detail::decode_single_member(value, completion_choice_fields, "CompletionChoice",
                                        "struct CompletionChoice with 1 element", &detail::required_string);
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
    return detail::decode_single_member(value, embedding_data_fields, "EmbeddingData",
                                        "struct EmbeddingData with 1 element", &detail::required_f64_list);
}

// The shape of every reply here: the result in the first element of a list (`result` of `Out`), the token
// counts under "usage".
template <class Out, class Item>
Result<Out> decode_listed_reply(const Json& value, std::span<const FieldKey> keys, std::string_view record,
                                std::string_view array_form, Item Out::*result,
                                Result<Item> (*decode)(const Json&)) {
    auto fields = RecordFields::read(value, keys, record, array_form);
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    Out out;
    HALVARO_ASSIGN_OR_RETURN(out.*result, first_of(*fields, 0, decode));
    Usage usage;
    HALVARO_ASSIGN_OR_RETURN(usage, decode_usage(*fields, 1));
    out.input = usage.prompt_tokens;
    out.output = usage.completion_tokens;
    return out;
}

} // namespace

namespace detail {

Result<TaskOutput> decode_openai_completion_reply(const Json& value) {
    return decode_listed_reply(value, choices_reply_fields, "CompletionResponse",
                               "struct CompletionResponse with 2 elements", &TaskOutput::response,
                               &decode_completion_choice);
}

Result<TaskOutput> decode_openai_chat_reply(const Json& value) {
    return decode_listed_reply(value, choices_reply_fields, "ChatCompletionResponse",
                               "struct ChatCompletionResponse with 2 elements", &TaskOutput::response,
                               &decode_chat_choice);
}

Result<EmbeddingOutput> decode_openai_embedding_reply(const Json& value) {
    return decode_listed_reply(value, embedding_fields, "EmbeddingApiResponse",
                               "struct EmbeddingApiResponse with 2 elements", &EmbeddingOutput::embedding,
                               &decode_embedding_data);
}

} // namespace detail

} // namespace halvaro::ai_engine

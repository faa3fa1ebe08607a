#include "replies.hpp"

#include <halvaro/support/json_record.hpp>

namespace halvaro::ai_engine {

using support::FieldKey;
using support::Json;
using support::RecordFields;
using support::Result;

namespace {

constexpr FieldKey generate_fields[] = {{"response"}, {"eval_count"}, {"prompt_eval_count"}};
constexpr FieldKey chat_fields[] = {{"message"}, {"eval_count"}, {"prompt_eval_count"}};
constexpr FieldKey ollama_message_fields[] = {{"content"}};
constexpr FieldKey ollama_embedding_fields[] = {{"embedding"}};

Result<std::string> decode_chat_message(const Json& value) {
    return detail::decode_single_member(value, ollama_message_fields, "OllamaChatMessage",
                                        "struct OllamaChatMessage with 1 element", &detail::required_string);
}

} // namespace

namespace detail {

Result<TaskOutput> decode_ollama_generate_reply(const Json& value) {
    auto fields = RecordFields::read(value, generate_fields, "OllamaGenerateResponse",
                                     "struct OllamaGenerateResponse with 3 elements");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    TaskOutput out;
    HALVARO_ASSIGN_OR_RETURN(out.response, detail::required_string(*fields, 0));
    HALVARO_ASSIGN_OR_RETURN(out.output, detail::optional_count(*fields, 1));
    HALVARO_ASSIGN_OR_RETURN(out.input, detail::optional_count(*fields, 2));
    return out;
}

Result<TaskOutput> decode_ollama_chat_reply(const Json& value) {
    auto fields = RecordFields::read(value, chat_fields, "OllamaChatResponse",
                                     "struct OllamaChatResponse with 3 elements");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    const Json* message = nullptr;
    HALVARO_ASSIGN_OR_RETURN(message, fields->require(0));
    TaskOutput out;
    HALVARO_ASSIGN_OR_RETURN(out.response, decode_chat_message(*message));
    HALVARO_ASSIGN_OR_RETURN(out.output, detail::optional_count(*fields, 1));
    HALVARO_ASSIGN_OR_RETURN(out.input, detail::optional_count(*fields, 2));
    return out;
}

Result<EmbeddingOutput> decode_ollama_embedding_reply(const Json& value) {
    EmbeddingOutput out;
    HALVARO_ASSIGN_OR_RETURN(
        out.embedding, detail::decode_single_member(value, ollama_embedding_fields, "OllamaEmbeddingResponse",
                                                    "struct OllamaEmbeddingResponse with 1 element",
                                                    &detail::required_f64_list));
    return out;
}

} // namespace detail

} // namespace halvaro::ai_engine

#include <halvaro/inference/task_data.hpp>
#include <halvaro/support/json_record.hpp>

namespace halvaro::inference {

using support::FieldKey;
using support::Json;
using support::RecordFields;
using support::Result;

namespace {

Result<std::string> required_string(const RecordFields& fields, std::size_t index) {
    auto value = fields.require(index);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return support::read_string(**value, fields.key(index));
}

Result<std::optional<std::uint32_t>> max_tokens_of(const RecordFields& fields, std::size_t index) {
    return support::read_optional(fields.find(index), fields.key(index),
                                  support::read_unsigned<std::uint32_t>);
}

Result<std::optional<float>> temperature_of(const RecordFields& fields, std::size_t index) {
    return support::read_optional(fields.find(index), fields.key(index), support::read_f32);
}

Result<support::UtcTime> read_created_at(const Json& value, std::string_view field) {
    auto text = support::read_string(value, field);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto time = support::parse_rfc3339(*text);
    if (!time) {
        return support::fail("field `" + std::string(field) + "`: invalid value: string " +
                             support::dump_json(value) + ", expected an RFC 3339 date and time");
    }
    return *time;
}

constexpr FieldKey task_fields[] = {{"taskId", "id"}, {"taskType", "type"}, {"modelName"},
                                    {"requestData"},  {"priority"},         {"createdAt"}};
constexpr FieldKey message_fields[] = {{"role"}, {"content"}};
constexpr FieldKey chat_fields[] = {{"messages"}, {"max_tokens"}, {"temperature"}};
constexpr FieldKey completion_fields[] = {{"prompt"}, {"max_tokens"}, {"temperature"}};
constexpr FieldKey embedding_fields[] = {{"input"}};

} // namespace

Result<TaskData> decode_task_data(const Json& value, const support::UtcClock& now) {
    auto read = RecordFields::read(value, task_fields, "TaskData", "struct TaskData with 6 elements");
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    const RecordFields& fields = *read;

    TaskData task;
    HALVARO_ASSIGN_OR_RETURN(task.task_id, required_string(fields, 0));
    HALVARO_ASSIGN_OR_RETURN(task.task_type, required_string(fields, 1));
    HALVARO_ASSIGN_OR_RETURN(task.model_name, required_string(fields, 2));
    const Json* request_data = nullptr;
    HALVARO_ASSIGN_OR_RETURN(request_data, fields.require(3));
    task.request_data = *request_data;
    if (const Json* priority = fields.find(4)) {
        HALVARO_ASSIGN_OR_RETURN(task.priority, support::read_unsigned<std::uint8_t>(*priority, "priority"));
    }
    if (const Json* created_at = fields.find(5)) {
        HALVARO_ASSIGN_OR_RETURN(task.created_at, read_created_at(*created_at, "createdAt"));
    } else {
        task.created_at = now();
    }
    return task;
}

Result<ChatMessage> decode_chat_message(const Json& value) {
    auto fields =
        RecordFields::read(value, message_fields, "ChatMessage", "struct ChatMessage with 2 elements");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    ChatMessage message;
    HALVARO_ASSIGN_OR_RETURN(message.role, required_string(*fields, 0));
    HALVARO_ASSIGN_OR_RETURN(message.content, required_string(*fields, 1));
    return message;
}

Result<ChatPayload> decode_chat_payload(const Json& value) {
    auto fields = RecordFields::read(value, chat_fields, "ChatPayload", "struct ChatPayload with 3 elements");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    ChatPayload payload;
    const Json* messages = nullptr;
    HALVARO_ASSIGN_OR_RETURN(messages, fields->require(0));
    if (!messages->is_array()) {
        return std::unexpected(
            support::invalid_type(*messages, "a sequence").with_context("field `messages`"));
    }
    payload.messages.reserve(messages->size());
    for (const Json& element : *messages) {
        ChatMessage message;
        HALVARO_ASSIGN_OR_RETURN(message, decode_chat_message(element));
        payload.messages.push_back(std::move(message));
    }
    HALVARO_ASSIGN_OR_RETURN(payload.max_tokens, max_tokens_of(*fields, 1));
    HALVARO_ASSIGN_OR_RETURN(payload.temperature, temperature_of(*fields, 2));
    return payload;
}

Result<CompletionPayload> decode_completion_payload(const Json& value) {
    auto fields = RecordFields::read(value, completion_fields, "CompletionPayload",
                                     "struct CompletionPayload with 3 elements");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    CompletionPayload payload;
    HALVARO_ASSIGN_OR_RETURN(payload.prompt, required_string(*fields, 0));
    HALVARO_ASSIGN_OR_RETURN(payload.max_tokens, max_tokens_of(*fields, 1));
    HALVARO_ASSIGN_OR_RETURN(payload.temperature, temperature_of(*fields, 2));
    return payload;
}

Result<EmbeddingPayload> decode_embedding_payload(const Json& value) {
    auto fields = RecordFields::read(value, embedding_fields, "EmbeddingPayload",
                                     "struct EmbeddingPayload with 1 element");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    EmbeddingPayload payload;
    HALVARO_ASSIGN_OR_RETURN(payload.input, required_string(*fields, 0));
    return payload;
}

support::OrderedJson chat_message_json(const ChatMessage& message) {
    support::OrderedJson json;
    json["role"] = message.role;
    json["content"] = message.content;
    return json;
}

} // namespace halvaro::inference

#pragma once

#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>
#include <halvaro/support/time.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The records that carry one inference task from the backend to the AI engine. Each decodes from a JSON
// object by key or from an array in field order; nothing is checked beyond what decoding demands.
namespace halvaro::inference {

struct TaskData {
    std::string task_id;        // "taskId", also "id"
    std::string task_type;      // "taskType", also "type"
    std::string model_name;     // "modelName"
    support::Json request_data; // "requestData", kept undecoded; null counts as given
    std::uint8_t priority = 0;  // higher runs earlier
    support::UtcTime created_at;

    friend bool operator==(const TaskData&, const TaskData&) = default;
};

struct ChatMessage {
    std::string role;
    std::string content;

    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ChatPayload {
    std::vector<ChatMessage> messages;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;

    friend bool operator==(const ChatPayload&, const ChatPayload&) = default;
};

struct CompletionPayload {
    std::string prompt;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;

    friend bool operator==(const CompletionPayload&, const CompletionPayload&) = default;
};

struct EmbeddingPayload {
    std::string input;

    friend bool operator==(const EmbeddingPayload&, const EmbeddingPayload&) = default;
};

// `now` supplies `createdAt` when the task carries none.
[[nodiscard]] support::Result<TaskData> decode_task_data(const support::Json& value,
                                                         const support::UtcClock& now);
[[nodiscard]] support::Result<ChatMessage> decode_chat_message(const support::Json& value);
[[nodiscard]] support::Result<ChatPayload> decode_chat_payload(const support::Json& value);
[[nodiscard]] support::Result<CompletionPayload> decode_completion_payload(const support::Json& value);
[[nodiscard]] support::Result<EmbeddingPayload> decode_embedding_payload(const support::Json& value);

// A chat message as the local engine takes it: "role", then "content".
[[nodiscard]] support::OrderedJson chat_message_json(const ChatMessage& message);

} // namespace halvaro::inference

#pragma once

#include <halvaro/ai_engine/task_output.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>

// The reply records of both providers, decoded from the JSON value that post_json read (duplicates marked).
// Each fails with the decoding fault alone; the provider puts its operation's text over it.
namespace halvaro::ai_engine::detail {

[[nodiscard]] support::Result<TaskOutput> decode_ollama_generate_reply(const support::Json& value);
[[nodiscard]] support::Result<TaskOutput> decode_ollama_chat_reply(const support::Json& value);
[[nodiscard]] support::Result<EmbeddingOutput> decode_ollama_embedding_reply(const support::Json& value);

[[nodiscard]] support::Result<TaskOutput> decode_openai_completion_reply(const support::Json& value);
[[nodiscard]] support::Result<TaskOutput> decode_openai_chat_reply(const support::Json& value);
[[nodiscard]] support::Result<EmbeddingOutput> decode_openai_embedding_reply(const support::Json& value);

} // namespace halvaro::ai_engine::detail

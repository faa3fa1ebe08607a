#pragma once

#include <halvaro/ai_engine/task_output.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>
#include <halvaro/support/json_record.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The reply records of both providers, decoded from the JSON value that post_json read (duplicates marked).
// Each fails with the decoding fault alone; the provider puts its operation's text over it.
namespace halvaro::ai_engine::detail {

[[nodiscard]] support::Result<TaskOutput> decode_ollama_generate_reply(const support::Json& value);
[[nodiscard]] support::Result<TaskOutput> decode_ollama_chat_reply(const support::Json& value);
[[nodiscard]] support::Result<EmbeddingOutput> decode_ollama_embedding_reply(const support::Json& value);

[[nodiscard]] support::Result<TaskOutput> decode_openai_completion_reply(const support::Json& value);
[[nodiscard]] support::Result<TaskOutput> decode_openai_chat_reply(const support::Json& value);
[[nodiscard]] support::Result<EmbeddingOutput> decode_openai_embedding_reply(const support::Json& value);

// The readers of reply members that both providers' records use.

// The string of a required member.
[[nodiscard]] support::Result<std::string> required_string(const support::RecordFields& fields,
                                                           std::size_t index);
// An optional token count: 0 when absent; null or anything but an integer from 0 to 2^32-1 fails.
[[nodiscard]] support::Result<std::uint32_t> optional_count(const support::RecordFields& fields,
                                                            std::size_t index);
// A required array of numbers, each read as a double (integers converted).
[[nodiscard]] support::Result<std::vector<double>> required_f64_list(const support::RecordFields& fields,
                                                                     std::size_t index);

} // namespace halvaro::ai_engine::detail

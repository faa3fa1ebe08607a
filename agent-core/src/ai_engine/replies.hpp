#pragma once

#include <halvaro/ai_engine/task_output.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>
#include <halvaro/support/json_record.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// A record of a single required member, and that member read by `read` (one of the readers above).
template <class T>
[[nodiscard]] support::Result<T>
decode_single_member(const support::Json& value, const support::FieldKey (&key)[1], std::string_view record,
                     std::string_view array_form,
                     support::Result<T> (*read)(const support::RecordFields&, std::size_t)) {
    auto fields = support::RecordFields::read(value, key, record, array_form);
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    return read(*fields, 0);
}

} // namespace halvaro::ai_engine::detail

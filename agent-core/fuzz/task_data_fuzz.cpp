// A task as the backend assigns it, and each payload its request data may hold.
#include "fuzz_check.hpp"

#include <halvaro/core/task_data.hpp>
#include <halvaro/support/json.hpp>

namespace {

using namespace halvaro;

// Every payload decoder on `value`; the kind it must be is only known from the task type, so all are tried.
void decode_payloads(const support::Json& value) {
    if (auto chat = core::decode_chat_payload(value)) {
        for (const core::ChatMessage& message : chat->messages) {
            (void)support::dump_json(core::chat_message_json(message));
        }
    }
    (void)core::decode_completion_payload(value);
    (void)core::decode_embedding_payload(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = support::parse_json(fuzz::as_text(data, size));
    if (!value) {
        return 0;
    }
    const support::UtcTime fixed{std::chrono::seconds{1'700'000'000}};
    const support::UtcClock clock = [fixed] { return fixed; };
    auto task = core::decode_task_data(*value, clock);
    if (task) {
        decode_payloads(task->request_data);
        (void)support::dump_json(task->request_data);
    }
    decode_payloads(*value);
    return 0;
}

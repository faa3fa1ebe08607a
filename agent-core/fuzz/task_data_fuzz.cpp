// A task as the backend assigns it, and each payload its request data may hold.
#include "fuzz_check.hpp"

#include <halvaro/inference/task_data.hpp>
#include <halvaro/support/json.hpp>

namespace {

using namespace halvaro;

// Every payload decoder on `value`; the kind it must be is only known from the task type, so all are tried.
void decode_payloads(const support::Json& value) {
    if (auto chat = inference::decode_chat_payload(value)) {
        for (const inference::ChatMessage& message : chat->messages) {
            (void)support::dump_json(inference::chat_message_json(message));
        }
    }
    (void)inference::decode_completion_payload(value);
    (void)inference::decode_embedding_payload(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = support::parse_json(fuzz::as_text(data, size));
    if (!value) {
        return 0;
    }
    const support::UtcTime fixed{std::chrono::seconds{1'700'000'000}};
    const support::UtcClock clock = [fixed] { return fixed; };
    auto task = inference::decode_task_data(*value, clock);
    if (task) {
        decode_payloads(task->request_data);
        (void)support::dump_json(task->request_data);
    }
    decode_payloads(*value);
    return 0;
}

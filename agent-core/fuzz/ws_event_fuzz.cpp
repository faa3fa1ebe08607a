// A text frame from the backend: the event it stands for, that event as the page receives it, and for an
// assigned task the task record the intake decodes from it.
#include "fuzz_check.hpp"

#include <halvaro/core/websocket_protocol.hpp>
#include <halvaro/core/ws_event.hpp>
#include <halvaro/inference/task_data.hpp>
#include <halvaro/support/json.hpp>

#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvaro;
    const auto event = core::event_from_text(fuzz::as_text(data, size));
    if (!event) {
        return 0;
    }
    (void)support::dump_json(core::to_page_event(*event).payload);
    if (const auto* assigned = std::get_if<core::ws_event::TaskAssigned>(&*event)) {
        const support::UtcTime fixed{std::chrono::seconds{1'700'000'000}};
        (void)inference::decode_task_data(assigned->task, [fixed] { return fixed; });
    }
    return 0;
}

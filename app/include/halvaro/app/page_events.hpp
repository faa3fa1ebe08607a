#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace halvaro::app {

// One event on its way to the page; the payload is JSON text, handed to the page as an argument.
struct PageEvent {
    std::string event;
    std::string payload_json;
};

// An event to hand to the page now, addressed to the page instance named by `page_token`.
struct PageDelivery {
    std::string page_token;
    PageEvent event;
};

// Decides when events reach the page. A page instance (one document's run of the page script) listens once
// it has said so; until then events wait here, in emission order. A new document starts a new instance:
// what was sent to the old one carries the old token and the page script drops it.
// Thread: UI only (not synchronised).
class PageEventQueue {
public:
    // A new document has started; nothing goes out until it is ready.
    void page_started();

    // The current document's listeners are in place. Returns what waited, in order, addressed to it.
    [[nodiscard]] std::vector<PageDelivery> page_ready(std::string page_token);

    // The event to send now, or nothing when it has to wait for the page.
    [[nodiscard]] std::optional<PageDelivery> emit(PageEvent event);

    // Counts page instances: 0 before the first document, one more for each document started.
    [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_.size(); }

private:
    std::uint64_t generation_ = 0;
    std::optional<std::string> ready_token_;
    std::deque<PageEvent> waiting_;
};

} // namespace halvaro::app

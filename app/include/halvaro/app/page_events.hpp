#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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

struct PageEventQueueOptions {
    // How many events may wait for a page that has not said it listens; beyond that the oldest go. A page
    // is ready about a second after its start, in which the agent emits a handful of events; without a
    // bound, a page that never gets there would hold every backend event for the rest of the process.
    std::size_t waiting_limit = 1000;
    // Told once per page instance, at the first event dropped while waiting for it, with the limit.
    std::function<void(std::size_t waiting_limit)> on_first_drop;
};

// Decides when events reach the page. A page instance (one document's run of the page script) listens once
// it has said so; until then events wait here, in emission order, up to the limit. A new document starts a
// new instance and gets only what follows its start: what was sent to the old one carries the old token and
// the page script drops it, and what still waited for an old instance that never listened is dropped here.
// Only what waited before the first document is kept, for the first one.
// Thread: UI only (not synchronised).
class PageEventQueue {
public:
    PageEventQueue() = default;
    explicit PageEventQueue(PageEventQueueOptions options);

    // A new page instance has started (a new document, or the window's page lost with its process and about
    // to load anew); nothing goes out until it is ready.
    void page_started();

    // The current document's listeners are in place. Returns what waited, in order, addressed to it.
    [[nodiscard]] std::vector<PageDelivery> page_ready(std::string page_token);

    // The event to send now, or nothing when it has to wait for the page.
    [[nodiscard]] std::optional<PageDelivery> emit(PageEvent event);

    // Counts page instances: 0 before the first document, one more for each instance started.
    [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_.size(); }
    // Events dropped because the limit was reached while waiting for the current instance.
    [[nodiscard]] std::uint64_t dropped() const noexcept { return dropped_; }

private:
    PageEventQueueOptions options_;
    std::uint64_t generation_ = 0;
    std::uint64_t dropped_ = 0;
    std::optional<std::string> ready_token_;
    std::deque<PageEvent> waiting_;
};

} // namespace halvaro::app

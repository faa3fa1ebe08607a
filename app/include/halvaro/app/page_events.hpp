#pragma once

#include <halvaro/core/event_drops.hpp>
#include <halvaro/core/ws_event.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvaro::app {

// One event on its way to the page; the payload is JSON text, handed to the page as an argument. Its size
// is what it counts for against the queue's bounds on text.
using PageEvent = core::EventText;

// An event to hand to the page now, addressed to the page instance named by `page_token`. It counts as not
// yet taken until `PageEventQueue::delivered` is told so with its `generation`.
struct PageDelivery {
    std::string page_token;
    PageEvent event;
    std::uint64_t generation = 0;
};

// What the queue tells when it drops events: whether the page had said it listens, how many events wait for
// it now, and how many it has lost so far (the current page instance's count).
struct PageEventDrops {
    bool page_listens = false;
    std::size_t waiting = 0;
    std::uint64_t dropped = 0;
};

inline constexpr std::size_t mebibyte = std::size_t{1} << 20U;

struct PageEventQueueOptions {
    // How many events may wait for a page that has not said it listens; beyond that the oldest go. A page
    // is ready about a second after its start, in which the agent emits a handful of events; without a
    // bound, a page that never gets there would hold every backend event for the rest of the process.
    std::size_t waiting_limit = 1000;
    // How many events may wait for a page that listens but has not taken them yet: the backend sends faster
    // than the page takes events in, for a while or for good. A burst the page must get whole, such as the
    // window bench's 10,000 events arriving within a fraction of a second, fits five times over. The page
    // takes tens of thousands of small events a second (36,000 to 85,000 measured in a flood, dashboard
    // shown, animations off, on a loaded and a quiet machine), so what it sees is a second or so old at
    // most; small events cost about 100 bytes each here, some 5 MiB in all.
    std::size_t behind_limit = core::EventQueueBounds{}.items;
    // The bound on the text of the waiting events together (names and payloads), for large payloads: two of
    // the largest messages the WebSocket client takes in (16 MiB). The newest event stays whatever its size.
    std::size_t waiting_bytes = core::EventQueueBounds{}.bytes;
    // The window: how many calls into the web process may be out at once, each with at most `batch` events.
    // A call completes once the page has run it. The calls, the page's answers to commands and WebDriver's
    // scripts all wait in the one queue of the web process, so what stands before an answer there is at most
    // one call's worth of the page's work (a millisecond or two at the rate above), and between two calls
    // the page's own work (its timers, input, drawing) gets its turn. Events that come while the call is out
    // wait here and go together in the next one, whose own cost (a function compiled and run in the page, a
    // message each way) is then shared by many: with one event a call the page took some 30,000 a second.
    std::size_t calls = 1;
    std::size_t batch = 64;
    // The same window by text, for large payloads: past it the next delivery waits, unless none is out.
    std::size_t window_bytes = 4 * mebibyte;
    // Drops are told at the first for a page instance, and then at most once in this period while they go
    // on: a flood costs a line every so often, never one per event.
    std::chrono::steady_clock::duration drops_told_every = core::EventQueueBounds{}.drops_told_every;
    std::function<void(const PageEventDrops&)> on_drops;
};

// Decides when events reach the page. A page instance (one document's run of the page script) listens once
// it has said so; until then events wait here, in emission order, up to the waiting limit. Once it listens,
// events go to it in order, in batches, a window of calls at a time: the next ones wait until the page has
// taken earlier ones, up to the behind limit, past which the oldest go. A new document starts a new instance
// and gets only what follows its start: what was sent to the old one carries the old token and the page
// script drops it, and what still waited for an old instance is dropped here. Only what waited before the
// first document is kept, for the first one. Events emitted as kept (`emit_kept`) are the latest news of
// their kind (the connection's state): a page instance after the first gets, once it listens, the latest one
// of each kind emitted before its start, ahead of what followed its start, as the events that set that state
// went to an earlier page.
// Thread: not synchronised; the caller holds a lock when it uses the queue from several threads.
class PageEventQueue {
public:
    using Clock = std::chrono::steady_clock;

    PageEventQueue() = default;
    explicit PageEventQueue(PageEventQueueOptions options);

    // A new page instance has started (a new document, or the window's page lost with its process and about
    // to load anew); nothing goes out until it is ready.
    void page_started();

    // The current document's listeners are in place: from now on `take` hands it, in order, the kept events
    // it is owed (after a reload), then what waited for it.
    void page_ready(std::string page_token);

    // Queues an event (at `now`, for the report of drops). True when a hand-over (`take`) is due and none
    // was asked for since the last one: the page listens and the window has room.
    [[nodiscard]] bool emit(PageEvent event, Clock::time_point now);
    // As `emit`, and keeps the event as the latest of `kind`.
    [[nodiscard]] bool emit_kept(const std::string& kind, PageEvent event, Clock::time_point now);

    // The next batch to hand to the page in one call, in order, when the window has room for a call; empty
    // when there is none. Called again until empty, it hands over as much as the window takes.
    [[nodiscard]] std::vector<PageDelivery> take();

    // A call with `count` deliveries of `bytes` text in all has completed (the page took them, or the call
    // failed): its place in the window is free again. For an earlier page instance it changes nothing.
    void delivered(std::uint64_t generation, std::size_t count, std::size_t bytes);

    // Counts page instances: 0 before the first document, one more for each instance started.
    [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_.size(); }
    // Deliveries handed to the current instance and not yet taken by it, and the calls they went in.
    [[nodiscard]] std::size_t in_flight() const noexcept { return in_flight_; }
    [[nodiscard]] std::size_t calls_in_flight() const noexcept { return calls_in_flight_; }
    // Events dropped for the current instance: because a bound was reached while they waited for it.
    [[nodiscard]] std::uint64_t dropped() const noexcept { return drops_.dropped(); }

private:
    [[nodiscard]] bool window_has_room() const noexcept;
    [[nodiscard]] bool hand_over_due();
    void keep_within_bounds(Clock::time_point now);

    PageEventQueueOptions options_;
    std::uint64_t generation_ = 0;
    // The current instance's drops.
    core::EventDrops drops_{options_.drops_told_every};
    std::optional<std::string> ready_token_;
    std::deque<PageEvent> waiting_;
    std::size_t waiting_bytes_ = 0;
    std::size_t in_flight_ = 0;
    std::size_t in_flight_bytes_ = 0;
    std::size_t calls_in_flight_ = 0;
    bool hand_over_asked_ = false;
    std::map<std::string, PageEvent> kept_;
    // The kept events the current instance gets when it listens (after a reload only).
    std::vector<PageEvent> owed_;
};

// The text of one batch as the page script's delivery hook parses it: a JSON list of [name, payload] pairs
// in order, each payload the event's JSON text as it is.
[[nodiscard]] std::string page_event_batch_json(const std::vector<PageDelivery>& batch);

} // namespace halvaro::app

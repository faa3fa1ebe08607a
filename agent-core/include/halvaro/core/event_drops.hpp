#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

// Events dropped on their way to a consumer that fell behind: the bounds of such a queue and the one rule by
// which its drops are counted and told. Every way that drops events and says so keeps the rule: the agent's
// events, the backend's events as the intake loop tells them, the windowless runner's lines that its output
// did not take, and the window's queue towards the page. Bounds of this type hold the agent's events (the
// defaults, `agent_event_channel`) and the backend's events (their own, `backend_event_bounds`); the
// window's queue towards the page takes the defaults' numbers among its own options
// (`app::PageEventQueueOptions`), and the runner's lost lines wait in no queue.
namespace halvaro::core {

// The bounds of a queue of events towards one consumer that may fall behind for a while or for good (the
// page's bridge, the windowless runner's printer with a standard output nobody reads, the page itself, the
// agent's intake of the backend's events): past them the oldest events go, counted, and the producer goes
// on. The defaults are those of the agent's events.
struct EventQueueBounds {
    // How many events may wait. A real backend sends a handful a second (heartbeat acks, tasks up to the
    // node's capacity); the bridge hands each to the window's own queue at once and the printer writes
    // tens of thousands of lines a second. The window bench's burst of 10,000 events fits five times over,
    // and small events cost some 100 bytes each here, 5 MiB in all.
    std::size_t items = 50'000;
    // The bound on their text together, for large payloads: two of the largest messages the WebSocket
    // client takes in (16 MiB, Beast's limit), whose compact text an event's is.
    std::size_t bytes = std::size_t{32} << 20U;
    // Drops are told at the first and then at most once in this period while they go on: a flood costs a
    // line every so often, never one per event.
    std::chrono::steady_clock::duration drops_told_every = std::chrono::seconds(10);
};

// Counts the events dropped on one way and says when to tell them: at the first drop, and then at most once
// per `told_every` while more are dropped, each time with the count so far.
// Thread: not synchronised; one owner at a time.
class EventDrops {
public:
    using Clock = std::chrono::steady_clock;

    explicit EventDrops(Clock::duration told_every = EventQueueBounds{}.drops_told_every) noexcept
        : told_every_(told_every) {}

    // `count` more events were dropped.
    void add(std::uint64_t count = 1) noexcept { dropped_ += count; }
    // For drops counted elsewhere (by a channel): `total` is the count so far.
    void set_total(std::uint64_t total) noexcept { dropped_ = total; }
    [[nodiscard]] std::uint64_t dropped() const noexcept { return dropped_; }

    // The count so far, if it is to be told at `now`: events were dropped since the last count told, and
    // none was told yet or `told_every` has passed since the last one. Once returned, it counts as told.
    [[nodiscard]] std::optional<std::uint64_t> to_tell(Clock::time_point now = Clock::now()) noexcept;
    // The count so far, if events were dropped since the last count told, whenever that was: for the end of
    // the way, when no later count will be told. Once returned, it counts as told.
    [[nodiscard]] std::optional<std::uint64_t> to_tell_at_end() noexcept;

    // Starts again from nothing dropped and nothing told (a new consumer, such as the page's next instance).
    void reset() noexcept;

private:
    Clock::duration told_every_;
    std::uint64_t dropped_ = 0;
    std::uint64_t told_ = 0;
    std::optional<Clock::time_point> told_at_;
};

} // namespace halvaro::core

#pragma once

#include <halvaro/async/detail/stored.hpp>
#include <halvaro/async/executor.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvaro::async {

// The marker of an operation that did not finish within its limit.
struct TimedOut {
    friend bool operator==(TimedOut, TimedOut) = default;
};

template <class T>
using Deadlined = std::expected<T, TimedOut>;

namespace detail {

// How a raced operation ended: still running (never started), with a value, or with an exception.
template <class T>
struct Captured {
    std::variant<std::monostate, Stored<T>, std::exception_ptr> end;
};

template <class T>
Awaitable<void> capture_into(std::shared_ptr<Captured<T>> slot, Awaitable<T> op) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            slot->end.template emplace<1>();
        } else {
            T value = co_await std::move(op);
            slot->end.template emplace<1>(std::move(value));
        }
    } catch (...) {
        slot->end.template emplace<2>(std::current_exception());
    }
}

// Runs `op` against a timer of `limit` on the caller's executor and returns once both have ended; the loser
// is cancelled. True when the timer expired before `op` ended.
Awaitable<bool> race_against_timer(Awaitable<void> op, std::chrono::steady_clock::duration limit);

} // namespace detail

// Races `op` against a timer. The result is `op`'s value, or `TimedOut` when `limit` passed first; `op` is
// then cancelled and awaited, so when this returns nothing of `op` runs any more. An exception of `op` that
// comes before the limit is rethrown at once (a fast failure is never mistaken for a time-out); an exception
// after the limit (typically `op`'s own `operation_aborted`) counts as the time-out. A value wins even when
// it came together with the time-out, so a completed operation is never thrown away.
//
// Cancelling the caller cancels both; the caller then sees `op`'s `operation_aborted`. `op` must react to
// cancellation: one that ignores it (a blocking call on the pool) makes the time-out come only when it ends.
// Translate `TimedOut` into the caller's own time-out error where the deadline was set.
template <class T>
Awaitable<Deadlined<T>> with_deadline(Awaitable<T> op, std::chrono::steady_clock::duration limit) {
    auto slot = std::make_shared<detail::Captured<T>>();
    Awaitable<void> raced = detail::capture_into(slot, std::move(op));
    const bool timed_out = co_await detail::race_against_timer(std::move(raced), limit);
    if (slot->end.index() == 1) {
        if constexpr (std::is_void_v<T>) {
            co_return Deadlined<T>();
        } else {
            co_return Deadlined<T>(std::move(std::get<1>(slot->end)));
        }
    }
    if (timed_out) {
        co_return Deadlined<T>(std::unexpect, TimedOut{});
    }
    if (slot->end.index() == 2) {
        std::rethrow_exception(std::get<2>(slot->end));
    }
    throw std::logic_error("deadline race ended before its operation started");
}

} // namespace halvaro::async

#pragma once

// Runs coroutines of code that needs no run time: each call on a fresh io_context on the test's thread.

#include <halvaro/async/executor.hpp>
#include <halvaro/testing/kept_value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace halvaro::testing {

namespace detail {

// The untyped halves of the runners below (kept_value.hpp says why).
void run_void(async::Awaitable<void> operation, std::chrono::milliseconds bound);
// True when `operation` ended before a timer of `limit`, false when the timer did.
bool run_void_with_limit(async::Awaitable<void> operation, std::chrono::milliseconds limit);

} // namespace detail

// Runs `operation` to its end and returns its value. Throws (failing the test) when it has not finished
// within `bound` or when work is left on the io_context after it.
template <class T>
T run_async(async::Awaitable<T> operation, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    if constexpr (std::is_void_v<T>) {
        detail::run_void(std::move(operation), bound);
    } else {
        auto kept = std::make_shared<std::optional<T>>();
        detail::run_void(detail::keep_value<T>(std::move(operation), kept), bound);
        return std::move(**kept);
    }
}

// Races `operation` against a timer of `limit`, as a caller with a time limit does: the loser is
// cancelled, and both have finished when this returns. Empty when the timer won.
template <class T>
std::optional<T> run_with_limit(async::Awaitable<T> operation, std::chrono::milliseconds limit) {
    auto kept = std::make_shared<std::optional<T>>();
    if (!detail::run_void_with_limit(detail::keep_value<T>(std::move(operation), kept), limit)) {
        return std::nullopt;
    }
    return std::move(*kept);
}

} // namespace halvaro::testing

#pragma once

// What lets the runners of the test library take a coroutine of any value type through one compiled path:
// the coroutine is awaited inside an `Awaitable<void>` that keeps its value for the caller, so that spawning
// it, its future or promise and its race against a timer are compiled once, in the library. Instantiated for
// each value type in each suite, they took up to a quarter of a suite's compile time under the sanitizers.

#include <halvaro/async/executor.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace halvaro::testing::detail {

// Shared with the coroutine, which may outlive a caller that gave up waiting for it.
template <class T>
using KeptValue = std::shared_ptr<std::optional<T>>;

// Awaits `operation` and keeps its value in `kept`; what it throws goes on to the awaiter.
template <class T>
async::Awaitable<void> keep_value(async::Awaitable<T> operation, KeptValue<T> kept) {
    T value = co_await std::move(operation);
    kept->emplace(std::move(value));
}

} // namespace halvaro::testing::detail

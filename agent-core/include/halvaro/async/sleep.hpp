#pragma once

#include <halvaro/async/executor.hpp>

#include <chrono>

namespace halvaro::async {

// Suspends the calling coroutine for `duration` on a timer of its executor. Throws
// `boost::system::system_error` with `asio::error::operation_aborted` when the coroutine is cancelled,
// also when the timer expired at the same moment: a cancelled coroutine never proceeds past the sleep.
Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

} // namespace halvaro::async

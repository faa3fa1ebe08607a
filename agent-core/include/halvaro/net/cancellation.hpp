#pragma once

#include <halvaro/async/executor.hpp>

namespace halvaro::net {

// How the clients' connection steps end when their task is cancelled (a deadline that the caller set, an
// abort): awaited after each step's completion, before the step's result is acted on. A completion that
// was already queued when the cancellation came still resumes the coroutine once, with a result or with
// the aborted step's error; this ends the coroutine there with `operation_aborted` instead, which the one
// that cancelled it translates (`async::with_deadline` into its time-out, a task's abort into its end), so
// that a cancellation is never reported as an ordinary failure of the step.
async::Awaitable<void> stop_if_aborted();

} // namespace halvaro::net

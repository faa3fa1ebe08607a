#pragma once

// The executor and awaitable vocabulary of the async run time. The run time is Boost.Asio driven by C++20
// coroutines; code above this module spells its types through these names.
//
// GCC 12 traps for every coroutine written on this run time:
// - Keep `co_await` in simple statements (`auto x = co_await f();` or `co_await f();`).
// - Take coroutine parameters by value; lambda coroutines capture nothing by reference (an awaitable starts
//   lazily, after the caller's references may be gone). Spawn a capturing lambda with `spawn(executor, fn)`,
//   which keeps the lambda alive.
// - Never write a lambda with captures, or any braced aggregate, inside a `co_await` expression
//   (`co_await run_blocking(pool, [x] {...})`): GCC 12 destroys such a temporary a second time when the
//   await ends by an exception, which cancellation is. Name it first and pass it with `std::move`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace halvaro::async {

namespace asio = boost::asio;

// Where coroutines, timers and sockets run: the run time's `io_context` (or a strand over it).
using Executor = asio::any_io_executor;

// The pool for blocking work (file saves, `/proc` sampling, child waits that cannot be async).
using BlockingExecutor = asio::thread_pool::executor_type;

template <class T = void>
using Awaitable = asio::awaitable<T, Executor>;

} // namespace halvaro::async

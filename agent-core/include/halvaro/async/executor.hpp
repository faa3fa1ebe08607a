#pragma once

// The executor and awaitable vocabulary of the async run time. The run time is Boost.Asio driven by C++20
// coroutines; code above this module spells its types through these names.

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

#pragma once

#include <halvaro/async/detail/stored.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/async/runtime.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace halvaro::async {

namespace detail {

// What a blocking job produced; shared between the job and its awaiter so that either may go first.
template <class R>
struct BlockingResult {
    std::optional<Stored<R>> value;
    std::exception_ptr error;
};

// Posts `job` to `pool` and waits until it has run. Cancelling the caller stops the wait at once
// (`operation_aborted`); the job still runs to its end.
Awaitable<void> await_blocking(BlockingExecutor pool, std::move_only_function<void()> job);

} // namespace detail

// Runs `fn()` on the blocking pool and returns its result; what `fn` throws is rethrown to the awaiter.
// Cancelling the awaiting coroutine (an aborted task) throws `operation_aborted` at once and discards the
// result; `fn` itself cannot be interrupted and runs to its end.
//
// Lifetime: `fn` is moved to the pool and must not refer to anything that may die before it has run. The
// pool must be joined before the `io_context` of the awaiter is destroyed (the `Runtime` does so).
// Name a capturing lambda before the `co_await` instead of writing it inside (see executor.hpp).
template <std::invocable F>
Awaitable<std::invoke_result_t<F&>> run_blocking(BlockingExecutor pool, F fn) {
    using R = std::invoke_result_t<F&>;
    auto result = std::make_shared<detail::BlockingResult<R>>();
    std::move_only_function<void()> job = [result, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                std::invoke(fn);
                result->value.emplace();
            } else {
                result->value.emplace(std::invoke(fn));
            }
        } catch (...) {
            result->error = std::current_exception();
        }
    };
    co_await detail::await_blocking(pool, std::move(job));
    if (result->error) {
        std::rethrow_exception(result->error);
    }
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*result->value);
    }
}

// The same on the run time's blocking pool.
template <std::invocable F>
Awaitable<std::invoke_result_t<F&>> run_blocking(Runtime& runtime, F fn) {
    return run_blocking(runtime.blocking_executor(), std::move(fn));
}

} // namespace halvaro::async

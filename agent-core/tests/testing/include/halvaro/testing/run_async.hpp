#pragma once

// Runs coroutines of code that needs no run time: each call on a fresh io_context on the test's thread.

#include <halvaro/async/executor.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>

namespace halvaro::testing {

// Runs `operation` to its end and returns its value. Throws (failing the test) when it has not finished
// within `bound` or when work is left on the io_context after it.
template <class T>
T run_async(async::Awaitable<T> operation, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    boost::asio::io_context io;
    std::future<T> done = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
    io.run_for(bound);
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::runtime_error("the operation did not finish in time");
    }
    if (!io.stopped()) {
        throw std::runtime_error("work was left on the io_context");
    }
    return done.get();
}

// Races `operation` against a timer of `limit`, as a caller with a time limit does: the loser is
// cancelled, and both have finished when this returns. Empty when the timer won.
template <class T>
std::optional<T> run_with_limit(async::Awaitable<T> operation, std::chrono::milliseconds limit) {
    auto race = [](async::Awaitable<T> op,
                   std::chrono::milliseconds lim) -> async::Awaitable<std::optional<T>> {
        namespace asio = boost::asio;
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, lim);
        auto [order, escaped, value, timer_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_error;
        if (order[0] != 0) {
            co_return std::nullopt;
        }
        if (escaped) {
            std::rethrow_exception(escaped);
        }
        co_return std::optional<T>(std::move(value));
    };
    return run_async(race(std::move(operation), limit));
}

} // namespace halvaro::testing

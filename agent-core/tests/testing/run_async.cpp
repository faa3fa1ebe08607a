#include <halvaro/testing/kept_value.hpp>
#include <halvaro/testing/run_async.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <future>
#include <stdexcept>

namespace halvaro::testing::detail {
namespace {

namespace asio = boost::asio;

// True when `operation` ended first; what it threw is thrown on.
async::Awaitable<bool> race_timer(async::Awaitable<void> operation, std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto [order, escaped, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(operation), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] != 0) {
        co_return false;
    }
    if (escaped) {
        std::rethrow_exception(escaped);
    }
    co_return true;
}

} // namespace

void run_void(async::Awaitable<void> operation, std::chrono::milliseconds bound) {
    asio::io_context io;
    std::future<void> done = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run_for(bound);
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::runtime_error("the operation did not finish in time");
    }
    if (!io.stopped()) {
        throw std::runtime_error("work was left on the io_context");
    }
    done.get();
}

bool run_void_with_limit(async::Awaitable<void> operation, std::chrono::milliseconds limit) {
    auto first = std::make_shared<std::optional<bool>>();
    run_void(keep_value<bool>(race_timer(std::move(operation), limit), first), std::chrono::seconds(10));
    return **first;
}

} // namespace halvaro::testing::detail

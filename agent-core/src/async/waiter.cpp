// Waiting and timing: the one-shot waiter behind every wait of this module, the sleep, and the deadline race.

#include <halvaro/async/detail/waiter.hpp>
#include <halvaro/async/sleep.hpp>
#include <halvaro/async/with_deadline.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>
#include <utility>

namespace halvaro::async {
namespace detail {

namespace {

// The io_context behind `executor`: the run time's own executor, or a strand over it. Null for anything
// else.
asio::io_context* io_context_of(const Executor& executor) {
    using Plain = asio::io_context::executor_type;
    using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
    if (const auto* plain = executor.target<Plain>()) {
        return &plain->context();
    }
    if (const auto* tracked = executor.target<Tracked>()) {
        return &tracked->context();
    }
    if (const auto* strand = executor.target<asio::strand<Plain>>()) {
        return &strand->get_inner_executor().context();
    }
    if (const auto* strand = executor.target<asio::strand<Executor>>()) {
        return io_context_of(strand->get_inner_executor());
    }
    return nullptr;
}

} // namespace

// A thread-safe channel of capacity one carries the wake-up: a wake before the wait is kept in its buffer,
// a second wake finds the buffer full and is dropped, and the channel's pending receive is an Asio
// operation with per-operation cancellation, owned by the execution context.
struct Waiter::Impl {
    explicit Impl(const Executor& executor)
        : channel(executor, 1)
        , context(io_context_of(executor)) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    asio::io_context* context; // null when the executor is not an io_context's
};

Waiter::Waiter(const Executor& executor)
    : impl_(std::make_unique<Impl>(executor)) {}

Waiter::~Waiter() = default;

void Waiter::wake() noexcept {
    // A stopped context resumes nothing any more; its destructor is unwinding the suspended frames, and a
    // frame that drops the last sender of a channel wakes that channel's waiter. Boost 1.81 abandons a
    // channel's pending operations at shutdown but leaves the channel saying that one waits, so a send
    // then dereferences the operation that is gone. Skipping the wake is exact: nobody would run it.
    if (impl_->context != nullptr && impl_->context->stopped()) {
        return;
    }
    static_cast<void>(impl_->channel.try_send(boost::system::error_code()));
}

Awaitable<void> Waiter::wait() {
    const auto received = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received)) {
        // The channel reports its own "cancelled" code; callers see the one every cancelled Asio operation
        // reports.
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_await throw_if_cancelled();
}

Awaitable<void> throw_if_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

bool is_operation_aborted(const std::exception_ptr& error) noexcept {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

Awaitable<bool> race_against_timer(Awaitable<void> op, std::chrono::steady_clock::duration limit) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(op), asio::deferred), timer.async_wait(asio::deferred));
    const auto ended = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const auto& order = std::get<0>(ended);
    const std::exception_ptr& escaped = std::get<1>(ended);
    const boost::system::error_code& timer_error = std::get<2>(ended);
    if (escaped) {
        std::rethrow_exception(escaped);
    }
    co_return order[0] == 1 && !timer_error;
}

} // namespace detail

Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
    co_await detail::throw_if_cancelled();
}

} // namespace halvaro::async

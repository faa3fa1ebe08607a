#pragma once

#include <halvaro/async/detail/waiter.hpp>
#include <halvaro/async/executor.hpp>

#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace halvaro::async {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial)
        : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0; // bumped by every send
    std::size_t receivers = 1;
    std::vector<Waiter*> waiters;

    void unregister(Waiter& waiter) noexcept {
        const std::lock_guard lock(mutex);
        std::erase(waiters, &waiter);
    }
};

// What one receiver has seen; shared with its pending `changed` so that the wait may outlive the receiver.
struct WatchSeen {
    std::uint64_t version = 0;
};

} // namespace detail

// Makes a watch: one sender publishes a value, any number of receivers learn of each change (the agent's
// shutdown signal is a `watch<bool>(false)`). A receiver that misses several changes sees only the latest
// value. A sender that is gone is no change: receivers keep waiting, and only cancellation ends the wait.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// The publishing end, movable and not copyable.
// Thread safety: `send` may be called from any thread.
template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&&) noexcept = default;
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() = default;

    // Publishes `value` and wakes every waiting receiver; never waits. False, with the value left as it was,
    // when no receiver is left.
    [[nodiscard]] bool send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) {
            return false;
        }
        state_->value = std::move(value);
        ++state_->version;
        for (detail::Waiter* waiter : state_->waiters) {
            waiter->wake();
        }
        state_->waiters.clear();
        return true;
    }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)) {}

    std::shared_ptr<detail::WatchState<T>> state_;
};

// A receiving end. A copy is a receiver of its own that starts out having seen what the original has seen.
// Thread safety: a receiver is used by one coroutine at a time; different receivers of one watch may be
// used on different threads.
template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other)
        : state_(other.state_)
        , seen_(std::make_shared<detail::WatchSeen>()) {
        std::lock_guard lock(state_->mutex);
        seen_->version = other.seen_->version;
        ++state_->receivers;
    }
    WatchReceiver(WatchReceiver&& other) noexcept = default;
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) {
            WatchReceiver copy(other);
            swap(copy);
        }
        return *this;
    }
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        WatchReceiver moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~WatchReceiver() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }
    }

    // The latest value; does not count as having seen it.
    [[nodiscard]] T value() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // Waits until a value newer than the last one this receiver has seen is sent, marks it seen and returns
    // it; completes at once when one already was. Cancellation throws `boost::system::system_error` with
    // `asio::error::operation_aborted` and marks nothing seen. The awaitable may outlive the receiver
    // object.
    [[nodiscard]] Awaitable<T> changed() { return changed_from(state_, seen_); }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T initial);
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state))
        , seen_(std::make_shared<detail::WatchSeen>()) {}

    void swap(WatchReceiver& other) noexcept {
        state_.swap(other.state_);
        seen_.swap(other.seen_);
    }

    // Takes the newer value, or registers `waiter` (when given) under the same lock.
    static std::optional<T> take_or_register(detail::WatchState<T>& state, detail::WatchSeen& seen,
                                             detail::Waiter* waiter) {
        std::lock_guard lock(state.mutex);
        if (state.version != seen.version) {
            seen.version = state.version;
            return state.value;
        }
        if (waiter != nullptr) {
            state.waiters.push_back(waiter);
        }
        return std::nullopt;
    }

    static Awaitable<T> changed_from(std::shared_ptr<detail::WatchState<T>> state,
                                     std::shared_ptr<detail::WatchSeen> seen) {
        for (;;) {
            std::optional<T> newer = take_or_register(*state, *seen, nullptr);
            if (newer) {
                co_return std::move(*newer);
            }
            const auto executor = co_await asio::this_coro::executor;
            detail::Waiter waiter(executor);
            newer = take_or_register(*state, *seen, &waiter);
            if (newer) {
                co_return std::move(*newer);
            }
            const detail::Registration registration(*state, waiter);
            co_await waiter.wait();
        }
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::shared_ptr<detail::WatchSeen> seen_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

} // namespace halvaro::async

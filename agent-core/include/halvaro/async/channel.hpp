#pragma once

#include <halvaro/async/detail/waiter.hpp>
#include <halvaro/async/executor.hpp>

#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace halvaro::async {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    Waiter* waiter = nullptr; // the receive in progress, if any

    void wake_receiver() {
        if (waiter != nullptr) {
            waiter->wake();
            waiter = nullptr;
        }
    }
    void unregister(Waiter& receive) noexcept {
        const std::lock_guard lock(mutex);
        if (waiter == &receive) {
            waiter = nullptr;
        }
    }
};

} // namespace detail

// Makes an unbounded channel: many senders, one receiver. Items arrive in the order they were sent (per
// sender; sends from several threads interleave in the order they took the channel's lock).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

// The sending end. Copies share the channel; the channel closes when the last sender is gone. A moved-from
// sender may only be destroyed or assigned to.
// Thread safety: any thread may send, copy or drop senders at any time.
template <class T>
class Sender {
public:
    Sender(const Sender& other)
        : state_(other.state_) {
        add();
    }
    Sender(Sender&& other) noexcept
        : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            swap(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        Sender moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value` and returns at once: a send never waits. False (and `value` dropped) when the receiver
    // is gone.
    [[nodiscard]] bool send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) {
            return false;
        }
        state_->queue.push_back(std::move(value));
        state_->wake_receiver();
        return true;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state)) {}

    void swap(Sender& other) noexcept { state_.swap(other.state_); }
    void add() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    void release() noexcept {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->wake_receiver();
            }
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end, movable and not copyable. Dropping it makes every later send fail and drops the
// items still queued.
// Thread safety: one `receive` at a time; the receiver may be moved or dropped on any thread while no
// receive is in progress.
template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        Receiver moved(std::move(other));
        state_.swap(moved.state_);
        return *this;
    }
    ~Receiver() {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue); // destroyed after the lock is released
    }

    // The next item, or nullopt once every sender is gone and the queue is drained.
    //
    // Cancellation (per operation or through the awaiting coroutine's cancellation slot, e.g. when its task
    // is aborted): throws `boost::system::system_error` with `asio::error::operation_aborted` and takes no
    // item, so the next receive gets it. The returned awaitable shares the channel and may outlive the
    // receiver object.
    [[nodiscard]] Awaitable<std::optional<T>> receive() { return receive_from(state_); }

    // The next item if one is queued; never waits. Nothing both when the queue is empty and when the
    // channel is closed: `receive` tells the two apart. Not while a `receive` is in progress.
    [[nodiscard]] std::optional<T> try_receive() {
        std::optional<T> item;
        (void)take_or_register(*state_, item, nullptr);
        return item;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state)) {}

    // Outcome of one look at the queue while holding the lock.
    enum class Look { item, closed, waiting };

    static Look take_or_register(detail::ChannelState<T>& state, std::optional<T>& item,
                                 detail::Waiter* waiter) {
        std::lock_guard lock(state.mutex);
        if (!state.queue.empty()) {
            item.emplace(std::move(state.queue.front()));
            state.queue.pop_front();
            return Look::item;
        }
        if (state.senders == 0) {
            return Look::closed;
        }
        if (waiter != nullptr) {
            if (state.waiter != nullptr) {
                throw std::logic_error("channel receive started while another one is in progress");
            }
            state.waiter = waiter;
        }
        return Look::waiting;
    }

    static Awaitable<std::optional<T>> receive_from(std::shared_ptr<detail::ChannelState<T>> state) {
        for (;;) {
            std::optional<T> item;
            // The fast path needs no waiter; the slow path registers it under the same lock that found
            // the queue empty, so a send in between cannot be missed.
            if (take_or_register(*state, item, nullptr) != Look::waiting) {
                co_return std::move(item);
            }
            const auto executor = co_await asio::this_coro::executor;
            detail::Waiter waiter(executor);
            if (take_or_register(*state, item, &waiter) != Look::waiting) {
                co_return std::move(item);
            }
            const detail::Registration registration(*state, waiter);
            co_await waiter.wait();
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace halvaro::async

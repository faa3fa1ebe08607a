#pragma once

#include <halvaro/async/detail/waiter.hpp>
#include <halvaro/async/executor.hpp>

#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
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

// What a bounded channel does with an item that would take it past one of its bounds.
enum class WhenFull {
    // The send fails (`SendOutcome::full`); what is queued stays. For a producer that must know, such as a
    // writer whose peer stopped reading.
    refuse,
    // The oldest queued items go, each counted in `Receiver::dropped`, until the new one fits. For news whose
    // latest matters most, such as events for a consumer that may fall behind.
    drop_oldest,
};

inline constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// The bounds of a channel: how many items may wait, and how many bytes they may count for together. An item
// alone in the queue is never refused nor dropped for its size: the bound is on what piles up behind a
// consumer, and the producer already held that one item.
template <class T>
struct ChannelBounds {
    std::size_t items = unlimited;
    std::size_t bytes = unlimited;
    // What one item counts for against `bytes`; null: nothing. Called once per item, under the channel's
    // lock, so it must be cheap and must not touch the channel.
    std::size_t (*size_of)(const T&) = nullptr;
    WhenFull when_full = WhenFull::refuse;
};

// How one send ended.
enum class SendOutcome {
    queued,
    // Refused: the channel was full (`WhenFull::refuse`). The item was dropped.
    full,
    // The receiver is gone. The item was dropped.
    closed,
};

namespace detail {

template <class T>
struct ChannelState {
    struct Entry {
        T value;
        std::size_t size;
    };

    explicit ChannelState(ChannelBounds<T> bounds_in)
        : bounds(bounds_in) {}

    const ChannelBounds<T> bounds;
    std::mutex mutex;
    std::deque<Entry> queue;
    std::size_t bytes = 0; // what the queued items count for together
    std::uint64_t dropped = 0;
    std::size_t senders = 1;
    bool receiver_alive = true;
    Waiter* waiter = nullptr; // the receive in progress, if any

    [[nodiscard]] bool fits(std::size_t size) const noexcept {
        return queue.empty() ||
               (queue.size() < bounds.items && bytes <= bounds.bytes && size <= bounds.bytes - bytes);
    }
    // Under the lock. Makes room for an item of `size` by the channel's policy; the items dropped go into
    // `dropped_items`, to be destroyed once the lock is released. False: refused.
    bool make_room(std::size_t size, std::deque<Entry>& dropped_items) {
        if (bounds.when_full == WhenFull::refuse) {
            return fits(size);
        }
        while (!fits(size)) {
            bytes -= queue.front().size;
            dropped_items.push_back(std::move(queue.front()));
            queue.pop_front();
            ++dropped;
        }
        return true;
    }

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

// Makes a channel as `channel` does, whose queue stays within `bounds`.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(ChannelBounds<T> bounds);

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
    // is gone or a bounded channel refused it as full.
    [[nodiscard]] bool send(T value) const { return offer(std::move(value)) == SendOutcome::queued; }

    // As `send`, telling a refusal apart from a closed channel.
    [[nodiscard]] SendOutcome offer(T value) const {
        detail::ChannelState<T>& state = *state_;
        const std::size_t size = state.bounds.size_of != nullptr ? state.bounds.size_of(value) : 0;
        std::deque<typename detail::ChannelState<T>::Entry> dropped; // destroyed after the lock is released
        const std::lock_guard lock(state.mutex);
        if (!state.receiver_alive) {
            return SendOutcome::closed;
        }
        if (!state.make_room(size, dropped)) {
            return SendOutcome::full;
        }
        state.queue.push_back({std::move(value), size});
        state.bytes += size;
        state.wake_receiver();
        return SendOutcome::queued;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(ChannelBounds<T>);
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
        std::deque<typename detail::ChannelState<T>::Entry> dropped;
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

    // How many items a channel that drops the oldest has dropped so far.
    [[nodiscard]] std::uint64_t dropped() const {
        const std::lock_guard lock(state_->mutex);
        return state_->dropped;
    }

    // Whether every sender is gone, so that nothing is queued or dropped any more; what is queued may still
    // be taken. May be called while a `receive` is in progress, from any thread.
    [[nodiscard]] bool closed() const {
        const std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(ChannelBounds<T>);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state)) {}

    // Outcome of one look at the queue while holding the lock.
    enum class Look { item, closed, waiting };

    static Look take_or_register(detail::ChannelState<T>& state, std::optional<T>& item,
                                 detail::Waiter* waiter) {
        std::lock_guard lock(state.mutex);
        if (!state.queue.empty()) {
            item.emplace(std::move(state.queue.front().value));
            state.bytes -= state.queue.front().size;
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
std::pair<Sender<T>, Receiver<T>> bounded_channel(ChannelBounds<T> bounds) {
    auto state = std::make_shared<detail::ChannelState<T>>(bounds);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    return bounded_channel<T>({});
}

} // namespace halvaro::async

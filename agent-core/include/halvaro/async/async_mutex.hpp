#pragma once

#include <halvaro/async/executor.hpp>

#include <concepts>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halvaro::async {

namespace detail {

// A first-in, first-out lock that hands itself over: unlocking gives the lock straight to the oldest
// waiter, so no newcomer can overtake the queue.
class LockCore {
public:
    // One waiting acquirer; `wake` runs under the core's lock after `granted` was set.
    struct Node {
        bool granted = false;
        virtual void wake() noexcept = 0;

    protected:
        Node() = default;
        ~Node() = default;
        Node(const Node&) = default;
        Node& operator=(const Node&) = default;
    };

    [[nodiscard]] bool try_lock();
    void lock_blocking();
    void unlock() noexcept;

    // Acquires the lock for a coroutine; `core` stays alive for the whole wait.
    static Awaitable<void> lock(std::shared_ptr<LockCore> core);

private:
    friend class LockWait;
    bool enqueue_or_take(Node& node);
    void leave(Node& node) noexcept;
    void hand_over() noexcept; // with mutex_ held

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<Node*> queue_;
};

template <class T>
struct MutexState {
    template <class... Args>
    explicit MutexState(Args&&... args)
        : value(std::forward<Args>(args)...) {}

    LockCore core;
    T value;
};

} // namespace detail

template <class T>
class AsyncMutex;

// Holds an `AsyncMutex` and gives access to the value it guards; releases the lock when destroyed or on
// `unlock`. Movable; may be released on any thread. Keeps the guarded value alive even if the mutex object
// is destroyed first.
template <class T>
class AsyncMutexGuard {
public:
    AsyncMutexGuard(AsyncMutexGuard&& other) noexcept = default;
    AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept {
        AsyncMutexGuard moved(std::move(other));
        state_.swap(moved.state_);
        return *this;
    }
    AsyncMutexGuard(const AsyncMutexGuard&) = delete;
    AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
    ~AsyncMutexGuard() { unlock(); }

    // Releases the lock early; the guard is then empty.
    void unlock() noexcept {
        if (state_) {
            std::exchange(state_, nullptr)->core.unlock();
        }
    }
    [[nodiscard]] bool owns_lock() const noexcept { return state_ != nullptr; }

    T& operator*() const noexcept { return state_->value; }
    T* operator->() const noexcept { return &state_->value; }

private:
    friend class AsyncMutex<T>;
    explicit AsyncMutexGuard(std::shared_ptr<detail::MutexState<T>> state)
        : state_(std::move(state)) {}

    std::shared_ptr<detail::MutexState<T>> state_;
};

// An async lock around a value of type `T`: the value is reachable only through a guard. Acquirers get the
// lock in the order they asked for it, coroutines and blocked threads alike.
// Thread safety: every member may be called from any thread.
template <class T>
class AsyncMutex {
public:
    AsyncMutex() requires std::default_initializable<T> : state_(std::make_shared<detail::MutexState<T>>()) {}
    explicit AsyncMutex(T value)
        : state_(std::make_shared<detail::MutexState<T>>(std::move(value))) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. Cancellation (per operation or of the awaiting coroutine) throws
    // `boost::system::system_error` with `asio::error::operation_aborted`; the cancelled acquirer then
    // holds nothing and leaves the queue, and a lock that was handed to it at the same moment goes on to
    // the next in line. The awaitable may outlive the mutex object.
    [[nodiscard]] Awaitable<AsyncMutexGuard<T>> lock() { return lock_state(state_); }

    // The lock if it is free and nobody is waiting for it.
    [[nodiscard]] std::optional<AsyncMutexGuard<T>> try_lock() {
        if (!state_->core.try_lock()) {
            return std::nullopt;
        }
        return AsyncMutexGuard<T>(state_);
    }

    // Blocks the calling thread until the lock is acquired, in turn with the coroutines. For threads outside
    // the run time only: on a worker it would stall every coroutine scheduled there.
    [[nodiscard]] AsyncMutexGuard<T> lock_blocking() {
        state_->core.lock_blocking();
        return AsyncMutexGuard<T>(state_);
    }

private:
    static Awaitable<AsyncMutexGuard<T>> lock_state(std::shared_ptr<detail::MutexState<T>> state) {
        co_await detail::LockCore::lock(std::shared_ptr<detail::LockCore>(state, &state->core));
        co_return AsyncMutexGuard<T>(std::move(state));
    }

    std::shared_ptr<detail::MutexState<T>> state_;
};

} // namespace halvaro::async

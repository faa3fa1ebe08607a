#pragma once

#include <halvaro/async/executor.hpp>

#include <memory>

namespace halvaro::async::detail {

// A one-shot wake-up for one waiting coroutine: the building block of the channel, the watch, the mutex and
// the task join. The owner of a wait list registers a `Waiter` under its own lock after checking its
// condition, and whoever changes the condition wakes the registered waiters under that same lock, so no
// wake-up is lost between the check and the wait.
//
// The pending wait is an Asio operation of the waiter's executor: it keeps that `io_context` busy (so a
// drained run time notices a forgotten wait) and is destroyed with its coroutine when the context shuts down.
//
// Thread safety: `wake` may be called from any thread, any number of times, before or during `wait`; it never
// runs the waiting coroutine inline (the resumption is posted). `wait` is awaited by one coroutine at a time.
// Lifetime: the waiter must outlive its `wait` and any `wake` call, and be destroyed before its executor's
// execution context. A wake while that context is stopped is dropped: a stopped run time resumes nothing,
// and its destructor unwinds the frames that still wait (no context here is restarted after a stop).
class Waiter {
public:
    explicit Waiter(const Executor& executor);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    void wake() noexcept;

    // Completes once `wake` has been called. Throws `boost::system::system_error` with
    // `asio::error::operation_aborted` when the awaiting coroutine is cancelled, also when the wake-up raced
    // with the cancellation: a cancelled coroutine never proceeds past a wait.
    Awaitable<void> wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Takes a registered waiter off its owner's wait list on every way out of the wait, the destruction of a
// suspended frame included. `owner.unregister(waiter)` takes the owner's lock and leaves the list as it is
// when a wake-up has taken the waiter off already.
template <class Owner>
requires requires(Owner& owner, Waiter& waiter) {
    { owner.unregister(waiter) }
    noexcept;
}
class Registration {
public:
    Registration(Owner& owner, Waiter& waiter) noexcept
        : owner_(owner)
        , waiter_(waiter) {}
    ~Registration() { owner_.unregister(waiter_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration(Registration&&) = delete;
    Registration& operator=(Registration&&) = delete;

private:
    Owner& owner_;
    Waiter& waiter_;
};

// Throws `operation_aborted` when the calling coroutine's cancellation state says it was cancelled. Used
// right after a resumption, so that a cancellation that lost the race against a completion still stops the
// caller.
Awaitable<void> throw_if_cancelled();

// Whether `error` is the `system_error` that a cancelled operation throws.
[[nodiscard]] bool is_operation_aborted(const std::exception_ptr& error) noexcept;

} // namespace halvaro::async::detail

#pragma once

#include <halvaro/async/detail/stored.hpp>
#include <halvaro/async/detail/waiter.hpp>
#include <halvaro/async/executor.hpp>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvaro::async {

// What becomes of an exception that escapes a task nobody observes (its handle was dropped or detached
// without joining): it is handed to a process-wide hook, which by default writes one line to stderr. A
// failure never vanishes silently and never ends the process.
using UnobservedExceptionHook = std::function<void(std::exception_ptr)>;

// Installs `hook` (an empty one restores the default) and returns the one it replaces. The hook runs on
// whichever thread saw the failure go unobserved; it must be thread-safe and should not throw (what it
// throws is dropped).
UnobservedExceptionHook set_unobserved_exception_hook(UnobservedExceptionHook hook);

// Hands `error` to the hook. Thread-safe.
void report_unobserved_exception(std::exception_ptr error) noexcept;

namespace detail {
[[noreturn]] void throw_aborted();
} // namespace detail

// The marker of a task that ended because it was aborted.
struct Aborted {
    friend bool operator==(Aborted, Aborted) = default;
};

// How a task ended: with its value, aborted, or with the exception that escaped it.
template <class T>
class TaskOutcome {
public:
    using Value = detail::Stored<T>;

    explicit TaskOutcome(Value value)
        : end_(std::in_place_index<0>, std::move(value)) {}
    explicit TaskOutcome(Aborted)
        : end_(std::in_place_index<1>) {}
    explicit TaskOutcome(std::exception_ptr error)
        : end_(std::in_place_index<2>, std::move(error)) {}

    [[nodiscard]] bool has_value() const noexcept { return end_.index() == 0; }
    [[nodiscard]] bool aborted() const noexcept { return end_.index() == 1; }
    // The exception that escaped the task, or null.
    [[nodiscard]] std::exception_ptr exception() const noexcept {
        const auto* escaped = std::get_if<2>(&end_);
        return escaped != nullptr ? *escaped : nullptr;
    }

    // The task's value. Rethrows the task's exception; throws `boost::system::system_error` with
    // `asio::error::operation_aborted` when it was aborted.
    std::add_lvalue_reference_t<T> value() & {
        check();
        if constexpr (!std::is_void_v<T>) {
            return std::get<0>(end_);
        }
    }
    T value() && {
        check();
        if constexpr (!std::is_void_v<T>) {
            return std::move(std::get<0>(end_));
        }
    }

private:
    void check() const {
        if (end_.index() == 1) {
            detail::throw_aborted();
        }
        if (end_.index() == 2) {
            std::rethrow_exception(std::get<2>(end_));
        }
    }

    std::variant<Value, Aborted, std::exception_ptr> end_;
};

namespace detail {

// The part of a task's shared state that does not depend on its value type.
// Thread safety: every member locks; `finish` and `emit_abort` run on the task's strand.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
public:
    explicit TaskCore(Executor strand)
        : strand_(std::move(strand)) {}

    // The task's strand while its coroutine exists; nothing afterwards.
    [[nodiscard]] std::optional<Executor> strand() const;
    // Drops the strand when the coroutine's frame goes (at its end, or when the run time destroys it), so
    // that a handle may outlive the run time.
    void release_strand() noexcept;
    void attach_signal(const std::shared_ptr<asio::cancellation_signal>& signal);

    void abort();
    [[nodiscard]] bool finished() const;
    void set_exception(std::exception_ptr error);
    // The coroutine has ended; `escaped` is what left the task's own boundary, normally nothing.
    void finish(std::exception_ptr escaped) noexcept;
    // The handle is gone without taking the outcome: a failure is reported once the task has ended.
    void release_observer() noexcept;

    // Takes the outcome when the task has ended, else registers `joiner` (when given) to be woken then.
    [[nodiscard]] bool take_or_register(Waiter* joiner);
    void unregister(Waiter& joiner) noexcept;
    // After `take_or_register` succeeded.
    [[nodiscard]] bool was_aborted() const noexcept { return aborted_; }
    [[nodiscard]] std::exception_ptr exception() const noexcept { return exception_; }

private:
    void emit_abort(asio::cancellation_signal& signal);

    mutable std::mutex mutex_;
    std::optional<Executor> strand_;
    // Owned by the coroutine's completion handler, which dies with the coroutine (at its end, or when the
    // run time destroys it), and with it the executor that Asio keeps in the signal's slot.
    std::weak_ptr<asio::cancellation_signal> signal_;
    bool abort_requested_ = false;
    bool finished_ = false;
    bool aborted_ = false;
    bool observer_alive_ = true;
    bool taken_ = false;
    std::exception_ptr exception_;
    Waiter* joiner_ = nullptr;
};

template <class T>
struct TaskState : TaskCore {
    using TaskCore::TaskCore;
    std::optional<Stored<T>> value; // written on the strand before `finish`, read after `take_or_register`
};

// A strand over `executor`: a task's coroutine, its abort and its end are serialised on it.
[[nodiscard]] Executor make_task_strand(const Executor& executor);

// Starts `body` (which owns `state`) on `state`'s strand, bound to a cancellation signal for `abort`.
void launch(std::shared_ptr<TaskCore> state, Awaitable<void> body);

// The task's boundary: nothing escapes it; the outcome goes to `state`.
template <class T>
Awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, Awaitable<T> body) {
    struct StrandRelease {
        explicit StrandRelease(TaskCore& core_in)
            : core(core_in) {}
        StrandRelease(const StrandRelease&) = delete;
        StrandRelease& operator=(const StrandRelease&) = delete;
        ~StrandRelease() { core.release_strand(); }
        TaskCore& core;
    };
    const StrandRelease release(*state);
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            state->value.emplace();
        } else {
            T value = co_await std::move(body);
            state->value.emplace(std::move(value));
        }
    } catch (...) {
        state->set_exception(std::current_exception());
    }
}

// Keeps `make_body` in the task's frame for the whole run, so that a lambda's captures outlive the coroutine
// it makes.
template <class T, class F>
Awaitable<void> run_task_made_by(std::shared_ptr<TaskState<T>> state, F make_body) {
    Awaitable<T> body = std::invoke(make_body);
    co_await run_task<T>(std::move(state), std::move(body));
}

template <class A>
struct AwaitableValue;
template <class T>
struct AwaitableValue<Awaitable<T>> {
    using type = T;
};

// The value type of the task that a body maker makes.
template <class F>
using MadeValue = typename AwaitableValue<std::invoke_result_t<F&>>::type;

} // namespace detail

template <class T>
class TaskHandle;

// Stops one task without owning it: for a holder that may end a task early while another owner (a
// `TaskGroup`) keeps it. Copyable; outlives the task harmlessly.
// Thread safety: `abort` may be called from any thread.
class AbortHandle {
public:
    AbortHandle() = default;

    // As `TaskHandle::abort`; a no-op once the task has gone, and on an empty handle.
    void abort() const {
        if (const auto core = core_.lock()) {
            core->abort();
        }
    }

private:
    template <class T>
    friend class TaskHandle;
    explicit AbortHandle(std::weak_ptr<detail::TaskCore> core)
        : core_(std::move(core)) {}

    std::weak_ptr<detail::TaskCore> core_;
};

template <class T>
TaskHandle<T> spawn(const Executor& executor, Awaitable<T> body);

template <std::invocable F>
TaskHandle<detail::MadeValue<F>> spawn(const Executor& executor, F make_body);

// The owner's handle to a spawned task: abort it, await its end, learn how it ended. Movable, not copyable.
// Dropping (or detaching) the handle leaves the task running; an exception it then ends with goes to the
// unobserved-exception hook. Assigning over a handle detaches the task it held.
// Thread safety: `abort` and `finished` may be called from any thread; one thread at a time otherwise.
template <class T = void>
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&& other) noexcept = default;
    TaskHandle& operator=(TaskHandle&& other) noexcept {
        TaskHandle moved(std::move(other));
        state_.swap(moved.state_);
        return *this;
    }
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle() { detach(); }

    // Whether the handle holds a task (not moved from, joined or detached).
    [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }

    // Asks the task to stop: it is cancelled (terminal) at the suspension point where it waits, or at its
    // next one if it is running. It then ends as `aborted` unless it catches the cancellation and returns
    // a value. The waits of this module never let an aborted task proceed past them; an Asio operation
    // whose completion was already queued when the abort came resumes once, and the task's next `co_await`
    // throws. No-op on an empty handle or an ended task; idempotent.
    void abort() const {
        if (state_) {
            state_->abort();
        }
    }

    // A handle that can abort the task but does not own it. Empty on an empty handle.
    [[nodiscard]] AbortHandle abort_handle() const { return AbortHandle(state_); }

    // Whether the task has ended. False on an empty handle.
    [[nodiscard]] bool finished() const { return state_ && state_->finished(); }

    // Gives up the handle; the task runs on.
    void detach() noexcept {
        if (state_) {
            std::exchange(state_, nullptr)->release_observer();
        }
    }

    // Awaits the task's end and returns how it ended. Takes the task out of the handle at once (the handle
    // is empty afterwards). Cancelling the awaiting coroutine throws `operation_aborted` and leaves the task
    // detached. Throws `std::logic_error` on an empty handle.
    [[nodiscard]] Awaitable<TaskOutcome<T>> join() {
        if (!state_) {
            throw std::logic_error("join on an empty task handle");
        }
        return join_state(std::exchange(state_, nullptr));
    }

private:
    template <class U>
    friend TaskHandle<U> spawn(const Executor& executor, Awaitable<U> body);
    template <std::invocable F>
    friend TaskHandle<detail::MadeValue<F>> spawn(const Executor& executor, F make_body);

    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state)
        : state_(std::move(state)) {}

    // Leaves the task unobserved on every way out of a join that did not take its outcome.
    struct Observer {
        explicit Observer(detail::TaskState<T>& state_in)
            : state(state_in) {}
        Observer(const Observer&) = delete;
        Observer& operator=(const Observer&) = delete;
        ~Observer() {
            if (!took) {
                state.release_observer();
            }
        }
        detail::TaskState<T>& state;
        bool took = false;
    };

    static TaskOutcome<T> take(detail::TaskState<T>& state) {
        if (state.was_aborted()) {
            return TaskOutcome<T>(Aborted{});
        }
        if (state.exception()) {
            return TaskOutcome<T>(state.exception());
        }
        return TaskOutcome<T>(std::move(*state.value));
    }

    static Awaitable<TaskOutcome<T>> join_state(std::shared_ptr<detail::TaskState<T>> state) {
        Observer observer(*state);
        for (;;) {
            if (state->take_or_register(nullptr)) {
                observer.took = true;
                co_return take(*state);
            }
            const auto executor = co_await asio::this_coro::executor;
            detail::Waiter waiter(executor);
            if (state->take_or_register(&waiter)) {
                observer.took = true;
                co_return take(*state);
            }
            const detail::Registration registration(*state, waiter);
            co_await waiter.wait();
        }
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

// Spawns `body` as a task on a strand of its own over `executor`, with a cancellation signal bound for
// `abort`. Called from a worker, it may run the task inline up to its first wait: hold no lock it takes.
template <class T>
TaskHandle<T> spawn(const Executor& executor, Awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>(detail::make_task_strand(executor));
    detail::launch(state, detail::run_task<T>(state, std::move(body)));
    return TaskHandle<T>(std::move(state));
}

// Spawns the coroutine that `make_body()` returns, keeping `make_body` (a lambda and its captures) alive
// until the task ends. Use this form for lambda coroutines: their captures live in the lambda, not in the
// coroutine frame.
template <std::invocable F>
TaskHandle<detail::MadeValue<F>> spawn(const Executor& executor, F make_body) {
    using T = detail::MadeValue<F>;
    auto state = std::make_shared<detail::TaskState<T>>(detail::make_task_strand(executor));
    detail::launch(state, detail::run_task_made_by<T, F>(state, std::move(make_body)));
    return TaskHandle<T>(std::move(state));
}

} // namespace halvaro::async

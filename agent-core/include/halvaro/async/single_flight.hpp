#pragma once

#include <halvaro/async/detail/waiter.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/async/task.hpp>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace halvaro::async {

namespace detail {

// One run of a single flight: how it ended, once it has, and the calls waiting to learn it.
template <class T>
struct FlightRun {
    std::mutex mutex;
    std::optional<std::variant<T, std::exception_ptr>> outcome;
    std::vector<Waiter*> waiters;

    void unregister(Waiter& waiter) noexcept {
        const std::lock_guard lock(mutex);
        std::erase(waiters, &waiter);
    }
};

template <class T>
struct SingleFlightState {
    std::mutex mutex;
    std::condition_variable joined;
    // The run under way, if any, with the task that runs it and the calls that wait for it.
    std::shared_ptr<FlightRun<T>> current;
    TaskHandle<void> task;
    std::size_t waiting = 0;
    // The flight is gone: a run whose handle comes after that is aborted at once.
    bool abandoned = false;
};

} // namespace detail

// At most one run of an operation at a time: a call made while a run is under way waits for that run and
// gets its result (or its exception) instead of starting another. A call made after it has ended starts a
// new one; nothing is kept between runs.
//
// The run is a task of the flight's own, not part of the call that started it: cancelling a waiting call
// (the first one included) ends only that call's wait, and the run goes on for the others. Destroying the
// flight aborts a run under way; its waiters then get `operation_aborted`.
//
// Thread safety: every member may be called from any thread. Lifetime: the flight may be destroyed while
// calls still wait; the run must not outlive the run time its executor belongs to.
template <class T>
class SingleFlight {
    static_assert(std::is_copy_constructible_v<T>, "every waiter gets a copy of the result");

public:
    SingleFlight() = default;
    SingleFlight(const SingleFlight&) = delete;
    SingleFlight& operator=(const SingleFlight&) = delete;
    ~SingleFlight() {
        AbortHandle run;
        {
            const std::lock_guard lock(state_->mutex);
            state_->abandoned = true;
            run = state_->task.abort_handle();
        }
        run.abort();
    }

    // Joins the run under way, or starts `make_run()` as a new one on `executor`, and returns its result.
    // `make_run` is kept alive until its coroutine has ended, so a lambda's captures outlive the run; it
    // must not refer to anything of the caller's. What the run throws is rethrown to every waiter.
    // Cancelling the awaiting coroutine throws `operation_aborted` and leaves the run to the others.
    template <std::invocable F>
    requires std::same_as<std::invoke_result_t<F&>, Awaitable<T>>
    [[nodiscard]] Awaitable<T> run(Executor executor, F make_run) {
        return join(state_, std::move(executor), std::move(make_run));
    }

    // True once `count` calls wait for the run under way; false when `bound` passes first. Lets a test
    // know that the calls it made have joined before it lets the run end.
    [[nodiscard]] bool wait_for_waiters(std::size_t count, std::chrono::milliseconds bound) const {
        std::unique_lock lock(state_->mutex);
        return state_->joined.wait_for(lock, bound,
                                       [&] { return state_->current && state_->waiting >= count; });
    }

private:
    using State = detail::SingleFlightState<T>;
    using Run = detail::FlightRun<T>;
    using Outcome = std::variant<T, std::exception_ptr>;

    // Counts a call as waiting for one run while it does, so that `wait_for_waiters` sees it leave.
    class Waiting {
    public:
        Waiting(std::shared_ptr<State> state, std::shared_ptr<Run> run)
            : state_(std::move(state))
            , run_(std::move(run)) {}
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        ~Waiting() {
            const std::lock_guard lock(state_->mutex);
            if (state_->current == run_) {
                --state_->waiting;
            }
        }

    private:
        std::shared_ptr<State> state_;
        std::shared_ptr<Run> run_;
    };

    template <class F>
    static Awaitable<T> join(std::shared_ptr<State> state, Executor executor, F make_run) {
        std::shared_ptr<Run> run;
        bool starts = false;
        {
            const std::lock_guard lock(state->mutex);
            if (!state->current) {
                state->current = std::make_shared<Run>();
                state->waiting = 0;
                starts = true;
            }
            run = state->current;
            ++state->waiting;
        }
        state->joined.notify_all();
        const Waiting waiting(state, run);
        if (starts) {
            start(state, run, executor, std::move(make_run));
        }
        auto outcome = co_await await_outcome(run);
        if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
            std::rethrow_exception(*error);
        }
        co_return std::get<T>(std::move(outcome));
    }

    // Spawned without the state's lock: called from a worker, the spawn may run the run up to its first
    // wait, or to its end, before it returns.
    template <class F>
    static void start(const std::shared_ptr<State>& state, const std::shared_ptr<Run>& run,
                      const Executor& executor, F make_run) {
        TaskHandle<void> task;
        try {
            task = spawn(executor, lead(state, run, std::move(make_run)));
        } catch (...) {
            finish(*state, run, Outcome(std::in_place_index<1>, std::current_exception()));
            return;
        }
        AbortHandle abandoned;
        {
            const std::lock_guard lock(state->mutex);
            // A run that has ended already has made way for the next one, whose handle this is not.
            if (state->current == run) {
                state->task = std::move(task);
                if (state->abandoned) {
                    abandoned = state->task.abort_handle();
                }
            }
        }
        abandoned.abort();
    }

    template <class F>
    static Awaitable<void> lead(std::shared_ptr<State> state, std::shared_ptr<Run> run, F make_run) {
        std::optional<Outcome> outcome;
        try {
            Awaitable<T> body = std::invoke(make_run);
            T value = co_await std::move(body);
            outcome.emplace(std::in_place_index<0>, std::move(value));
        } catch (...) {
            outcome.emplace(std::in_place_index<1>, std::current_exception());
        }
        finish(*state, run, std::move(*outcome));
    }

    // Publishes how `run` ended to its waiters. Over before it is published: a call that comes once the
    // outcome is out starts a new run.
    static void finish(State& state, const std::shared_ptr<Run>& run, Outcome outcome) {
        {
            const std::lock_guard lock(state.mutex);
            if (state.current == run) {
                state.current.reset();
                state.waiting = 0;
            }
        }
        const std::lock_guard lock(run->mutex);
        run->outcome = std::move(outcome);
        for (detail::Waiter* waiter : run->waiters) {
            waiter->wake();
        }
        run->waiters.clear();
    }

    // The outcome once it is there, or `waiter` (when given) registered under the same lock.
    static std::optional<Outcome> take_or_register(Run& run, detail::Waiter* waiter) {
        const std::lock_guard lock(run.mutex);
        if (run.outcome) {
            return run.outcome;
        }
        if (waiter != nullptr) {
            run.waiters.push_back(waiter);
        }
        return std::nullopt;
    }

    static Awaitable<Outcome> await_outcome(std::shared_ptr<Run> run) {
        for (;;) {
            auto outcome = take_or_register(*run, nullptr);
            if (outcome) {
                co_return std::move(*outcome);
            }
            const auto executor = co_await asio::this_coro::executor;
            detail::Waiter waiter(executor);
            outcome = take_or_register(*run, &waiter);
            if (outcome) {
                co_return std::move(*outcome);
            }
            const detail::Registration registration(*run, waiter);
            co_await waiter.wait();
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace halvaro::async

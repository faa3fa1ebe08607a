#include <halvaro/async/task.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include <iostream>
#include <string>

namespace halvaro::async {
namespace {

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void write_to_stderr(const std::exception_ptr& error) {
    // One write, so that lines from several threads do not interleave.
    std::cerr << ("[async] task failed and nobody observed it: " + describe(error) + "\n") << std::flush;
}

std::mutex hook_mutex;
UnobservedExceptionHook& installed_hook() {
    static UnobservedExceptionHook hook;
    return hook;
}

} // namespace

UnobservedExceptionHook set_unobserved_exception_hook(UnobservedExceptionHook hook) {
    std::lock_guard lock(hook_mutex);
    return std::exchange(installed_hook(), std::move(hook));
}

void report_unobserved_exception(std::exception_ptr error) noexcept {
    if (!error) {
        return;
    }
    try {
        UnobservedExceptionHook hook;
        {
            std::lock_guard lock(hook_mutex);
            hook = installed_hook();
        }
        if (hook) {
            hook(std::move(error));
        } else {
            write_to_stderr(error);
        }
    } catch (...) {
        // Nothing is left to tell; the hook's contract is not to throw.
    }
}

namespace detail {

void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

Executor make_task_strand(const Executor& executor) {
    return asio::make_strand(executor);
}

void launch(std::shared_ptr<TaskCore> state, Awaitable<void> body) {
    const Executor strand = *state->strand();
    auto signal = std::make_shared<asio::cancellation_signal>();
    state->attach_signal(signal);
    const auto slot = signal->slot();
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(
                       slot, [state = std::move(state), signal = std::move(signal)](
                                 std::exception_ptr escaped) { state->finish(std::move(escaped)); }));
}

void TaskCore::attach_signal(const std::shared_ptr<asio::cancellation_signal>& signal) {
    std::lock_guard lock(mutex_);
    signal_ = signal;
}

std::optional<Executor> TaskCore::strand() const {
    std::lock_guard lock(mutex_);
    return strand_;
}

void TaskCore::release_strand() noexcept {
    std::optional<Executor> released;
    std::lock_guard lock(mutex_);
    released.swap(strand_); // the last copy of a strand goes after the lock is released
}

void TaskCore::abort() {
    std::optional<Executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
    {
        std::lock_guard lock(mutex_);
        if (finished_ || abort_requested_ || !strand_) {
            return;
        }
        signal = signal_.lock();
        if (!signal) {
            return;
        }
        abort_requested_ = true;
        strand = strand_;
    }
    // The signal and the coroutine's cancellation slots are not thread-safe: emit on the task's strand.
    asio::dispatch(*strand,
                   [self = shared_from_this(), signal = std::move(signal)] { self->emit_abort(*signal); });
}

void TaskCore::emit_abort(asio::cancellation_signal& signal) {
    {
        std::lock_guard lock(mutex_);
        // Once the body's frame is gone nothing listens to the signal any more.
        if (finished_ || !strand_) {
            return;
        }
    }
    signal.emit(asio::cancellation_type::terminal);
}

bool TaskCore::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void TaskCore::set_exception(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    exception_ = std::move(error);
}

void TaskCore::finish(std::exception_ptr escaped) noexcept {
    std::exception_ptr unobserved;
    {
        std::lock_guard lock(mutex_);
        if (escaped && !exception_) {
            exception_ = std::move(escaped);
        }
        finished_ = true;
        // Whatever an aborted task ends with, other than a value, is the abort taking effect.
        aborted_ = abort_requested_ && exception_;
        if (joiner_ != nullptr) {
            joiner_->wake();
            joiner_ = nullptr;
        }
        if (!observer_alive_ && !aborted_ && exception_ && !taken_) {
            taken_ = true;
            unobserved = exception_;
        }
    }
    report_unobserved_exception(std::move(unobserved));
}

void TaskCore::release_observer() noexcept {
    std::exception_ptr unobserved;
    {
        std::lock_guard lock(mutex_);
        observer_alive_ = false;
        if (finished_ && !aborted_ && exception_ && !taken_) {
            taken_ = true;
            unobserved = exception_;
        }
    }
    report_unobserved_exception(std::move(unobserved));
}

bool TaskCore::take_or_register(Waiter* joiner) {
    std::lock_guard lock(mutex_);
    if (finished_) {
        taken_ = true;
        return true;
    }
    if (joiner != nullptr) {
        joiner_ = joiner;
    }
    return false;
}

void TaskCore::unregister(Waiter& joiner) noexcept {
    std::lock_guard lock(mutex_);
    if (joiner_ == &joiner) {
        joiner_ = nullptr;
    }
}

} // namespace detail
} // namespace halvaro::async

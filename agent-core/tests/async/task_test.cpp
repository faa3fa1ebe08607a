#include <halvaro/async/async_mutex.hpp>
#include <halvaro/async/channel.hpp>
#include <halvaro/async/run_blocking.hpp>
#include <halvaro/async/sleep.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/async/watch.hpp>
#include <halvaro/async/with_deadline.hpp>
#include <halvaro/testing/runtime_fixture.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvaro::async {
namespace {

using namespace std::chrono_literals;
using TaskTest = testing::RuntimeTest;

// Collects what reaches the unobserved-exception hook while it lives.
class HookCapture {
public:
    HookCapture() {
        previous_ = set_unobserved_exception_hook([this](std::exception_ptr error) {
            std::lock_guard lock(mutex_);
            try {
                std::rethrow_exception(std::move(error));
            } catch (const std::exception& e) {
                messages_.push_back(e.what());
            }
            arrived_.notify_all();
        });
    }
    ~HookCapture() { set_unobserved_exception_hook(std::move(previous_)); }
    HookCapture(const HookCapture&) = delete;
    HookCapture& operator=(const HookCapture&) = delete;

    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    // The messages once at least one has come, or after `bound`.
    std::vector<std::string> wait_for_message(std::chrono::milliseconds bound) const {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, bound, [this] { return !messages_.empty(); });
        return messages_;
    }

private:
    UnobservedExceptionHook previous_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> messages_;
};

Awaitable<int> fail_with(std::string message) {
    co_await sleep_for(1ms);
    throw std::runtime_error(message);
}

TEST_F(TaskTest, JoinReturnsTheValueOrTheExceptionTheTaskEndedWith) {
    HookCapture hook;
    auto fine = spawn(runtime.executor(), []() -> Awaitable<int> { co_return 42; });
    auto failing = spawn(runtime.executor(), fail_with("disk full"));

    auto value = run(fine.join());
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value.value(), 42);
    EXPECT_FALSE(fine.valid());

    auto failure = run(failing.join());
    ASSERT_NE(failure.exception(), nullptr);
    EXPECT_FALSE(failure.has_value());
    EXPECT_FALSE(failure.aborted());
    EXPECT_THROW(static_cast<void>(failure.value()), std::runtime_error);
    EXPECT_TRUE(hook.messages().empty()) << "an observed failure is not reported";
}

// Each row waits in a different kind of suspension point; the abort must stop the task right there.
struct AbortCase {
    const char* name;
    // Builds the wait, with whatever it needs kept alive in `keep`.
    std::function<Awaitable<void>(std::vector<std::shared_ptr<void>>& keep)> make_wait;
};

Awaitable<void> discard(Awaitable<std::optional<int>> wait) {
    [[maybe_unused]] const auto item = co_await std::move(wait);
}

const AbortCase abort_cases[] = {
    {"a sleep", [](auto&) { return sleep_for(1h); }},
    {"a channel receive",
     [](auto& keep) {
         auto [tx, rx] = channel<int>();
         auto shared = std::make_shared<Receiver<int>>(std::move(rx));
         keep.push_back(std::make_shared<Sender<int>>(std::move(tx)));
         keep.push_back(shared);
         return discard(shared->receive());
     }},
    {"a watch change",
     [](auto& keep) {
         auto [tx, rx] = watch<bool>(false);
         auto shared = std::make_shared<WatchReceiver<bool>>(std::move(rx));
         keep.push_back(std::make_shared<WatchSender<bool>>(std::move(tx)));
         keep.push_back(shared);
         return [](std::shared_ptr<WatchReceiver<bool>> r) -> Awaitable<void> {
             [[maybe_unused]] const bool value = co_await r->changed();
         }(shared);
     }},
    {"a lock held elsewhere",
     [](auto& keep) {
         auto mutex = std::make_shared<AsyncMutex<int>>();
         keep.push_back(mutex);
         auto held = mutex->try_lock();
         keep.push_back(std::make_shared<AsyncMutexGuard<int>>(std::move(*held)));
         return [](std::shared_ptr<AsyncMutex<int>> m) -> Awaitable<void> {
             auto guard = co_await m->lock();
         }(mutex);
     }},
    {"a deadline race",
     [](auto&) {
         return []() -> Awaitable<void> {
             [[maybe_unused]] const auto raced = co_await with_deadline(sleep_for(1h), 1h);
         }();
     }},
};

TEST_F(TaskTest, AbortStopsTheTaskAtItsSuspensionPointAndNothingAfterItRuns) {
    for (const auto& row : abort_cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::shared_ptr<void>> keep;
        auto wait = row.make_wait(keep);
        auto [told, ready] = channel<int>();
        auto after = std::make_shared<std::atomic<bool>>(false);
        auto task = spawn(
            runtime.executor(),
            [](Awaitable<void> w, Sender<int> t, std::shared_ptr<std::atomic<bool>> flag) -> Awaitable<void> {
                static_cast<void>(t.send(0));
                co_await std::move(w);
                flag->store(true);
            }(std::move(wait), std::move(told), after));
        ASSERT_EQ(run(ready.receive()), 0);
        task.abort();
        const auto begin = std::chrono::steady_clock::now();
        auto outcome = run(task.join(), 5s);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
        EXPECT_TRUE(outcome.aborted());
        EXPECT_FALSE(after->load()) << "code after the suspension point ran";
    }
}

TEST_F(TaskTest, AnAbortThatComesBeforeTheTaskRunsStopsItAtItsFirstSuspension) {
    auto reached = std::make_shared<std::atomic<int>>(0);
    auto task = spawn(runtime.executor(), [reached]() -> Awaitable<void> {
        reached->store(1);
        co_await sleep_for(1h);
        reached->store(2);
    });
    task.abort();
    auto outcome = run(task.join());
    EXPECT_TRUE(outcome.aborted());
    EXPECT_LT(reached->load(), 2);
}

TEST_F(TaskTest, ATaskThatCatchesTheAbortAndReturnsEndsWithItsValue) {
    auto [told, ready] = channel<int>();
    auto task = spawn(runtime.executor(), [t = std::move(told)]() -> Awaitable<int> {
        static_cast<void>(t.send(0));
        try {
            co_await sleep_for(1h);
        } catch (const boost::system::system_error&) {
        }
        co_return 5;
    });
    ASSERT_EQ(run(ready.receive()), 0);
    task.abort();
    auto outcome = run(task.join());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome.value(), 5);
}

TEST_F(TaskTest, AnExceptionOfADetachedTaskReachesTheHookOnce) {
    HookCapture hook;
    auto [tx, rx] = channel<int>();
    spawn(runtime.executor(),
          [](Receiver<int> r) -> Awaitable<void> {
              [[maybe_unused]] const auto item = co_await r.receive();
              throw std::runtime_error("lost connection");
          }(std::move(rx)))
        .detach();
    ASSERT_TRUE(tx.send(1));
    EXPECT_EQ(hook.wait_for_message(5s), std::vector<std::string>{"lost connection"});
}

TEST_F(TaskTest, AHandleDroppedAfterAnUnjoinedFailureReportsIt) {
    HookCapture hook;
    {
        auto task = spawn(runtime.executor(), fail_with("parse error"));
        // Nothing but the handle could tell of the end without observing it: poll it, with a bound.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!task.finished() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(task.finished());
        EXPECT_TRUE(hook.messages().empty()) << "the handle may still observe it";
    }
    EXPECT_EQ(hook.messages(), std::vector<std::string>{"parse error"});
}

TEST_F(TaskTest, AnAbortedTaskIsNoFailureToReport) {
    HookCapture hook;
    {
        auto task = spawn(runtime.executor(), sleep_for(1h));
        task.abort();
        auto outcome = run(task.join());
        EXPECT_TRUE(outcome.aborted());
    }
    auto detached = spawn(runtime.executor(), sleep_for(1h));
    detached.abort();
    detached.detach();
    EXPECT_TRUE(hook.messages().empty());
}

TEST_F(TaskTest, ACancelledJoinLeavesTheTaskDetachedSoItsFailureIsStillReported) {
    HookCapture hook;
    auto [tx, rx] = channel<int>();
    auto failing = spawn(runtime.executor(), [](Receiver<int> r) -> Awaitable<void> {
        [[maybe_unused]] const auto item = co_await r.receive();
        throw std::runtime_error("late failure");
    }(std::move(rx)));
    const auto joined = run(with_deadline(failing.join(), 20ms));
    EXPECT_FALSE(joined.has_value()) << "the join timed out";
    EXPECT_TRUE(hook.messages().empty());

    ASSERT_TRUE(tx.send(1));
    EXPECT_EQ(hook.wait_for_message(5s), std::vector<std::string>{"late failure"});
}

TEST_F(TaskTest, ALambdaTasksCapturesLiveUntilItEnds) {
    auto [tx, rx] = channel<int>();
    auto task = spawn(runtime.executor(),
                      [text = std::string(100, 'x'), r = std::move(rx)]() mutable -> Awaitable<std::string> {
                          [[maybe_unused]] const auto item = co_await r.receive();
                          co_return text;
                      });
    ASSERT_TRUE(tx.send(1));
    auto outcome = run(task.join());
    EXPECT_EQ(outcome.value(), std::string(100, 'x'));
}

} // namespace
} // namespace halvaro::async

#include <halvaro/async/channel.hpp>
#include <halvaro/async/sleep.hpp>
#include <halvaro/async/task_group.hpp>
#include <halvaro/testing/runtime_fixture.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvaro::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TaskGroupTest = testing::RuntimeTest;

// Waits on a channel that nobody sends on: runs until aborted. Counts its end in `ended`.
Awaitable<void> park(std::shared_ptr<Receiver<int>> never, std::shared_ptr<std::atomic<int>> ended) {
    struct Count {
        explicit Count(std::atomic<int>& c)
            : counter(c) {}
        Count(const Count&) = delete;
        Count& operator=(const Count&) = delete;
        ~Count() { ++counter; }
        std::atomic<int>& counter;
    };
    const Count count(*ended);
    auto next = never->receive();
    (void)co_await std::move(next);
}

Awaitable<void> nap(std::chrono::milliseconds duration, std::shared_ptr<std::atomic<int>> ended) {
    co_await sleep_for(duration);
    ++*ended;
}

class Parked {
public:
    Parked() {
        auto [tx, rx] = channel<int>();
        tx_ = std::make_unique<Sender<int>>(std::move(tx));
        rx_ = std::make_shared<Receiver<int>>(std::move(rx));
    }
    Awaitable<void> task() const { return park(rx_, ended); }
    std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

private:
    std::unique_ptr<Sender<int>> tx_;
    std::shared_ptr<Receiver<int>> rx_;
};

TEST_F(TaskGroupTest, WaitingReturnsOnceEveryTaskHasEnded) {
    const TaskGroup group;
    EXPECT_TRUE(run(group.wait_for(0ms))) << "an empty group has nothing to wait for";
    auto ended = std::make_shared<std::atomic<int>>(0);
    for (const auto duration : {5ms, 20ms, 40ms}) {
        group.spawn(runtime.executor(), nap(duration, ended));
    }
    EXPECT_TRUE(run(group.wait_for(5s)));
    EXPECT_EQ(*ended, 3);
    EXPECT_EQ(group.size(), 0u);
}

TEST_F(TaskGroupTest, WaitingGivesUpAtItsLimitAndAbortAllEndsTheRest) {
    const TaskGroup group;
    const Parked parked;
    const Parked other;
    group.spawn(runtime.executor(), parked.task());
    group.spawn(runtime.executor(), other.task());
    const auto begin = Clock::now();
    EXPECT_FALSE(run(group.wait_for(100ms)));
    EXPECT_GE(Clock::now() - begin, 100ms);
    EXPECT_EQ(group.size(), 2u);

    group.abort_all();
    EXPECT_TRUE(run(group.wait_for(5s)));
    EXPECT_EQ(*parked.ended + *other.ended, 2);

    // The group takes new tasks after an abort.
    auto napped = std::make_shared<std::atomic<int>>(0);
    group.spawn(runtime.executor(), nap(1ms, napped));
    EXPECT_TRUE(run(group.wait_for(5s)));
    EXPECT_EQ(*napped, 1);
}

TEST_F(TaskGroupTest, OneTaskCanBeAbortedAloneThroughItsAbortHandle) {
    const TaskGroup group;
    const Parked first;
    const Parked second;
    const AbortHandle aborter = group.spawn(runtime.executor(), first.task());
    group.spawn(runtime.executor(), second.task());
    aborter.abort();
    EXPECT_FALSE(run(group.wait_for(100ms)));
    EXPECT_EQ(*first.ended, 1);
    EXPECT_EQ(*second.ended, 0);
    EXPECT_EQ(group.size(), 1u);
    group.abort_all();
    EXPECT_TRUE(run(group.wait_for(5s)));
}

TEST_F(TaskGroupTest, AClosedGroupRunsNothingSpawnedAfterwards) {
    const TaskGroup group;
    const Parked parked;
    group.spawn(runtime.executor(), parked.task());
    group.close();
    auto napped = std::make_shared<std::atomic<int>>(0);
    group.spawn(runtime.executor(), nap(0ms, napped));
    EXPECT_TRUE(run(group.wait_for(5s)));
    EXPECT_EQ(*parked.ended, 1);
    EXPECT_EQ(*napped, 0);
}

// The agent's intake loop spawns executors into the group it runs in, and a stop may come from one of the
// group's own tasks: neither may deadlock on the group.
TEST_F(TaskGroupTest, ATaskMaySpawnIntoAndAbortItsOwnGroup) {
    const auto group = std::make_shared<TaskGroup>();
    const Parked parked;
    const auto spawner = [](std::shared_ptr<TaskGroup> owner, Awaitable<void> child) -> Awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        owner->spawn(executor, std::move(child));
        owner->spawn(executor, sleep_for(1h));
        // Past a first suspension, as the intake loop always is: Asio's entry point cannot finish a
        // coroutine that cancels itself before it has ever suspended.
        co_await sleep_for(1ms);
        owner->close();
        co_await sleep_for(1h);
    };
    group->spawn(runtime.executor(), spawner(group, parked.task()));
    EXPECT_TRUE(run(group->wait_for(5s)));
    EXPECT_EQ(*parked.ended, 1);
}

TEST_F(TaskGroupTest, AFailingTaskIsReportedOnceItHasLeftTheGroup) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> messages;
    auto previous = set_unobserved_exception_hook([&](const std::exception_ptr& error) {
        const std::lock_guard lock(mutex);
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            messages.emplace_back(e.what());
        }
        arrived.notify_all();
    });
    {
        const TaskGroup group;
        const auto failing = []() -> Awaitable<void> {
            co_await sleep_for(1ms);
            throw std::runtime_error("executor fault");
        };
        group.spawn(runtime.executor(), failing());
        EXPECT_TRUE(run(group.wait_for(5s)));
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, 5s, [&] { return !messages.empty(); });
    }
    set_unobserved_exception_hook(std::move(previous));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(messages, std::vector<std::string>{"executor fault"});
}

} // namespace
} // namespace halvaro::async

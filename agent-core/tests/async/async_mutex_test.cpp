#include <halvaro/async/async_mutex.hpp>
#include <halvaro/async/channel.hpp>
#include <halvaro/async/sleep.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/async/with_deadline.hpp>
#include <halvaro/testing/runtime_fixture.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace halvaro::async {
namespace {

using namespace std::chrono_literals;
using AsyncMutexTest = testing::RuntimeTest;
using Order = AsyncMutex<std::vector<int>>;

Awaitable<void> take_turn(std::shared_ptr<Order> mutex, int id, Sender<int> done) {
    auto guard = co_await mutex->lock();
    guard->push_back(id);
    static_cast<void>(done.send(id));
}

TEST_F(AsyncMutexTest, WaitersGetTheLockInTheOrderTheyAskedForIt) {
    const auto scenario = [](std::shared_ptr<Order> mutex) -> Awaitable<std::vector<int>> {
        auto [done, finished] = channel<int>();
        auto held = co_await mutex->lock();
        // The waiters share this coroutine's strand, so they queue in the order they were started; the
        // yield below lets each of them run up to its wait before the lock is released.
        const auto strand = co_await asio::this_coro::executor;
        for (int id = 1; id <= 4; ++id) {
            asio::co_spawn(strand, take_turn(mutex, id, done),
                           [](const std::exception_ptr& error) { EXPECT_FALSE(error) << "a waiter failed"; });
        }
        co_await asio::post(strand, asio::use_awaitable);
        // A newcomer must not overtake the queue either.
        EXPECT_FALSE(mutex->try_lock().has_value());
        held.unlock();
        for (int i = 0; i < 4; ++i) {
            [[maybe_unused]] const auto id = co_await finished.receive();
        }
        auto guard = co_await mutex->lock();
        co_return *guard;
    };
    EXPECT_EQ(run(scenario(std::make_shared<Order>())), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(AsyncMutexTest, ACancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
    const auto scenario = [](std::shared_ptr<AsyncMutex<int>> mutex) -> Awaitable<int> {
        auto held = co_await mutex->lock();
        const auto cancelled = co_await with_deadline(mutex->lock(), 20ms);
        if (cancelled) {
            throw std::runtime_error("the lock was acquired while held");
        }
        held.unlock();
        auto guard = co_await mutex->lock();
        *guard = 3;
        co_return *guard;
    };
    auto mutex = std::make_shared<AsyncMutex<int>>();
    EXPECT_EQ(run(scenario(mutex)), 3);
    EXPECT_TRUE(mutex->try_lock().has_value()) << "the lock is free again";
}

TEST_F(AsyncMutexTest, AnAbortedWaiterDoesNotBlockTheQueue) {
    auto mutex = std::make_shared<AsyncMutex<int>>();
    auto held = mutex->lock_blocking();
    auto [told, ready] = channel<int>();
    auto waiter =
        spawn(runtime.executor(), [](std::shared_ptr<AsyncMutex<int>> m, Sender<int> t) -> Awaitable<void> {
            static_cast<void>(t.send(0));
            auto guard = co_await m->lock();
            *guard = -1;
        }(mutex, std::move(told)));
    ASSERT_EQ(run(ready.receive()), 0);
    waiter.abort();
    EXPECT_TRUE(run(waiter.join()).aborted());
    held.unlock();

    auto guard = mutex->try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, 0) << "the aborted waiter never held the lock";
}

TEST_F(AsyncMutexTest, LocksHandedOverWhileWaitersAreCancelledStayExclusiveAndAreNeverLost) {
    auto mutex = std::make_shared<AsyncMutex<int>>(0);
    auto inside = std::make_shared<std::atomic<int>>(0);
    const auto contend = [](std::shared_ptr<AsyncMutex<int>> m, std::shared_ptr<std::atomic<int>> in,
                            int seed) -> Awaitable<int> {
        int acquired = 0;
        for (int i = 0; i < 300; ++i) {
            // Deadlines of 0 to 1 ms cancel waits while queued and while the lock is being handed over.
            auto attempt = co_await with_deadline(m->lock(), std::chrono::microseconds((i + seed) % 3 * 500));
            if (!attempt) {
                continue;
            }
            if (in->fetch_add(1) != 0) {
                throw std::runtime_error("two holders at once");
            }
            ++**attempt;
            ++acquired;
            in->fetch_sub(1);
        }
        co_return acquired;
    };
    std::vector<TaskHandle<int>> tasks;
    tasks.reserve(6);
    for (int seed = 0; seed < 6; ++seed) {
        tasks.push_back(spawn(runtime.executor(), contend(mutex, inside, seed)));
    }
    int total = 0;
    for (auto& task : tasks) {
        total += run(task.join(), 60s).value();
    }
    auto guard = mutex->try_lock();
    ASSERT_TRUE(guard.has_value()) << "a handed-over lock was lost";
    EXPECT_EQ(**guard, total);
    EXPECT_GT(total, 0);
}

TEST_F(AsyncMutexTest, ABlockingAcquireWaitsForACoroutineHolderAndTheOtherWayRound) {
    auto mutex = std::make_shared<AsyncMutex<int>>(0);
    auto [release_tx, release_rx] = channel<int>();
    auto [told, ready] = channel<int>();
    auto holder = spawn(
        runtime.executor(),
        [](std::shared_ptr<AsyncMutex<int>> m, Receiver<int> release, Sender<int> t) -> Awaitable<void> {
            auto guard = co_await m->lock();
            *guard = 1;
            static_cast<void>(t.send(0));
            [[maybe_unused]] const auto go = co_await release.receive();
        }(mutex, std::move(release_rx), std::move(told)));
    ASSERT_EQ(run(ready.receive()), 0);

    auto blocked = std::async(std::launch::async, [mutex] {
        auto guard = mutex->lock_blocking();
        return *guard;
    });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout) << "acquired while the coroutine held it";
    ASSERT_TRUE(release_tx.send(0));
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), 1);
    EXPECT_TRUE(run(holder.join()).has_value());

    auto held = mutex->lock_blocking();
    auto waiter = spawn(runtime.executor(), [](std::shared_ptr<AsyncMutex<int>> m) -> Awaitable<int> {
        auto guard = co_await m->lock();
        co_return *guard;
    }(mutex));
    *held = 2;
    held.unlock();
    EXPECT_EQ(run(waiter.join()).value(), 2);
}

TEST_F(AsyncMutexTest, AGuardKeepsTheValueAliveAfterTheMutexIsGone) {
    auto mutex = std::make_unique<AsyncMutex<std::vector<int>>>(std::vector<int>{1, 2});
    auto guard = mutex->lock_blocking();
    mutex.reset();
    guard->push_back(3);
    EXPECT_EQ(*guard, (std::vector<int>{1, 2, 3}));
}

} // namespace
} // namespace halvaro::async

#include <halvaro/async/channel.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/async/watch.hpp>
#include <halvaro/async/with_deadline.hpp>
#include <halvaro/testing/runtime_fixture.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace halvaro::async {
namespace {

using namespace std::chrono_literals;
using WatchTest = testing::RuntimeTest;

Awaitable<int> next_change(WatchReceiver<int> receiver, Sender<int> ready) {
    static_cast<void>(ready.send(0));
    const int value = co_await receiver.changed();
    co_return value;
}

TEST_F(WatchTest, EveryWaitingReceiverLearnsOfASend) {
    auto [sender, receiver] = watch<int>(0);
    auto [told, ready] = channel<int>();
    std::vector<TaskHandle<int>> waiting;
    waiting.reserve(3);
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(spawn(runtime.executor(), next_change(receiver, told)));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(run(ready.receive()), 0);
    }
    ASSERT_TRUE(sender.send(5));
    for (auto& task : waiting) {
        EXPECT_EQ(run(task.join()).value(), 5);
    }
    EXPECT_EQ(receiver.value(), 5);
}

TEST_F(WatchTest, AChangeIsSeenOnceAndMissedChangesCollapseToTheLatest) {
    const auto scenario = [](WatchSender<int> tx, WatchReceiver<int> rx) -> Awaitable<std::vector<int>> {
        std::vector<int> seen;
        static_cast<void>(tx.send(1));
        static_cast<void>(tx.send(2));
        const int latest = co_await rx.changed();
        seen.push_back(latest);
        // Nothing newer than what was seen: the wait runs into its limit.
        const auto again = co_await with_deadline(rx.changed(), 20ms);
        seen.push_back(again ? *again : -1);
        static_cast<void>(tx.send(3));
        const int third = co_await rx.changed();
        seen.push_back(third);
        co_return seen;
    };
    auto [sender, receiver] = watch<int>(0);
    EXPECT_EQ(run(scenario(std::move(sender), std::move(receiver))), (std::vector<int>{2, -1, 3}));
}

TEST_F(WatchTest, ACopyStartsOutHavingSeenWhatTheOriginalHasSeen) {
    auto [sender, receiver] = watch<int>(0);
    ASSERT_TRUE(sender.send(1));
    const auto seen_then_copy = [](WatchReceiver<int> rx) -> Awaitable<bool> {
        [[maybe_unused]] const int first = co_await rx.changed();
        WatchReceiver<int> copy = rx;
        const auto changed = co_await with_deadline(copy.changed(), 20ms);
        co_return changed.has_value();
    };
    EXPECT_FALSE(run(seen_then_copy(receiver)));
}

TEST_F(WatchTest, AGoneSenderIsNoChangeAndTheWaitStaysCancellable) {
    auto [sender, receiver] = watch<bool>(false);
    { auto gone = std::move(sender); }
    const auto limited = [](WatchReceiver<bool> rx) -> Awaitable<bool> {
        const auto changed = co_await with_deadline(rx.changed(), 30ms);
        co_return changed.has_value();
    };
    EXPECT_FALSE(run(limited(receiver)));

    auto [told, ready] = channel<int>();
    auto waiting = spawn(runtime.executor(), [](WatchReceiver<bool> rx, Sender<int> t) -> Awaitable<bool> {
        static_cast<void>(t.send(0));
        const bool value = co_await rx.changed();
        co_return value;
    }(receiver, std::move(told)));
    ASSERT_EQ(run(ready.receive()), 0);
    waiting.abort();
    EXPECT_TRUE(run(waiting.join()).aborted());
    EXPECT_FALSE(receiver.value());
}

TEST_F(WatchTest, SendFailsWhenNoReceiverIsLeft) {
    auto [sender, receiver] = watch<int>(0);
    ASSERT_TRUE(sender.send(1));
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(2));
}

} // namespace
} // namespace halvaro::async

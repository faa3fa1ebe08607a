#include <halvaro/async/channel.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/async/with_deadline.hpp>
#include <halvaro/testing/runtime_fixture.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvaro::async {
namespace {

using namespace std::chrono_literals;
using ChannelTest = testing::RuntimeTest;

Awaitable<std::vector<std::optional<std::string>>> receive_times(Receiver<std::string> receiver, int count) {
    std::vector<std::optional<std::string>> received;
    for (int i = 0; i < count; ++i) {
        auto item = co_await receiver.receive();
        received.push_back(std::move(item));
    }
    co_return received;
}

TEST_F(ChannelTest, ClosesWhenTheLastSenderIsGoneAfterTheQueueIsDrained) {
    auto [sender, receiver] = channel<std::string>();
    {
        Sender<std::string> copy = sender;
        ASSERT_TRUE(sender.send("first"));
        ASSERT_TRUE(copy.send("second"));
    }
    ASSERT_TRUE(sender.send("third"));
    EXPECT_FALSE(receiver.closed()); // a sender is left
    { auto last = std::move(sender); }
    // Closed before it is drained: nothing more comes, what waits is still taken.
    EXPECT_TRUE(receiver.closed());

    const auto received = run(receive_times(std::move(receiver), 5));
    EXPECT_EQ(received, (std::vector<std::optional<std::string>>{"first", "second", "third", std::nullopt,
                                                                 std::nullopt}));
}

TEST_F(ChannelTest, TryReceiveTakesAQueuedItemInOrderAndNeverWaits) {
    auto [sender, receiver] = channel<std::string>();
    EXPECT_EQ(receiver.try_receive(), std::nullopt); // empty, still open
    ASSERT_TRUE(sender.send("first"));
    ASSERT_TRUE(sender.send("second"));
    EXPECT_EQ(receiver.try_receive(), "first");
    { auto last = std::move(sender); }
    // Closing does not drop what is queued; once drained, only `receive` tells that the channel is closed.
    EXPECT_EQ(receiver.try_receive(), "second");
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
    EXPECT_EQ(run(receiver.receive()), std::nullopt);
}

TEST_F(ChannelTest, AWaitingReceiveEndsWithClosedWhenTheLastSenderGoes) {
    auto [sender, receiver] = channel<int>();
    auto ready = channel<int>();
    auto task = spawn(
        runtime.executor(),
        [rx = std::move(receiver), told = std::move(ready.first)]() mutable -> Awaitable<std::optional<int>> {
            static_cast<void>(told.send(0));
            auto item = co_await rx.receive();
            co_return item;
        });
    ASSERT_EQ(run(ready.second.receive()), 0);
    { auto last = std::move(sender); }

    auto outcome = run(task.join());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome.value(), std::nullopt);
}

TEST_F(ChannelTest, SendFailsOnceTheReceiverIsGoneAndQueuedItemsAreDropped) {
    auto [sender, receiver] = channel<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(1);
    std::weak_ptr<int> watch = queued;
    ASSERT_TRUE(sender.send(std::move(queued)));
    { auto gone = std::move(receiver); }

    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(sender.send(std::make_shared<int>(2)));
}

TEST_F(ChannelTest, AReceiveCancelledWhileWaitingTakesNoItem) {
    auto [sender, receiver] = channel<int>();
    const auto scenario = [](Sender<int> tx, Receiver<int> rx) -> Awaitable<std::vector<int>> {
        std::vector<int> seen;
        // The queue is empty for the whole limit: the receive is waiting when the deadline cancels it.
        const auto first = co_await with_deadline(rx.receive(), std::chrono::milliseconds(20));
        seen.push_back(first ? 1 : 0);
        static_cast<void>(tx.send(7));
        const auto second = co_await rx.receive();
        seen.push_back(second.value_or(-1));
        static_cast<void>(tx.send(8));
        static_cast<void>(tx.send(9));
        const auto third = co_await rx.receive();
        seen.push_back(third.value_or(-1));
        co_return seen;
    };
    EXPECT_EQ(run(scenario(std::move(sender), std::move(receiver))), (std::vector<int>{0, 7, 8}));
}

TEST_F(ChannelTest, AnItemSentAsTheWaitingTaskIsAbortedIsEitherReturnedOrStillQueued) {
    for (int round = 0; round < 50; ++round) {
        auto [sender, receiver] = channel<int>();
        auto ready = channel<int>();
        auto rx = std::make_shared<Receiver<int>>(std::move(receiver));
        auto task =
            spawn(runtime.executor(), [rx, told = std::move(ready.first)]() -> Awaitable<std::optional<int>> {
                static_cast<void>(told.send(0));
                auto item = co_await rx->receive();
                co_return item;
            });
        ASSERT_EQ(run(ready.second.receive()), 0);
        ASSERT_TRUE(sender.send(round));
        task.abort();

        auto outcome = run(task.join());
        if (outcome.aborted()) {
            // The wake-up lost the race: the item is still there for the next receive.
            EXPECT_EQ(run(rx->receive()), round);
        } else {
            ASSERT_TRUE(outcome.has_value());
            EXPECT_EQ(outcome.value(), round);
        }
    }
}

TEST_F(ChannelTest, ReceivesCancelledAtRandomMomentsLoseNoItemOfAConcurrentSender) {
    constexpr int count = 2000;
    auto [sender, receiver] = channel<int>();
    std::thread producer([tx = std::move(sender)] {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(tx.send(i));
            if (i % 64 == 0) {
                std::this_thread::yield();
            }
        }
    });
    const auto consume = [](Receiver<int> rx) -> Awaitable<std::vector<int>> {
        std::vector<int> got;
        for (int attempt = 0;; ++attempt) {
            // Deadlines of 0 to 2 ms cancel receives while they wait and while their wake-up is in flight.
            const auto limit = std::chrono::microseconds(attempt % 3 * 1000);
            const auto item = co_await with_deadline(rx.receive(), limit);
            if (!item) {
                continue;
            }
            if (!*item) {
                break;
            }
            got.push_back(**item);
        }
        co_return got;
    };
    const auto got = run(consume(std::move(receiver)), 60s);
    producer.join();

    std::vector<int> expected(count);
    for (int i = 0; i < count; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(got, expected);
}

TEST_F(ChannelTest, ItemsFromManySenderThreadsAllArriveInEachSendersOrder) {
    constexpr int threads = 8;
    constexpr int per_thread = 1000;
    auto [sender, receiver] = channel<std::pair<int, int>>();
    std::vector<std::thread> producers;
    producers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        producers.emplace_back([tx = sender, t] {
            for (int i = 0; i < per_thread; ++i) {
                ASSERT_TRUE(tx.send({t, i}));
            }
        });
    }
    { auto own = std::move(sender); }
    const auto consume = [](Receiver<std::pair<int, int>> rx) -> Awaitable<std::vector<int>> {
        std::vector<int> next(threads, 0);
        for (;;) {
            const auto item = co_await rx.receive();
            if (!item) {
                break;
            }
            const auto [from, index] = *item;
            if (next[from] != index) {
                throw std::runtime_error("item out of order");
            }
            ++next[from];
        }
        co_return next;
    };
    const auto counts = run(consume(std::move(receiver)), 60s);
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_EQ(counts, std::vector<int>(threads, per_thread));
}

std::size_t text_size(const std::string& text) {
    return text.size();
}

// What stays queued, in order, after a burst of sends into a bounded channel, and what each send said.
TEST_F(ChannelTest, ABoundedChannelRefusesOrDropsTheOldestPastEitherBound) {
    struct Case {
        const char* what;
        ChannelBounds<std::string> bounds;
        std::vector<std::string> sent;
        std::vector<SendOutcome> outcomes;
        std::vector<std::string> queued;
        std::uint64_t dropped;
    };
    using enum SendOutcome;
    const Case cases[] = {
        {"refused past the item bound; what waits stays",
         {.items = 2, .when_full = WhenFull::refuse},
         {"a", "b", "c"},
         {queued, queued, full},
         {"a", "b"},
         0},
        {"refused past the byte bound",
         {.bytes = 4, .size_of = text_size, .when_full = WhenFull::refuse},
         {"ab", "cd", "e"},
         {queued, queued, full},
         {"ab", "cd"},
         0},
        {"the byte bound reached exactly still takes the item",
         {.bytes = 3, .size_of = text_size, .when_full = WhenFull::refuse},
         {"ab", "c"},
         {queued, queued},
         {"ab", "c"},
         0},
        {"an item alone in the queue is taken whatever its size, and the next waits for room",
         {.bytes = 4, .size_of = text_size, .when_full = WhenFull::refuse},
         {"abcdefgh", "i"},
         {queued, full},
         {"abcdefgh"},
         0},
        {"the oldest go past the item bound, counted",
         {.items = 2, .when_full = WhenFull::drop_oldest},
         {"a", "b", "c", "d"},
         {queued, queued, queued, queued},
         {"c", "d"},
         2},
        {"the oldest go until the new item fits the byte bound",
         {.bytes = 5, .size_of = text_size, .when_full = WhenFull::drop_oldest},
         {"ab", "cd", "e", "fgh"},
         {queued, queued, queued, queued},
         {"e", "fgh"},
         2},
        {"an item larger than the byte bound replaces everything and stays",
         {.bytes = 4, .size_of = text_size, .when_full = WhenFull::drop_oldest},
         {"ab", "cd", "efghij"},
         {queued, queued, queued},
         {"efghij"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [sender, receiver] = bounded_channel<std::string>(c.bounds);
        std::vector<SendOutcome> outcomes;
        outcomes.reserve(c.sent.size());
        for (const auto& item : c.sent) {
            outcomes.push_back(sender.offer(item));
        }
        EXPECT_EQ(outcomes, c.outcomes);
        std::vector<std::string> queued_items;
        while (auto item = receiver.try_receive()) {
            queued_items.push_back(std::move(*item));
        }
        EXPECT_EQ(queued_items, c.queued);
        EXPECT_EQ(receiver.dropped(), c.dropped);
    }
}

TEST_F(ChannelTest, TakingAnItemMakesRoomAgainAndAClosedChannelSaysSo) {
    auto [sender, receiver] = bounded_channel<std::string>(
        {.items = 1, .bytes = 2, .size_of = text_size, .when_full = WhenFull::refuse});
    EXPECT_EQ(sender.offer("ab"), SendOutcome::queued);
    EXPECT_EQ(sender.offer("c"), SendOutcome::full);
    EXPECT_FALSE(sender.send("c"));
    EXPECT_EQ(run(receiver.receive()), "ab");
    EXPECT_EQ(sender.offer("cd"), SendOutcome::queued);
    { auto gone = std::move(receiver); }
    EXPECT_EQ(sender.offer("e"), SendOutcome::closed);
}

} // namespace
} // namespace halvaro::async

#include <halvaro/core/queue_manager.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace halvaro::core {
namespace {

inference::TaskData task(std::string id, std::uint8_t priority = 0) {
    inference::TaskData t;
    t.task_id = std::move(id);
    t.task_type = "chat";
    t.model_name = "m";
    t.priority = priority;
    return t;
}

std::vector<std::string> drain(QueueManager& queue) {
    std::vector<std::string> ids;
    while (auto next = queue.dequeue()) {
        ids.push_back(next->task_id);
    }
    return ids;
}

TEST(QueueManager, OrdersByPriorityWithEarlierTasksFirstAmongEquals) {
    QueueManager queue(10);
    for (auto [id, priority] : {std::pair{"a", 5}, {"b", 9}, {"c", 5}, {"d", 0}, {"e", 9}, {"f", 255}}) {
        ASSERT_TRUE(queue.enqueue(task(id, static_cast<std::uint8_t>(priority))));
    }
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"f", "b", "e", "a", "c", "d"}));
    EXPECT_EQ(queue.dequeue(), std::nullopt);
}

TEST(QueueManager, AcceptsUpToTwiceTheCapacityCountingQueuedAndRunning) {
    struct Case {
        std::uint64_t configured;
        std::size_t limit;
    };
    // A configured 0 counts as 1.
    for (auto [configured, limit] : {Case{0, 2}, Case{1, 2}, Case{3, 6}}) {
        const auto queue = std::make_shared<QueueManager>(configured);
        std::vector<ExecutorSlot> running;
        for (std::size_t i = 0; i < limit; ++i) {
            EXPECT_TRUE(queue->has_capacity()) << configured;
            auto t = task("t" + std::to_string(i));
            if (i % 2 == 0) {
                running.push_back(QueueManager::start_executor(queue, t));
            } else {
                ASSERT_TRUE(queue->enqueue(t));
            }
        }
        EXPECT_FALSE(queue->has_capacity()) << configured;
        auto full = queue->enqueue(task("late"));
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().top(),
                  "queue full (" + std::to_string(limit) + "/" + std::to_string(limit) + " capacity)");
        // The rejected task left no trace, and dequeue ignores the capacity.
        EXPECT_EQ(drain(*queue).size(), limit / 2);
    }
}

// How many more tasks `queue` would take now; it takes them and drops them again. Nothing may be queued.
std::size_t room_left(QueueManager& queue) {
    std::size_t room = 0;
    while (queue.enqueue(task("probe"))) {
        ++room;
    }
    drain(queue);
    return room;
}

// Regression: the capacity counted running entries, of which copies of one `taskId` have one, so a peer
// that repeated an id started tasks without bound.
TEST(QueueManager, EachExecutorHoldsOneShareOfTheCapacityWhateverItsTaskIdUntilItsSlotGoes) {
    const auto queue = std::make_shared<QueueManager>(1);
    std::vector<ExecutorSlot> running;
    running.push_back(QueueManager::start_executor(queue, task("dup")));
    EXPECT_EQ(room_left(*queue), 1U);
    running.push_back(QueueManager::start_executor(queue, task("dup")));
    EXPECT_FALSE(queue->has_capacity());
    EXPECT_EQ(queue->enqueue(task("late")).error().top(), "queue full (2/2 capacity)");

    // The entry rules stay: the copies share one entry, so only the first to end is counted.
    queue->mark_completed("dup");
    queue->mark_failed("dup");
    EXPECT_EQ(queue->task_counts(), (TaskCounts{1, 0}));
    EXPECT_EQ(room_left(*queue), 0U) << "a count frees no share; the slot's end does";

    // Each slot gives its share back once, however often it is released or moved.
    running.front().release();
    running.front().release();
    EXPECT_EQ(room_left(*queue), 1U);
    ExecutorSlot moved = std::move(running.back());
    running.clear();
    EXPECT_EQ(room_left(*queue), 1U) << "the moved slot still holds its share, the moved-from ones none";
    moved = QueueManager::start_executor(queue, task("other"));
    EXPECT_EQ(room_left(*queue), 1U) << "the replaced share went as the new one came";
    moved.release();
    EXPECT_EQ(room_left(*queue), 2U);
    EXPECT_EQ(queue->task_counts(), (TaskCounts{1, 0}));
}

TEST(QueueManager, AHugeCapacityDoesNotWrapAround) {
    QueueManager queue(std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(queue.has_capacity());
    EXPECT_TRUE(queue.enqueue(task("t")));
}

TEST(QueueManager, CountsOnlyTasksThatHadARunningEntry) {
    QueueManager queue(1);
    EXPECT_EQ(queue.task_counts(), (TaskCounts{0, 0}));
    queue.mark_failed("never-ran");
    queue.mark_completed("never-ran");
    EXPECT_EQ(queue.task_counts(), (TaskCounts{0, 0}));

    // Two running tasks with one identifier share one entry: only the first to finish is counted.
    queue.mark_running(task("dup"));
    queue.mark_running(task("dup"));
    queue.mark_completed("dup");
    queue.mark_failed("dup");
    EXPECT_EQ(queue.task_counts(), (TaskCounts{1, 0}));

    queue.mark_running(task("bad"));
    queue.mark_failed("bad");
    EXPECT_EQ(queue.task_counts(), (TaskCounts{1, 1}));
}

TEST(QueueManager, KeepsItsCountsConsistentUnderConcurrentUse) {
    QueueManager queue(1000);
    constexpr int threads = 4;
    constexpr int per_thread = 250;
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&queue, w] {
            for (int i = 0; i < per_thread; ++i) {
                auto t = task(std::to_string(w) + "-" + std::to_string(i));
                queue.mark_running(t);
                if (i % 2 == 0) {
                    queue.mark_completed(t.task_id);
                } else {
                    queue.mark_failed(t.task_id);
                }
            }
        });
    }
    workers.clear();
    EXPECT_EQ(queue.task_counts(), (TaskCounts{threads * per_thread / 2, threads * per_thread / 2}));
    EXPECT_TRUE(queue.has_capacity());
}

} // namespace
} // namespace halvaro::core

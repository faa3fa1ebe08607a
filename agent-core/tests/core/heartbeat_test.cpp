#include <halvaro/core/heartbeat.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;

TEST(Heartbeat, PayloadGoesOutWithSortedKeysIntegerCountersAndNullForNonFiniteFigures) {
    HeartbeatPayload payload{.cpu_percent = 12.5,
                             .memory_percent = 50,
                             .load_avg = 0.25,
                             .uptime = 3725,
                             .tasks_completed = 5,
                             .tasks_failed = 2};
    EXPECT_EQ(
        support::dump_json(heartbeat_json(payload)),
        R"({"cpuPercent":12.5,"loadAvg":0.25,"memoryPercent":50.0,"status":"online","tasksCompleted":5,)"
        R"("tasksFailed":2,"uptime":3725})");
    payload.cpu_percent = std::numeric_limits<double>::quiet_NaN();
    payload.load_avg = std::numeric_limits<double>::infinity();
    EXPECT_EQ(heartbeat_json(payload)["cpuPercent"], nullptr);
    EXPECT_EQ(heartbeat_json(payload)["loadAvg"], nullptr);
}

TEST(Heartbeat, SnapshotTakesTheCountersBeforeTheSample) {
    QueueManager queue(4);
    inference::TaskData task;
    for (const char* id : {"a", "b", "c", "d", "e", "f", "g"}) {
        task.task_id = id;
        queue.mark_running(task);
    }
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        queue.mark_completed(id);
    }
    queue.mark_failed("f");
    queue.mark_failed("g");
    task.task_id = "late";
    queue.mark_running(task);

    HeartbeatOptions options;
    // A task that finishes during the sample's window is counted in the next heartbeat, not this one.
    options.system.sleep = [&](std::chrono::nanoseconds window) {
        EXPECT_EQ(window, 200ms);
        queue.mark_completed("late");
    };
    options.uptime = [] { return std::uint64_t{3725}; };
    const HeartbeatPayload payload = heartbeat_snapshot(queue, options);
    EXPECT_EQ(payload.status, "online");
    EXPECT_EQ(payload.tasks_completed, 5U);
    EXPECT_EQ(payload.tasks_failed, 2U);
    EXPECT_EQ(payload.uptime, 3725U);
    EXPECT_GE(payload.memory_percent, 0.0);
    EXPECT_EQ(queue.task_counts(), (TaskCounts{6, 2}));
}

TEST(Heartbeat, PeriodIsAtLeastOneSecond) {
    EXPECT_EQ(heartbeat_period(0), 1s);
    EXPECT_EQ(heartbeat_period(30), 30s);
    EXPECT_GT(heartbeat_period(std::numeric_limits<std::uint64_t>::max()), 24h);
}

} // namespace
} // namespace halvaro::core

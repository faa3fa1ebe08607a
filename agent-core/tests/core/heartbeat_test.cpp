#include "ws_client_fixture.hpp"

#include <halvaro/async/task.hpp>
#include <halvaro/core/heartbeat.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using support::Json;
using testing::WsAction;
using testing::WsFrame;
using testing::WsScript;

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

// The loop's clock in the test's hands. Each wait records the tick time it asks for and returns when the
// test lets one tick go; the time then moves on to that tick's time if it lies ahead, and each sample moves
// it by its window and by what the script adds. Samples are numbered from 1, and each heartbeat reports
// its sample's number as its uptime.
struct FakeSchedule {
    std::mutex mutex;
    std::condition_variable changed;
    Clock::time_point time = Clock::time_point{} + 1h;
    std::vector<Clock::time_point> asked;
    std::uint64_t samples = 0;
    std::uint64_t slow_sample = 0;
    Clock::duration slow_by{};
    std::uint64_t failing_sample = 0;

    Clock::time_point now() {
        const std::lock_guard lock(mutex);
        return time;
    }

    void sample(std::chrono::nanoseconds window) {
        const std::lock_guard lock(mutex);
        ++samples;
        if (samples == failing_sample) {
            throw std::runtime_error("the sample failed");
        }
        time += window + (samples == slow_sample ? slow_by : Clock::duration{});
    }

    std::uint64_t uptime() {
        const std::lock_guard lock(mutex);
        return samples;
    }

    // True once the loop has asked for `count` tick times.
    bool asked_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return asked.size() >= count; });
    }
};

async::Awaitable<void> wait_for_tick(std::shared_ptr<FakeSchedule> schedule,
                                     std::shared_ptr<async::Receiver<int>> ticks, Clock::time_point at) {
    {
        const std::lock_guard lock(schedule->mutex);
        schedule->asked.push_back(at);
    }
    schedule->changed.notify_all();
    auto tick = co_await ticks->receive();
    (void)tick;
    const std::lock_guard lock(schedule->mutex);
    schedule->time = std::max(schedule->time, at);
}

using HeartbeatLoop = WsClientTest;

TEST_F(HeartbeatLoop, TicksKeepTheirScheduleThroughASlowSampleALostConnectionAndAFailedSnapshot) {
    server_.on_websocket({WsScript{}});
    const auto [client, events] = make();
    ASSERT_TRUE(connect(client));

    auto queue = std::make_shared<QueueManager>(2);
    inference::TaskData task;
    for (const char* id : {"done", "failed"}) {
        task.task_id = id;
        queue->mark_running(task);
    }
    queue->mark_completed("done");
    queue->mark_failed("failed");

    constexpr Clock::duration interval = 30s;
    auto schedule = std::make_shared<FakeSchedule>();
    // The second sample takes two and a half periods: the ticks it overruns are still due, one each.
    schedule->slow_sample = 2;
    schedule->slow_by = 75s;
    schedule->failing_sample = 5;
    const Clock::time_point start = schedule->time;
    auto [ticks_tx, ticks_rx] = async::channel<int>();
    auto ticks = std::make_shared<async::Receiver<int>>(std::move(ticks_rx));
    HeartbeatOptions options;
    options.system.sleep = [schedule](std::chrono::nanoseconds window) { schedule->sample(window); };
    options.uptime = [schedule] { return schedule->uptime(); };
    options.now = [schedule] { return schedule->now(); };
    options.wait_until = [schedule, ticks](Clock::time_point at) {
        return wait_for_tick(schedule, ticks, at);
    };
    auto loop = async::spawn(runtime.executor(), run_heartbeat_loop(client, interval, queue, options,
                                                                    runtime.blocking_executor()));
    const auto tick = [&ticks_tx, &schedule](std::size_t asked) {
        ASSERT_TRUE(schedule->asked_for(asked)) << "tick " << asked - 1 << " was never waited for";
        ASSERT_TRUE(ticks_tx.send(0));
    };

    // Ticks 0 and 1 go out on the first connection.
    ASSERT_NO_FATAL_FAILURE(tick(1));
    ASSERT_NO_FATAL_FAILURE(tick(2));
    ASSERT_EQ(frames(0, WsFrame::Kind::text, 2).size(), 2U);
    // The backend drops the connection: tick 2 samples, and its heartbeat goes nowhere.
    ASSERT_TRUE(server_.push_websocket(0, WsAction::reset()));
    const auto dropped = next_event(events);
    ASSERT_TRUE(dropped && std::holds_alternative<ws_event::Disconnected>(*dropped));
    ASSERT_NO_FATAL_FAILURE(tick(3));
    // Disconnected on this side as well: tick 3's send fails. Asking for tick 4's time means that it has
    // returned.
    run(client.disconnect());
    ASSERT_NO_FATAL_FAILURE(tick(4));
    ASSERT_TRUE(schedule->asked_for(5));
    EXPECT_EQ(schedule->uptime(), 4U) << "a tick without a connection still samples";
    // On the next connection tick 4's snapshot fails, and tick 5 is as usual.
    ASSERT_TRUE(connect(client));
    ASSERT_NO_FATAL_FAILURE(tick(5));
    ASSERT_NO_FATAL_FAILURE(tick(6));
    ASSERT_TRUE(schedule->asked_for(7));
    loop.abort();
    EXPECT_TRUE(run(loop.join()).aborted());

    // Milliseconds after the start: the first tick at once, then start + k x interval.
    std::vector<std::int64_t> asked;
    for (const auto at : schedule->asked) {
        asked.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count());
    }
    EXPECT_EQ(asked, (std::vector<std::int64_t>{0, 30'000, 60'000, 90'000, 120'000, 150'000, 180'000}));

    const auto heartbeats = [this](std::size_t connection, std::size_t count) {
        std::vector<std::string> data;
        for (const auto& frame : frames(connection, WsFrame::Kind::text, count)) {
            const Json message = Json::parse(frame.data);
            EXPECT_EQ(message["type"], "node:heartbeat");
            data.push_back(support::dump_json(message["data"]));
        }
        return data;
    };
    const auto first = heartbeats(0, 2);
    ASSERT_EQ(first.size(), 2U);
    for (std::size_t i = 0; i < first.size(); ++i) {
        const Json data = Json::parse(first[i]);
        EXPECT_EQ(data["uptime"], i + 1);
        EXPECT_EQ(data["tasksCompleted"], 1);
        EXPECT_EQ(data["tasksFailed"], 1);
    }
    const auto second = heartbeats(1, 2);
    ASSERT_EQ(second.size(), 2U);
    // The lost heartbeats are not sent again; the failed snapshot gives "online" and zeros.
    EXPECT_EQ(second[0], R"({"cpuPercent":0.0,"loadAvg":0.0,"memoryPercent":0.0,"status":"online",)"
                         R"("tasksCompleted":0,"tasksFailed":0,"uptime":0})");
    EXPECT_EQ(Json::parse(second[1])["uptime"], 6);
    EXPECT_EQ(Json::parse(second[1])["tasksCompleted"], 1);
}

} // namespace
} // namespace halvaro::core

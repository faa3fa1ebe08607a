#pragma once

#include "stats.hpp"

#include <halvaro/testing/fake_http_server.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace halvaro::bench {

// How the backend hands out one batch of tasks.
struct FeedPlan {
    std::size_t tasks = 0;
    // Closed loop: a new task goes out whenever one has its final report, keeping this many out at once.
    std::size_t window = 1;
    // Above zero: open loop instead, one task every 1/rate seconds whatever the agent does.
    double rate_per_second = 0;
    // Gives up waiting for the last final reports after this long.
    std::chrono::seconds bound{120};
};

struct FeedOutcome {
    std::size_t completed = 0;
    std::size_t failed = 0;
    std::size_t rejected = 0;
    bool finished = false; // every task had its final report within the bound
    Clock::duration elapsed{};
    // From the assignment's push to the backend's read of its "task:complete", one per completed task.
    std::vector<std::int64_t> latencies_ns;
    // From the push to the backend's read of "task:accept".
    std::vector<std::int64_t> accept_latencies_ns;

    [[nodiscard]] double tasks_per_second() const;
};

// The backend's side of an agent under load, on one WebSocket connection of `backend`: it assigns tasks
// and watches the agent's messages for their final reports. Thread: `script()`'s listener runs on the
// server's thread; `feed` blocks the calling thread, which must not be the server's.
class TaskFeeder {
public:
    explicit TaskFeeder(testing::FakeHttpServer& backend)
        : backend_(&backend) {}
    TaskFeeder(const TaskFeeder&) = delete;
    TaskFeeder& operator=(const TaskFeeder&) = delete;

    // The script for the agent's connection: the backend's "connected", then the feeder listens. Messages
    // are not recorded, so a long run keeps no history in the server.
    [[nodiscard]] testing::WsScript script();

    // True once the agent has sent its first heartbeat (its loops run), false when `bound` passes first.
    bool wait_for_heartbeat(std::chrono::milliseconds bound);

    // Plays one batch on the first connection and waits for its final reports.
    FeedOutcome feed(const FeedPlan& plan);

private:
    void on_message(std::size_t connection, std::string_view text);
    void assign(std::size_t slot);

    testing::FakeHttpServer* backend_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool heartbeat_seen_ = false;
    // The batch in play; guarded by `mutex_`.
    std::uint64_t first_id_ = 0; // task ids are unique over the feeder's life
    std::uint64_t next_id_ = 0;  // for the next batch
    std::size_t issued_ = 0;
    std::size_t reported_ = 0;
    bool closed_loop_ = false;
    std::vector<Clock::time_point> assigned_at_;
    Clock::time_point last_report_{};
    FeedOutcome outcome_;
};

} // namespace halvaro::bench

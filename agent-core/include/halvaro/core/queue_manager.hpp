#pragma once

#include <halvaro/inference/task_data.hpp>
#include <halvaro/support/error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace halvaro::core {

struct TaskCounts {
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;

    friend bool operator==(const TaskCounts&, const TaskCounts&) = default;
};

// The agent's bookkeeping of tasks: accepted tasks waiting to start (highest priority first, first come
// first among equals), the running set by `taskId`, and the finished counters the heartbeat reports.
// Acceptance is bounded by twice the capacity: the intake loop starts every task it takes at once.
//
// Thread safety: every operation takes the one lock, does its work and releases it before returning; none
// waits for anything while holding it, so it may be called from worker threads and the blocking pool alike.
class QueueManager {
public:
    // A capacity of 0 counts as 1.
    explicit QueueManager(std::uint64_t max_concurrent_tasks);

    [[nodiscard]] bool has_capacity() const;
    // Fails with "queue full ({used}/{limit} capacity)" and drops the task when no room is left.
    [[nodiscard]] support::Status enqueue(inference::TaskData task);
    [[nodiscard]] std::optional<inference::TaskData> dequeue();
    // A running entry with the same `taskId` is replaced.
    void mark_running(const inference::TaskData& task);
    // Only a task that has a running entry is counted.
    void mark_completed(const std::string& task_id);
    void mark_failed(const std::string& task_id);
    [[nodiscard]] TaskCounts task_counts() const;

    [[nodiscard]] std::size_t max_concurrent() const noexcept { return max_concurrent_; }

private:
    [[nodiscard]] std::size_t used() const noexcept { return running_.size() + queue_.size(); }
    [[nodiscard]] std::size_t limit() const noexcept;

    mutable std::mutex mutex_;
    std::deque<inference::TaskData> queue_;
    std::unordered_map<std::string, inference::TaskData> running_;
    const std::size_t max_concurrent_;
    TaskCounts counts_;
};

} // namespace halvaro::core

#pragma once

#include <halvaro/inference/task_data.hpp>
#include <halvaro/support/error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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

class QueueManager;

// One executor's share of the capacity, from the moment its task is taken from the queue until the executor
// ends, however it ends: finished, failed, timed out, aborted, ended by an exception, or dropped before it
// ran. Its owner is the executor's frame, so that the share goes back (`release`, or the destructor) exactly
// once. Move-only; a moved-from slot holds no share. It keeps its queue alive.
// Thread safety: one slot is used by one owner at a time; slots of one queue may be released concurrently.
class ExecutorSlot {
public:
    ExecutorSlot(ExecutorSlot&& other) noexcept;
    ExecutorSlot& operator=(ExecutorSlot&& other) noexcept;
    ExecutorSlot(const ExecutorSlot&) = delete;
    ExecutorSlot& operator=(const ExecutorSlot&) = delete;
    ~ExecutorSlot();

    // Gives the share back now; afterwards the slot holds none, and this does nothing.
    void release() noexcept;

private:
    friend class QueueManager;
    explicit ExecutorSlot(std::shared_ptr<QueueManager> queue) noexcept;

    std::shared_ptr<QueueManager> queue_;
};

// The agent's bookkeeping of tasks: accepted tasks waiting to start (highest priority first, first come
// first among equals), the running set by `taskId`, and the finished counters the heartbeat reports.
// Acceptance is bounded by twice the capacity, counting each queued task and each running executor (its
// `ExecutorSlot`), not the running entries: copies of one `taskId` share an entry, but each runs. The intake
// loop starts every task it takes at once.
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
    // A running entry with the same `taskId` is replaced. Takes no share of the capacity: `start_executor`
    // does.
    void mark_running(const inference::TaskData& task);
    // Marks `task` running, as `mark_running` does, and takes one share of the capacity for its executor,
    // held by the slot returned.
    [[nodiscard]] static ExecutorSlot start_executor(const std::shared_ptr<QueueManager>& queue,
                                                     const inference::TaskData& task);
    // Only a task that has a running entry is counted.
    void mark_completed(const std::string& task_id);
    void mark_failed(const std::string& task_id);
    [[nodiscard]] TaskCounts task_counts() const;

    [[nodiscard]] std::size_t max_concurrent() const noexcept { return max_concurrent_; }

private:
    friend class ExecutorSlot;
    void end_executor() noexcept;

    [[nodiscard]] std::size_t used() const noexcept { return executors_ + queue_.size(); }
    [[nodiscard]] std::size_t limit() const noexcept;

    mutable std::mutex mutex_;
    std::deque<inference::TaskData> queue_;
    std::unordered_map<std::string, inference::TaskData> running_;
    std::size_t executors_ = 0; // the slots that hold a share
    const std::size_t max_concurrent_;
    TaskCounts counts_;
};

} // namespace halvaro::core

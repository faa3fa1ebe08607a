#include <halvaro/core/queue_manager.hpp>

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

namespace halvaro::core {

namespace {

std::size_t capacity_of(std::uint64_t configured) {
    const auto capped = std::min<std::uint64_t>(configured, std::numeric_limits<std::size_t>::max());
    return capped == 0 ? 1 : static_cast<std::size_t>(capped);
}

} // namespace

ExecutorSlot::ExecutorSlot(std::shared_ptr<QueueManager> queue) noexcept
    : queue_(std::move(queue)) {}

ExecutorSlot::ExecutorSlot(ExecutorSlot&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)) {}

ExecutorSlot& ExecutorSlot::operator=(ExecutorSlot&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::exchange(other.queue_, nullptr);
    }
    return *this;
}

ExecutorSlot::~ExecutorSlot() {
    release();
}

void ExecutorSlot::release() noexcept {
    if (const auto queue = std::exchange(queue_, nullptr)) {
        queue->end_executor();
    }
}

QueueManager::QueueManager(std::uint64_t max_concurrent_tasks)
    : max_concurrent_(capacity_of(max_concurrent_tasks)) {}

std::size_t QueueManager::limit() const noexcept {
    // A huge configured capacity must not wrap around to a tiny limit.
    constexpr auto max = std::numeric_limits<std::size_t>::max();
    return max_concurrent_ > max / 2 ? max : max_concurrent_ * 2;
}

bool QueueManager::has_capacity() const {
    const std::lock_guard lock(mutex_);
    return used() < limit();
}

support::Status QueueManager::enqueue(inference::TaskData task) {
    const std::lock_guard lock(mutex_);
    if (used() >= limit()) {
        return support::fail("queue full (" + std::to_string(used()) + "/" + std::to_string(limit()) +
                             " capacity)");
    }
    const auto position = std::find_if(queue_.begin(), queue_.end(), [&](const inference::TaskData& queued) {
        return queued.priority < task.priority;
    });
    queue_.insert(position, std::move(task));
    return {};
}

std::optional<inference::TaskData> QueueManager::dequeue() {
    const std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        return std::nullopt;
    }
    inference::TaskData front = std::move(queue_.front());
    queue_.pop_front();
    return front;
}

void QueueManager::mark_running(const inference::TaskData& task) {
    const std::lock_guard lock(mutex_);
    running_.insert_or_assign(task.task_id, task);
}

ExecutorSlot QueueManager::start_executor(const std::shared_ptr<QueueManager>& queue,
                                          const inference::TaskData& task) {
    const std::lock_guard lock(queue->mutex_);
    queue->running_.insert_or_assign(task.task_id, task);
    ++queue->executors_;
    return ExecutorSlot(queue);
}

void QueueManager::end_executor() noexcept {
    const std::lock_guard lock(mutex_);
    // Each slot gives its share back once, so the count never goes below the slots that hold one.
    assert(executors_ > 0);
    --executors_;
}

void QueueManager::mark_completed(const std::string& task_id) {
    const std::lock_guard lock(mutex_);
    if (running_.erase(task_id) != 0) {
        ++counts_.completed;
    }
}

void QueueManager::mark_failed(const std::string& task_id) {
    const std::lock_guard lock(mutex_);
    if (running_.erase(task_id) != 0) {
        ++counts_.failed;
    }
}

TaskCounts QueueManager::task_counts() const {
    const std::lock_guard lock(mutex_);
    return counts_;
}

} // namespace halvaro::core

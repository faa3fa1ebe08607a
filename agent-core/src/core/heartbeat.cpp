#include <halvaro/core/heartbeat.hpp>
#include <halvaro/core/task_runner.hpp>
#include <halvaro/platform/platform.hpp>

#include <cmath>

namespace halvaro::core {

using support::Json;

HeartbeatPayload heartbeat_snapshot(const QueueManager& queue, const HeartbeatOptions& options) {
    const TaskCounts counts = queue.task_counts();
    const SystemMetrics sample = sample_system_metrics(options.system);
    HeartbeatPayload payload;
    payload.cpu_percent = sample.cpu_percent;
    payload.memory_percent = sample.memory_percent;
    payload.load_avg = sample.load_average[0];
    payload.uptime = options.uptime ? options.uptime() : platform::seconds_since_boot();
    payload.tasks_completed = counts.completed;
    payload.tasks_failed = counts.failed;
    return payload;
}

Json heartbeat_json(const HeartbeatPayload& payload) {
    const auto number = [](double value) { return std::isfinite(value) ? Json(value) : Json(); };
    return Json{
        {"status", payload.status},
        {"cpuPercent", number(payload.cpu_percent)},
        {"memoryPercent", number(payload.memory_percent)},
        {"loadAvg", number(payload.load_avg)},
        {"uptime", payload.uptime},
        {"tasksCompleted", payload.tasks_completed},
        {"tasksFailed", payload.tasks_failed},
    };
}

std::chrono::seconds heartbeat_period(std::uint64_t seconds) noexcept {
    return std::max(saturated_seconds(seconds), std::chrono::seconds(1));
}

} // namespace halvaro::core

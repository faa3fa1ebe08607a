#pragma once

#include <halvaro/core/queue_manager.hpp>
#include <halvaro/core/system_info.hpp>
#include <halvaro/support/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace halvaro::core {

// One heartbeat: the node is alive, and this is how loaded it is.
struct HeartbeatPayload {
    std::string status = "online";
    double cpu_percent = 0;
    double memory_percent = 0;
    double load_avg = 0;      // one-minute load average
    std::uint64_t uptime = 0; // seconds since the machine started
    std::uint64_t tasks_completed = 0;
    std::uint64_t tasks_failed = 0;

    friend bool operator==(const HeartbeatPayload&, const HeartbeatPayload&) = default;
};

struct HeartbeatOptions {
    SystemInfoOptions system;
    // Seconds since the machine started; empty: the platform's clock.
    std::function<std::uint64_t()> uptime;
};

// The counters (read before the sample), a 200 ms load sample and the uptime. Blocks for the sample: run it
// on the blocking pool.
[[nodiscard]] HeartbeatPayload heartbeat_snapshot(const QueueManager& queue,
                                                  const HeartbeatOptions& options = {});

// The payload as the data of a "node:heartbeat" message; a figure that is not finite is null.
[[nodiscard]] support::Json heartbeat_json(const HeartbeatPayload& payload);

// The heartbeat period for `seconds` of configuration: at least one second, so that 0 cannot spin.
[[nodiscard]] std::chrono::seconds heartbeat_period(std::uint64_t seconds) noexcept;

} // namespace halvaro::core

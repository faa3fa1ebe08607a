#pragma once

#include <halvaro/async/async_mutex.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/core/queue_manager.hpp>
#include <halvaro/core/system_info.hpp>
#include <halvaro/support/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
    // The schedule's clock: when the loop starts, and the wait for a tick's time (at once for a time already
    // past). Empty: the steady clock and a timer on the loop's executor.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<async::Awaitable<void>(std::chrono::steady_clock::time_point)> wait_until;
};

// The counters (read before the sample), a 200 ms load sample and the uptime. Blocks for the sample: run it
// on the blocking pool.
[[nodiscard]] HeartbeatPayload heartbeat_snapshot(const QueueManager& queue,
                                                  const HeartbeatOptions& options = {});

// The payload as the data of a "node:heartbeat" message; a figure that is not finite is null.
[[nodiscard]] support::Json heartbeat_json(const HeartbeatPayload& payload);

// The heartbeat period for `seconds` of configuration: at least one second, so that 0 cannot spin.
[[nodiscard]] std::chrono::seconds heartbeat_period(std::uint64_t seconds) noexcept;

class WsClient;

// The heartbeat's period and the slot of its running loop, shared by the start routine and the intake loop.
// The loop belongs to the agent's task group; the slot holds what stops it early.
struct Heartbeat {
    explicit Heartbeat(std::chrono::steady_clock::duration period)
        : interval(period) {}

    std::chrono::steady_clock::duration interval;
    async::AsyncMutex<std::optional<async::AbortHandle>> task;
};

// Sends "node:heartbeat" at start + k x `interval` for every k (a tick that falls behind comes at once, none
// is skipped), each with a fresh snapshot taken on `blocking`; a snapshot that fails gives zeros, a send
// that fails is dropped. Runs until aborted.
async::Awaitable<void> run_heartbeat_loop(WsClient ws, std::chrono::steady_clock::duration interval,
                                          std::shared_ptr<QueueManager> queue, HeartbeatOptions options,
                                          async::BlockingExecutor blocking);

// Aborts the running loop, if any, and empties the slot.
async::Awaitable<void> stop_heartbeat(std::shared_ptr<Heartbeat> heartbeat);

} // namespace halvaro::core

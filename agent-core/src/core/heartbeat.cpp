#include <halvaro/async/run_blocking.hpp>
#include <halvaro/core/heartbeat.hpp>
#include <halvaro/core/task_runner.hpp>
#include <halvaro/core/websocket.hpp>
#include <halvaro/platform/platform.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

async::Awaitable<void> run_heartbeat_loop(WsClient ws, std::chrono::steady_clock::duration interval,
                                          std::shared_ptr<QueueManager> queue, HeartbeatOptions options,
                                          async::BlockingExecutor blocking) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    // The ticks' times follow from the start alone, so the time a heartbeat takes never shifts the next.
    auto next_tick = options.now ? options.now() : std::chrono::steady_clock::now();
    for (;;) {
        if (options.wait_until) {
            co_await options.wait_until(next_tick);
        } else {
            timer.expires_at(next_tick);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        next_tick += interval;

        HeartbeatPayload payload;
        try {
            auto snapshot = [queue, options] { return heartbeat_snapshot(*queue, options); };
            payload = co_await async::run_blocking(blocking, std::move(snapshot));
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) {
                throw;
            }
            payload = HeartbeatPayload{};
        } catch (const std::exception&) {
            payload = HeartbeatPayload{};
        }
        // No connection, or a closed writer: this heartbeat is lost; the next tick tries again.
        (void)ws.send_typed_message("node:heartbeat", heartbeat_json(payload));
    }
}

async::Awaitable<void> stop_heartbeat(std::shared_ptr<Heartbeat> heartbeat) {
    auto slot = co_await heartbeat->task.lock();
    if (*slot) {
        (*slot)->abort();
        slot->reset();
    }
}

} // namespace halvaro::core

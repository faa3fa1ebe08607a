#pragma once

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/async/channel.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/async/task_group.hpp>
#include <halvaro/core/queue_manager.hpp>
#include <halvaro/core/websocket.hpp>
#include <halvaro/inference/task_data.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace halvaro::core {

// Outgoing messages travel as JSON objects with a "type"; the pump makes the rest the envelope's data.
using OutboundSender = async::Sender<support::Json>;
using OutboundReceiver = async::Receiver<support::Json>;

// What may wait for the outbound pump: the intake loop's answer to each assignment (accept or reject) and the
// executors' reports (progress, complete or fail), at most four for each of the tasks in flight, which the
// queue bounds at twice the capacity. The pump hands each on to the connection's write queue at once,
// without a wait, so what piles up here is only what is posted while the pump waits for a worker: under a
// flood of assignments, a reject for each. The bounds are those of the write queue that the pump feeds
// (`ws_write_queue_items`, `ws_write_queue_bytes`): a backend that has sent 16,384 assignments faster than
// the node can answer them, or a result at the engine reply's cap with room beside it. Past either the
// oldest go, counted (`OutboundReceiver::dropped`), and the pump closes the connection
// (`outbound_message_pump`).
struct OutboundBounds {
    std::size_t items = ws_write_queue_items;
    std::size_t bytes = ws_write_queue_bytes;
};

// What a posted message counts for against `OutboundBounds::bytes`: its members, and the text of its
// strings and of those of its objects, where a reply's size lies (the task's id, a reason, an error, a
// result's response). Cheap, as the channel's lock asks: a reply has a handful of members.
[[nodiscard]] std::size_t outbound_size(const support::Json& message) noexcept;

// Makes the channel from the intake loop and the executors to the outbound pump, within `bounds`; past them
// the oldest messages are dropped and counted.
[[nodiscard]] std::pair<OutboundSender, OutboundReceiver> outbound_channel(OutboundBounds bounds = {});

// What the intake loop hands every executor: the one queue, the one engine and the time limit of a task,
// and the group that owns the executors (the agent's, so that stopping the agent stops them).
struct TaskRunner {
    std::shared_ptr<QueueManager> queue;
    std::shared_ptr<const ai_engine::AiEngine> engine;
    std::chrono::seconds task_timeout{120};
    async::TaskGroup executors;
};

// A time limit of `seconds`, saturated so that a huge configured value cannot overflow the clock.
[[nodiscard]] std::chrono::seconds saturated_seconds(std::uint64_t seconds) noexcept;

namespace outgoing {
[[nodiscard]] support::Json accept(const std::string& task_id);
[[nodiscard]] support::Json reject(const std::string& task_id, const std::string& reason);
[[nodiscard]] support::Json progress(const std::string& task_id, int progress);
[[nodiscard]] support::Json complete(const std::string& task_id, std::uint64_t processing_time_ms,
                                     const ai_engine::TaskOutput& output);
[[nodiscard]] support::Json fail(const std::string& task_id, std::uint64_t processing_time_ms,
                                 const std::string& error);
} // namespace outgoing

// What the outbound pump sends for one posted message: its "type" when that is a string (else "unknown"),
// and the message without its "type" as the data.
struct OutgoingEnvelope {
    std::string type;
    support::Json data;
};
[[nodiscard]] OutgoingEnvelope split_outgoing(support::Json message);

// Runs one accepted task: progress 10, the engine raced against the time limit, the queue's count, complete
// or fail with the processing time, then progress 100. A fault inside the engine or its provider (an
// exception) is reported as a failure too, so every task leaves the running set and gets its reports. The
// executor holds the engine until it ends, and `slot`, its share of the queue's capacity: the share goes back
// before the complete or fail is posted, or when the executor's frame goes (aborted, or never run).
async::Awaitable<void> run_task(inference::TaskData task, std::shared_ptr<const ai_engine::AiEngine> engine,
                                std::shared_ptr<QueueManager> queue, ExecutorSlot slot,
                                std::chrono::seconds time_limit, OutboundSender outbound);

// The intake loop's handling of one assigned task: decode, accept or reject against the capacity, queue,
// and start the executor for the task taken from the queue on `executor`, in `runner.executors`, without
// waiting for it.
// Errors: "failed to deserialise task payload", "failed to enqueue accepted task", each over its cause.
[[nodiscard]] support::Status handle_assigned_task(const support::Json& payload, const TaskRunner& runner,
                                                   const OutboundSender& outbound,
                                                   const async::Executor& executor,
                                                   const support::UtcClock& now = support::utc_now);

} // namespace halvaro::core

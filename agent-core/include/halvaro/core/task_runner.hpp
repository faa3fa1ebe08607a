#pragma once

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/async/channel.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/async/task_group.hpp>
#include <halvaro/core/queue_manager.hpp>
#include <halvaro/inference/task_data.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace halvaro::core {

// Outgoing messages travel as JSON objects with a "type"; the pump makes the rest the envelope's data.
using OutboundSender = async::Sender<support::Json>;
using OutboundReceiver = async::Receiver<support::Json>;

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

#include <halvaro/async/with_deadline.hpp>
#include <halvaro/core/task_runner.hpp>

#include <exception>
#include <limits>

namespace halvaro::core {

using support::Json;

std::chrono::seconds saturated_seconds(std::uint64_t seconds) noexcept {
    // About 292 years fit in the steady clock's nanoseconds; a hundred years is "for ever" here.
    constexpr std::uint64_t ceiling = 100ULL * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, ceiling)));
}

namespace outgoing {

Json accept(const std::string& task_id) {
    return Json{{"type", "task:accept"}, {"taskId", task_id}};
}

Json reject(const std::string& task_id, const std::string& reason) {
    return Json{{"type", "task:reject"}, {"taskId", task_id}, {"reason", reason}};
}

Json progress(const std::string& task_id, int progress) {
    return Json{{"type", "task:progress"}, {"taskId", task_id}, {"progress", progress}};
}

Json complete(const std::string& task_id, std::uint64_t processing_time_ms,
              const ai_engine::TaskOutput& output) {
    return Json{
        {"type", "task:complete"},
        {"taskId", task_id},
        {"processingTimeMs", processing_time_ms},
        {"result",
         {{"response", output.response}, {"tokens", {{"input", output.input}, {"output", output.output}}}}}};
}

Json fail(const std::string& task_id, std::uint64_t processing_time_ms, const std::string& error) {
    return Json{{"type", "task:fail"},
                {"taskId", task_id},
                {"processingTimeMs", processing_time_ms},
                {"error", error}};
}

} // namespace outgoing

std::size_t outbound_size(const Json& message) noexcept {
    // A reply's objects nest one deep (a result's response); deeper values count for their slot alone. The
    // members are read from the object's map, whose walk throws nothing, unlike the value's own iterators.
    const auto shallow = [](const Json::object_t& object) {
        std::size_t size = 0;
        for (const auto& [key, value] : object) {
            size += sizeof(Json) + key.size();
            if (const auto* text = value.get_ptr<const Json::string_t*>()) {
                size += text->size();
            }
        }
        return size;
    };
    std::size_t size = sizeof(Json);
    if (const auto* object = message.get_ptr<const Json::object_t*>()) {
        size += shallow(*object);
        for (const auto& member : *object) {
            if (const auto* inner = member.second.get_ptr<const Json::object_t*>()) {
                size += shallow(*inner);
            }
        }
    }
    return size;
}

std::pair<OutboundSender, OutboundReceiver> outbound_channel(OutboundBounds bounds) {
    return async::bounded_channel<Json>({.items = bounds.items,
                                         .bytes = bounds.bytes,
                                         .size_of = outbound_size,
                                         .when_full = async::WhenFull::drop_oldest});
}

OutgoingEnvelope split_outgoing(Json message) {
    OutgoingEnvelope envelope{.type = "unknown"};
    if (message.is_object()) {
        if (const auto type = message.find("type"); type != message.end()) {
            if (type->is_string()) {
                envelope.type = type->get<std::string>();
            }
            message.erase(type);
        }
    }
    envelope.data = std::move(message);
    return envelope;
}

namespace {

void post(const OutboundSender& outbound, Json message) {
    // A closed outbound channel means nobody sends any more; the report is lost, as any send would be.
    (void)outbound.send(std::move(message));
}

std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("task failed with an internal fault: ") + e.what();
    } catch (...) {
        return "task failed with an internal fault";
    }
}

async::Awaitable<support::Result<ai_engine::TaskOutput>>
race(std::shared_ptr<const ai_engine::AiEngine> engine, inference::TaskData task,
     std::chrono::seconds time_limit) {
    auto call = engine->execute_task(std::move(task));
    auto raced = co_await async::with_deadline(std::move(call), time_limit);
    if (!raced) {
        co_return support::fail("task timed out after " + std::to_string(time_limit.count()) + "s");
    }
    co_return std::move(*raced);
}

} // namespace

async::Awaitable<void> run_task(inference::TaskData task, std::shared_ptr<const ai_engine::AiEngine> engine,
                                std::shared_ptr<QueueManager> queue, ExecutorSlot slot,
                                std::chrono::seconds time_limit, OutboundSender outbound) {
    const std::string task_id = task.task_id;
    const auto started = std::chrono::steady_clock::now();
    post(outbound, outgoing::progress(task_id, 10));

    support::Result<ai_engine::TaskOutput> outcome = support::fail("task did not run");
    std::exception_ptr fault;
    try {
        outcome = co_await race(std::move(engine), std::move(task), time_limit);
    } catch (const boost::system::system_error& e) {
        // An abort of this task itself is no failure to report: it ends here, as any aborted task does.
        if (e.code() == boost::asio::error::operation_aborted) {
            throw;
        }
        fault = std::current_exception();
    } catch (...) {
        fault = std::current_exception();
    }
    if (fault) {
        outcome = support::fail(exception_text(fault));
    }

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto processing_time_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    // The backend may assign the next task as soon as it learns of this one's end: the room is made first.
    if (outcome) {
        queue->mark_completed(task_id);
        slot.release();
        post(outbound, outgoing::complete(task_id, processing_time_ms, *outcome));
    } else {
        queue->mark_failed(task_id);
        slot.release();
        post(outbound, outgoing::fail(task_id, processing_time_ms, outcome.error().chain()));
    }
    post(outbound, outgoing::progress(task_id, 100));
}

support::Status handle_assigned_task(const Json& payload, const TaskRunner& runner,
                                     const OutboundSender& outbound, const async::Executor& executor,
                                     const support::UtcClock& now) {
    auto decoded =
        with_context(inference::decode_task_data(payload, now), "failed to deserialise task payload");
    if (!decoded) {
        return std::unexpected(std::move(decoded.error()));
    }
    inference::TaskData task = std::move(*decoded);
    if (!runner.queue->has_capacity()) {
        post(outbound, outgoing::reject(task.task_id, "node at capacity"));
        return {};
    }
    post(outbound, outgoing::accept(task.task_id));
    if (auto queued = with_context(runner.queue->enqueue(std::move(task)), "failed to enqueue accepted task");
        !queued) {
        return queued;
    }
    auto next = runner.queue->dequeue();
    if (!next) {
        return {};
    }
    // The slot is taken here, not in the executor: a burst of assignments is handled before any executor
    // runs, and each must count against the capacity at once.
    auto slot = QueueManager::start_executor(runner.queue, *next);
    runner.executors.spawn(executor, run_task(std::move(*next), runner.engine, runner.queue, std::move(slot),
                                              runner.task_timeout, outbound));
    return {};
}

} // namespace halvaro::core

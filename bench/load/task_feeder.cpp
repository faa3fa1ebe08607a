#include "task_feeder.hpp"

#include <charconv>
#include <string>
#include <thread>

namespace halvaro::bench {

namespace {

using testing::WsAction;

std::string assignment_text(std::uint64_t id) {
    return R"({"type":"task:assign","data":{"taskId":"t)" + std::to_string(id) +
           R"(","taskType":"completion","modelName":"llama2","requestData":{"prompt":"hello"}}})";
}

// The number in `"taskId":"t<number>"`, if the message carries one.
std::optional<std::uint64_t> task_number(std::string_view text) {
    constexpr std::string_view key = R"("taskId":"t)";
    const auto at = text.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const char* first = text.data() + at + key.size();
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), number);
    if (error != std::errc() || end == first) {
        return std::nullopt;
    }
    return number;
}

enum class Report { none, accept, complete, fail, reject, heartbeat };

// Envelopes end with their "type", the last of their sorted keys.
Report report_of(std::string_view text) {
    if (text.ends_with(R"("type":"task:complete"})")) {
        return Report::complete;
    }
    if (text.ends_with(R"("type":"task:accept"})")) {
        return Report::accept;
    }
    if (text.ends_with(R"("type":"task:fail"})")) {
        return Report::fail;
    }
    if (text.ends_with(R"("type":"task:reject"})")) {
        return Report::reject;
    }
    if (text.ends_with(R"("type":"node:heartbeat"})")) {
        return Report::heartbeat;
    }
    return Report::none;
}

} // namespace

double FeedOutcome::tasks_per_second() const {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return seconds > 0 ? static_cast<double>(completed) / seconds : 0;
}

testing::WsScript TaskFeeder::script() {
    return testing::WsScript{
        .actions = {WsAction::text(R"({"type":"connected","data":{}})")},
        .on_message = [this](std::size_t connection,
                             const testing::WsFrame& frame) { on_message(connection, frame.data); },
        .record_messages = false};
}

bool TaskFeeder::wait_for_heartbeat(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return heartbeat_seen_; });
}

void TaskFeeder::on_message(std::size_t connection, std::string_view text) {
    if (connection != 0) {
        return;
    }
    const Report report = report_of(text);
    if (report == Report::none) {
        return;
    }
    const auto now = Clock::now();
    std::optional<std::size_t> next;
    {
        const std::lock_guard lock(mutex_);
        if (report == Report::heartbeat) {
            heartbeat_seen_ = true;
            changed_.notify_all();
            return;
        }
        const auto number = task_number(text);
        if (!number || *number < first_id_ || *number - first_id_ >= assigned_at_.size()) {
            return;
        }
        const auto slot = static_cast<std::size_t>(*number - first_id_);
        if (report == Report::accept) {
            outcome_.accept_latencies_ns.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - assigned_at_[slot]).count());
            return;
        }
        if (report == Report::complete) {
            ++outcome_.completed;
            outcome_.latencies_ns.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - assigned_at_[slot]).count());
        } else if (report == Report::fail) {
            ++outcome_.failed;
        } else {
            ++outcome_.rejected;
        }
        ++reported_;
        last_report_ = now;
        if (closed_loop_ && issued_ < assigned_at_.size()) {
            next = issued_++;
        }
        if (reported_ == assigned_at_.size()) {
            changed_.notify_all();
        }
    }
    if (next) {
        assign(*next);
    }
}

void TaskFeeder::assign(std::size_t slot) {
    std::uint64_t id = 0;
    {
        const std::lock_guard lock(mutex_);
        assigned_at_[slot] = Clock::now();
        id = first_id_ + slot;
    }
    (void)backend_->push_websocket(0, WsAction::text(assignment_text(id)));
}

FeedOutcome TaskFeeder::feed(const FeedPlan& plan) {
    const auto started = Clock::now();
    {
        const std::lock_guard lock(mutex_);
        first_id_ = next_id_;
        next_id_ += plan.tasks;
        issued_ = 0;
        reported_ = 0;
        closed_loop_ = plan.rate_per_second <= 0;
        assigned_at_.assign(plan.tasks, started);
        outcome_ = FeedOutcome{};
        outcome_.latencies_ns.reserve(plan.tasks);
    }
    if (plan.rate_per_second > 0) {
        const auto period = std::chrono::duration<double>(1.0 / plan.rate_per_second);
        for (std::size_t slot = 0; slot < plan.tasks; ++slot) {
            std::this_thread::sleep_until(started +
                                          std::chrono::duration_cast<Clock::duration>(period * slot));
            {
                const std::lock_guard lock(mutex_);
                ++issued_;
            }
            assign(slot);
        }
    } else {
        for (;;) {
            std::size_t slot = 0;
            {
                const std::lock_guard lock(mutex_);
                if (issued_ >= std::min(plan.window, plan.tasks)) {
                    break;
                }
                slot = issued_++;
            }
            assign(slot);
        }
    }
    std::unique_lock lock(mutex_);
    outcome_.finished =
        changed_.wait_for(lock, plan.bound, [this] { return reported_ == assigned_at_.size(); });
    outcome_.elapsed = (outcome_.finished ? last_report_ : Clock::now()) - started;
    return std::move(outcome_);
}

} // namespace halvaro::bench

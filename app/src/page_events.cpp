#include "halvaro/app/page_events.hpp"

#include <halvaro/support/json.hpp>

#include <algorithm>
#include <utility>

namespace halvaro::app {

PageEventQueue::PageEventQueue(PageEventQueueOptions options)
    : options_(std::move(options)) {}

void PageEventQueue::page_started() {
    if (generation_ > 0) {
        // The new page asks for the state itself once it runs; what waited for the old one is stale. The
        // news kept so far went to an earlier page, which this one does not see: it is owed it.
        waiting_.clear();
        waiting_bytes_ = 0;
        owed_.clear();
        for (const auto& [kind, event] : kept_) {
            owed_.push_back(event);
        }
    }
    ++generation_;
    drops_.reset();
    ready_token_.reset();
    // What is still out went to the old page; its completions no longer count.
    in_flight_ = 0;
    in_flight_bytes_ = 0;
    calls_in_flight_ = 0;
}

void PageEventQueue::page_ready(std::string page_token) {
    ready_token_ = std::move(page_token);
    for (auto owed = owed_.rbegin(); owed != owed_.rend(); ++owed) {
        waiting_bytes_ += owed->size();
        waiting_.push_front(std::move(*owed));
    }
    owed_.clear();
}

bool PageEventQueue::emit(PageEvent event, Clock::time_point now) {
    waiting_bytes_ += event.size();
    waiting_.push_back(std::move(event));
    keep_within_bounds(now);
    return hand_over_due();
}

bool PageEventQueue::emit_kept(const std::string& kind, PageEvent event, Clock::time_point now) {
    kept_.insert_or_assign(kind, event);
    return emit(std::move(event), now);
}

std::vector<PageDelivery> PageEventQueue::take() {
    hand_over_asked_ = false;
    std::vector<PageDelivery> out;
    if (!ready_token_) {
        return out;
    }
    if (waiting_.empty() || !window_has_room()) {
        return out;
    }
    // The first event goes in any case; the rest of the batch as far as the window's text allows.
    while (!waiting_.empty() && out.size() < options_.batch &&
           (out.empty() || in_flight_bytes_ + waiting_.front().size() <= options_.window_bytes)) {
        PageEvent event = std::move(waiting_.front());
        waiting_.pop_front();
        const std::size_t size = event.size();
        waiting_bytes_ -= size;
        ++in_flight_;
        in_flight_bytes_ += size;
        out.push_back(
            PageDelivery{.page_token = *ready_token_, .event = std::move(event), .generation = generation_});
    }
    ++calls_in_flight_;
    return out;
}

void PageEventQueue::delivered(std::uint64_t generation, std::size_t count, std::size_t bytes) {
    if (generation != generation_) {
        return;
    }
    in_flight_ -= std::min(count, in_flight_);
    in_flight_bytes_ -= std::min(bytes, in_flight_bytes_);
    if (calls_in_flight_ > 0) {
        --calls_in_flight_;
    }
}

bool PageEventQueue::window_has_room() const noexcept {
    if (calls_in_flight_ >= options_.calls) {
        return false;
    }
    return calls_in_flight_ == 0 || in_flight_bytes_ + waiting_.front().size() <= options_.window_bytes;
}

bool PageEventQueue::hand_over_due() {
    if (hand_over_asked_ || !ready_token_ || waiting_.empty() || !window_has_room()) {
        return false;
    }
    hand_over_asked_ = true;
    return true;
}

void PageEventQueue::keep_within_bounds(Clock::time_point now) {
    const std::size_t limit = ready_token_ ? options_.behind_limit : options_.waiting_limit;
    const std::uint64_t before = drops_.dropped();
    while (waiting_.size() > limit || (waiting_bytes_ > options_.waiting_bytes && waiting_.size() > 1)) {
        waiting_bytes_ -= waiting_.front().size();
        waiting_.pop_front();
        drops_.add();
    }
    // Told at an emit that dropped events, with what waits at that moment.
    if (drops_.dropped() == before) {
        return;
    }
    const auto told = drops_.to_tell(now);
    if (told && options_.on_drops) {
        options_.on_drops(PageEventDrops{
            .page_listens = ready_token_.has_value(), .waiting = waiting_.size(), .dropped = *told});
    }
}

std::string page_event_batch_json(const std::vector<PageDelivery>& batch) {
    std::string text = "[";
    for (const auto& delivery : batch) {
        if (text.size() > 1) {
            text += ',';
        }
        text += '[';
        text += support::dump_json(support::Json(delivery.event.event));
        text += ',';
        text += delivery.event.payload_json;
        text += ']';
    }
    text += ']';
    return text;
}

} // namespace halvaro::app

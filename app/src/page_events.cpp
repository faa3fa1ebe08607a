#include "halvaro/app/page_events.hpp"

#include <utility>

namespace halvaro::app {

PageEventQueue::PageEventQueue(PageEventQueueOptions options)
    : options_(std::move(options)) {}

void PageEventQueue::page_started() {
    if (generation_ > 0) {
        // The new page asks for the state itself once it runs; what waited for the old one is stale.
        waiting_.clear();
    }
    ++generation_;
    dropped_ = 0;
    ready_token_.reset();
}

std::vector<PageDelivery> PageEventQueue::page_ready(std::string page_token) {
    ready_token_ = std::move(page_token);
    std::vector<PageDelivery> out;
    out.reserve(waiting_.size());
    while (!waiting_.empty()) {
        out.push_back(PageDelivery{.page_token = *ready_token_, .event = std::move(waiting_.front())});
        waiting_.pop_front();
    }
    return out;
}

std::optional<PageDelivery> PageEventQueue::emit(PageEvent event) {
    if (ready_token_) {
        return PageDelivery{.page_token = *ready_token_, .event = std::move(event)};
    }
    waiting_.push_back(std::move(event));
    if (waiting_.size() > options_.waiting_limit) {
        waiting_.pop_front();
        if (++dropped_ == 1 && options_.on_first_drop) {
            options_.on_first_drop(options_.waiting_limit);
        }
    }
    return std::nullopt;
}

} // namespace halvaro::app

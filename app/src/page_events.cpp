#include "halvaro/app/page_events.hpp"

#include <utility>

namespace halvaro::app {

void PageEventQueue::page_started() {
    ++generation_;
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
    if (!ready_token_) {
        waiting_.push_back(std::move(event));
        return std::nullopt;
    }
    return PageDelivery{.page_token = *ready_token_, .event = std::move(event)};
}

} // namespace halvaro::app

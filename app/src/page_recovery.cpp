#include "halvaro/app/page_recovery.hpp"

namespace halvaro::app {

bool PageRecovery::reload_after_end(std::chrono::steady_clock::time_point now) {
    if (given_up_) {
        return false;
    }
    while (!ends_.empty() && now - ends_.front() >= options_.period) {
        ends_.pop_front();
    }
    ends_.push_back(now);
    given_up_ = ends_.size() >= options_.ends_to_give_up;
    return !given_up_;
}

} // namespace halvaro::app

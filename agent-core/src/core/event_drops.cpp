#include <halvaro/core/event_drops.hpp>

namespace halvaro::core {

std::optional<std::uint64_t> EventDrops::to_tell(Clock::time_point now) noexcept {
    if (dropped_ == told_ || (told_at_ && now - *told_at_ < told_every_)) {
        return std::nullopt;
    }
    told_ = dropped_;
    told_at_ = now;
    return dropped_;
}

std::optional<std::uint64_t> EventDrops::to_tell_at_end() noexcept {
    if (dropped_ == told_) {
        return std::nullopt;
    }
    told_ = dropped_;
    return dropped_;
}

void EventDrops::reset() noexcept {
    dropped_ = 0;
    told_ = 0;
    told_at_.reset();
}

} // namespace halvaro::core

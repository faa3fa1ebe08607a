#include <halvaro/core/reconnect_policy.hpp>

#include <algorithm>
#include <limits>

namespace halvaro::core {

std::uint64_t reconnect_delay_ms(const ReconnectConfig& config, std::uint32_t attempt) {
    const std::uint64_t factor = std::uint64_t{1} << std::min<std::uint32_t>(attempt, 20);
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t delay = config.base_delay > most / factor ? most : config.base_delay * factor;
    return std::min(delay, config.max_delay);
}

std::string max_reconnect_attempts_text(std::uint32_t max_retries) {
    return "Max reconnect attempts (" + std::to_string(max_retries) + ") reached";
}

std::uint64_t ReconnectPolicy::begin_generation() noexcept {
    attempts_ = 0;
    return ++generation_;
}

void ReconnectPolicy::connected(std::uint64_t generation) noexcept {
    if (generation == generation_) {
        attempts_ = 0;
    }
}

ReconnectStep ReconnectPolicy::next(std::uint64_t generation, ReconnectOutcome outcome, bool enabled) {
    if (outcome == ReconnectOutcome::succeeded || !enabled || generation != generation_) {
        return reconnect_step::Stop{};
    }
    if (outcome == ReconnectOutcome::waited) {
        if (attempts_ < std::numeric_limits<std::uint32_t>::max()) {
            ++attempts_;
        }
        return reconnect_step::Connect{};
    }
    if (attempts_ >= config_.max_retries) {
        return reconnect_step::GiveUp{max_reconnect_attempts_text(config_.max_retries)};
    }
    return reconnect_step::Wait{reconnect_delay_ms(config_, attempts_)};
}

const char* ReconnectPolicy::refusal(std::uint64_t generation, bool reconnecting,
                                     bool enabled) const noexcept {
    if (generation != generation_) {
        return "superseded by a newer connect";
    }
    if (reconnecting && !enabled) {
        return "auto-reconnect was turned off";
    }
    return nullptr;
}

} // namespace halvaro::core

#pragma once

#include <halvaro/core/agent_config.hpp>

#include <cstdint>
#include <string>
#include <variant>

// The reconnect rules of the node's WebSocket connection, without a socket or a clock: the client's
// reconnect loop tells the policy how its last step went and does what the policy answers.
namespace halvaro::core {

// The wait before reconnect attempt `attempt` (from 0): `base_delay` times 2^min(attempt, 20), saturating at
// the largest 64-bit value, then capped at `max_delay`. Milliseconds.
[[nodiscard]] std::uint64_t reconnect_delay_ms(const ReconnectConfig& config, std::uint32_t attempt);

// The event a reconnect loop sends when it gives up.
[[nodiscard]] std::string max_reconnect_attempts_text(std::uint32_t max_retries);

namespace reconnect_step {
// Wait this long, then report `ReconnectOutcome::waited`.
struct Wait {
    std::uint64_t delay_ms = 0;
    friend bool operator==(const Wait&, const Wait&) = default;
};
// Make one attempt with the stored key, then report `succeeded` or `failed`.
struct Connect {
    friend bool operator==(const Connect&, const Connect&) = default;
};
// The attempts are used up: send `message` as an `Error` event and end.
struct GiveUp {
    std::string message;
    friend bool operator==(const GiveUp&, const GiveUp&) = default;
};
// End without a word: connected, auto-reconnect is off, or a newer keyed connect has taken over.
struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
};
} // namespace reconnect_step

using ReconnectStep =
    std::variant<reconnect_step::Wait, reconnect_step::Connect, reconnect_step::GiveUp, reconnect_step::Stop>;

// How a reconnect loop's last step went.
enum class ReconnectOutcome {
    lost,      // a connection of the loop's generation has ended: the loop begins
    waited,    // the wait is over
    failed,    // the attempt did not connect
    succeeded, // the attempt connected
};

// Each keyed connect starts a generation. A reconnect loop belongs to the generation of the connection whose
// end started it and stops once a newer one has begun, and a connect that opens for an older generation is
// refused. The attempt count belongs to the current generation: every attempt adds one, it carries over from
// one reconnect loop to the next, and it starts again at a new generation or when a connection of the
// current one says "connected".
//
// Thread safety: none; the client keeps it under its lock.
class ReconnectPolicy {
public:
    explicit ReconnectPolicy(ReconnectConfig config)
        : config_(config) {}

    // A keyed connect: a new generation with no attempt counted. Returns it.
    std::uint64_t begin_generation() noexcept;

    [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
    [[nodiscard]] std::uint32_t attempts() const noexcept { return attempts_; }

    // A connection of `generation` has delivered its "connected" message.
    void connected(std::uint64_t generation) noexcept;

    // What the reconnect loop of `generation` does after `outcome`, with auto-reconnect `enabled` as it is
    // now.
    [[nodiscard]] ReconnectStep next(std::uint64_t generation, ReconnectOutcome outcome, bool enabled);

    // Why a connect of `generation` that has just opened may not become the client's connection; null when
    // it may. A reconnect (`reconnecting`) is refused as well once auto-reconnect is off, so that a stop that
    // came while it was opening finds no live connection after it.
    [[nodiscard]] const char* refusal(std::uint64_t generation, bool reconnecting,
                                      bool enabled) const noexcept;

private:
    ReconnectConfig config_;
    std::uint64_t generation_ = 0;
    std::uint32_t attempts_ = 0;
};

} // namespace halvaro::core

#pragma once

#include "task_feeder.hpp"

#include <chrono>
#include <cstddef>

namespace halvaro::bench {

struct AgentSetup {
    std::size_t max_concurrent_tasks = 256;
    std::size_t worker_threads = 2;
    // How long the fake engine holds each request before it answers.
    std::chrono::milliseconds engine_delay{0};
};

// Starts the real agent in this process against a fake backend and a fake local engine on loopback, plays
// `plan`, then shuts the agent down. Blocks the calling thread. Throws when the agent does not start.
[[nodiscard]] FeedOutcome run_agent(const AgentSetup& setup, const FeedPlan& plan);

} // namespace halvaro::bench

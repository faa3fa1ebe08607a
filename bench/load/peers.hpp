#pragma once

#include "task_feeder.hpp"

#include <halvaro/core/agent_config.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/fake_http_server.hpp>

#include <chrono>
#include <cstddef>

namespace halvaro::bench {

// What an agent under load talks to: the fake backend (health check, WebSocket endpoint fed by `feeder`)
// and a fake local engine with one model that answers every generation after `engine_delay`.
struct Peers {
    explicit Peers(std::chrono::milliseconds engine_delay);

    // A configuration that points at these peers; the API key is left to the caller.
    [[nodiscard]] core::AgentConfig config(std::size_t max_concurrent_tasks) const;

    testing::FakeHttpServer backend;
    TaskFeeder feeder{backend};
    testing::FakeOllama engine;
};

} // namespace halvaro::bench

#include "agent_run.hpp"

#include "peers.hpp"

#include <halvaro/async/runtime.hpp>
#include <halvaro/core/agent.hpp>
#include <halvaro/testing/runtime_fixture.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace halvaro::bench {

using namespace std::chrono_literals;

FeedOutcome run_agent(const AgentSetup& setup, const FeedPlan& plan) {
    const testing::TempDir dir;
    Peers peers(setup.engine_delay);
    core::AgentConfig config = peers.config(setup.max_concurrent_tasks);
    config.api_key = "bench-key";

    core::AgentOptions options;
    options.config_path = dir / "config" / "config.json";
    options.protector = std::make_shared<platform::CredentialProtector>(dir / "key");
    // An empty folder to look for programs in: no graphics card or engine program is found.
    std::filesystem::create_directories(dir / "programs");
    options.system.search_path = (dir / "programs").string();
    options.heartbeat.system = options.system;
    options.engine_manager.search_path = options.system.search_path;
    options.engine_manager.data_dir = dir / "data";

    async::Runtime runtime(
        {.worker_threads = std::max<std::size_t>(2, setup.worker_threads), .blocking_threads = 4});
    FeedOutcome outcome;
    {
        core::Agent agent(config, std::make_shared<const core::HttpClient>(config.backend_url), runtime,
                          options);
        auto started = testing::run_to_end(runtime, agent.start(std::nullopt), 20s);
        if (!started) {
            throw std::runtime_error("the agent did not start: " + started.error().chain());
        }
        outcome = peers.feeder.feed(plan);
        (void)agent.shutdown_sender().send(true);
        (void)peers.backend.wait_for_websocket(
            [](const auto& connections) {
                return std::all_of(connections.begin(), connections.end(),
                                   [](const auto& c) { return c.ended; });
            },
            10s);
    }
    (void)runtime.drain(10s);
    return outcome;
}

} // namespace halvaro::bench

#include "agent_run.hpp"

#include <halvaro/async/runtime.hpp>
#include <halvaro/core/agent.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/runtime_fixture.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace halvaro::bench {

using namespace std::chrono_literals;
using testing::Reply;

FeedOutcome run_agent(const AgentSetup& setup, const FeedPlan& plan) {
    const testing::TempDir dir;
    testing::FakeHttpServer backend;
    backend.on("GET", "/api/v1/health", Reply::json(200, R"({"status":"ok"})"));
    TaskFeeder feeder(backend);
    backend.on_websocket({feeder.script()});

    testing::FakeOllama engine;
    engine.server().on("GET", "/api/tags", Reply::json(200, R"({"models":[{"name":"llama2"}]})"));
    Reply answer = Reply::json(200, testing::ollama_generate_body("Hi there", 3, 5));
    answer.head_delay = setup.engine_delay;
    engine.on_generate(answer);

    core::AgentConfig config;
    config.backend_url = backend.base_url();
    config.ws_url = backend.ws_url();
    config.node_id = "bench-node";
    config.node_name = "Node-bench";
    config.api_key = "bench-key";
    config.ai_engine.ollama_url = engine.base_url();
    config.max_concurrent_tasks = setup.max_concurrent_tasks;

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
        outcome = feeder.feed(plan);
        (void)agent.shutdown_sender().send(true);
        (void)backend.wait_for_websocket(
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

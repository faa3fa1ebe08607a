#include "peers.hpp"

namespace halvaro::bench {

using testing::Reply;

Peers::Peers(std::chrono::milliseconds engine_delay) {
    backend.on("GET", "/api/v1/health", Reply::json(200, R"({"status":"ok"})"));
    backend.on_websocket({feeder.script()});
    engine.server().on("GET", "/api/tags", Reply::json(200, R"({"models":[{"name":"llama2"}]})"));
    Reply answer = Reply::json(200, testing::ollama_generate_body("Hi there", 3, 5));
    answer.head_delay = engine_delay;
    engine.on_generate(answer);
}

core::AgentConfig Peers::config(std::size_t max_concurrent_tasks) const {
    core::AgentConfig config;
    config.backend_url = backend.base_url();
    config.ws_url = backend.ws_url();
    config.node_id = "bench-node";
    config.node_name = "Node-bench";
    config.ai_engine.ollama_url = engine.base_url();
    config.max_concurrent_tasks = max_concurrent_tasks;
    return config;
}

} // namespace halvaro::bench

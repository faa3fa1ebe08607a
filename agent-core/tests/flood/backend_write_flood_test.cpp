#include "core/agent_scene.hpp"

#include <halvaro/core/agent.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/resident_memory.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using testing::memory_bound;
using testing::mib;
using testing::Reply;
using testing::WsAction;
using testing::WsScript;

// One task id throughout: the two executors hold the first two, and every other copy is answered with a
// task:reject at capacity, which the backend never reads.
const char* const flood_assignment =
    R"({"type":"task:assign","data":{"taskId":"dup","taskType":"completion",)"
    R"("modelName":"llama2","requestData":{"prompt":"hello"}}})";
// Far more than the write queue and the sockets' buffers take; the flood ends when the agent gives the
// connection up.
constexpr std::size_t flood_assignments = 1'000'000;

class BackendWriteFlood : public AgentScene {
protected:
    void SetUp() override {
        serve_registration();
        ollama_.server().on("GET", "/api/tags", Reply::json(200, R"({"models":[{"name":"llama2"}]})"));
        Reply silent = Reply::json(200, "{}");
        silent.silent = true;
        ollama_.on_generate(silent);
    }

    void TearDown() override {
        if (agent_) {
            EXPECT_TRUE(run(agent_->stop(10s)));
        }
        agent_.reset();
        AgentScene::TearDown();
    }

    support::Status start() {
        AgentConfig c = scene_config();
        c.node_name = "Node-flood";
        c.reconnect = {.max_retries = 5, .base_delay = 10, .max_delay = 100};
        AgentOptions o = scene_options(5s);
        // Under the sanitizers the task loop turns over too few assignments for the write queue's own bound
        // to fill within the test's time; a smaller one shows the same.
        if (testing::sanitized_build) {
            o.websocket.write_queue_items = 1024;
        }
        make_agent(c, std::move(o));
        return run(agent_->start(std::nullopt), 10s);
    }
};

// A backend that goes on assigning tasks but has stopped reading the agent's answers: what waits to be
// written stays within the write queue's bound, the connection is given up as a broken one and made again.
TEST_F(BackendWriteFlood, ABackendThatNeverReadsIsDroppedWithinTheWriteQueuesBoundAndReconnected) {
    // The flood starts once the node is up, at its first message (a heartbeat), the last one read.
    const auto flood = [this](std::size_t index, const testing::WsFrame&) {
        static_cast<void>(
            backend_.push_websocket(index, WsAction::flood(flood_assignment, flood_assignments)));
    };
    backend_.on_websocket({WsScript{.actions = {WsAction::text(scene_connected), WsAction::stall_reads(1h)},
                                    .on_message = flood},
                           WsScript{.actions = {WsAction::text(scene_connected)}}});
    const testing::ResidentPeak peak;
    ASSERT_TRUE(start());
    const bool reconnected = backend_.wait_for_websocket(
        [](const auto& all) { return all.size() >= 2 && all[0].ended && all[1].upgraded; }, 90s);
    const std::size_t growth = peak.growth();
    EXPECT_TRUE(reconnected) << "the flooding connection was not given up; growth " << growth / mib << " MiB";
    // The write queue's 16,384 replies and the events behind the read loop, with the agent's own start.
    EXPECT_LT(growth, memory_bound(32 * mib)) << growth / mib << " MiB";
    std::printf("[ peak growth ] %zu MiB\n", growth / mib);
}

} // namespace
} // namespace halvaro::core

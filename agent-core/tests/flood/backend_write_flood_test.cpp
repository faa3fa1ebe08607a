#include <halvaro/core/agent.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/resident_memory.hpp>
#include <halvaro/testing/runtime_fixture.hpp>
#include <halvaro/testing/temp_dir.hpp>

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

const char* const flood_registered =
    R"({"success":true,"data":{"nodeId":"node-1","apiKey":"key-1","claimCode":"CLAIM"}})";
const char* const flood_connected = R"({"type":"connected","data":{}})";
// One task id throughout: the two executors hold the first two, and every other copy is answered with a
// task:reject at capacity, which the backend never reads.
const char* const flood_assignment =
    R"({"type":"task:assign","data":{"taskId":"dup","taskType":"completion",)"
    R"("modelName":"llama2","requestData":{"prompt":"hello"}}})";
// Far more than the write queue and the sockets' buffers take; the flood ends when the agent gives the
// connection up.
constexpr std::size_t flood_assignments = 1'000'000;

class BackendWriteFlood : public testing::RuntimeTest {
protected:
    void SetUp() override {
        backend_.on("GET", "/api/v1/health", Reply::json(200, R"({"status":"ok"})"));
        backend_.on("POST", "/api/v1/nodes/register", Reply::json(201, flood_registered));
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
        testing::RuntimeTest::TearDown();
    }

    support::Status start() {
        AgentConfig c;
        c.backend_url = backend_.base_url();
        c.ws_url = backend_.ws_url();
        c.node_name = "Node-flood";
        c.ai_engine.ollama_url = ollama_.base_url();
        c.reconnect = {.max_retries = 5, .base_delay = 10, .max_delay = 100};
        AgentOptions o;
        o.config_path = dir_ / "config" / "config.json";
        o.protector = std::make_shared<platform::CredentialProtector>(dir_ / "key");
        o.handshake_timeout = 5s;
        o.websocket.connect_timeout = 5s;
        // Under the sanitizers the task loop turns over too few assignments for the write queue's own bound
        // to fill within the test's time; a smaller one shows the same.
        if (testing::sanitized_build) {
            o.websocket.write_queue_items = 1024;
        }
        o.system.search_path = programs_.search_path();
        o.system.sleep = [](std::chrono::nanoseconds) {};
        o.heartbeat.system = o.system;
        o.engine_manager.search_path = programs_.search_path();
        agent_ = std::make_unique<Agent>(c, std::make_shared<const HttpClient>(c.backend_url), runtime, o);
        return run(agent_->start(std::nullopt), 10s);
    }

    testing::TempDir dir_;
    testing::FakePrograms programs_;
    testing::FakeHttpServer backend_;
    testing::FakeOllama ollama_;
    std::unique_ptr<Agent> agent_;
};

// A backend that goes on assigning tasks but has stopped reading the agent's answers: what waits to be
// written stays within the write queue's bound, the connection is given up as a broken one and made again.
TEST_F(BackendWriteFlood, ABackendThatNeverReadsIsDroppedWithinTheWriteQueuesBoundAndReconnected) {
    // The flood starts once the node is up, at its first message (a heartbeat), the last one read.
    const auto flood = [this](std::size_t index, const testing::WsFrame&) {
        static_cast<void>(
            backend_.push_websocket(index, WsAction::flood(flood_assignment, flood_assignments)));
    };
    backend_.on_websocket({WsScript{.actions = {WsAction::text(flood_connected), WsAction::stall_reads(1h)},
                                    .on_message = flood},
                           WsScript{.actions = {WsAction::text(flood_connected)}}});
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

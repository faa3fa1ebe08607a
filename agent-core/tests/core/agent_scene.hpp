#pragma once

// The scene of the suites that start a whole agent: a fake backend and a fake Ollama on loopback, a folder
// of its own for the agent's files, fake programs in place of the machine's, and a teardown that shuts the
// agent down and waits until the backend has seen its connection end.

#include <halvaro/core/agent.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/runtime_fixture.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

namespace halvaro::core {

// The backend's answer to the node's registration.
inline constexpr auto scene_registered =
    R"({"success":true,"data":{"nodeId":"node-1","apiKey":"key-1","claimCode":"CLAIM"}})";
// The backend's first message on the node's connection: the key is accepted.
inline constexpr auto scene_connected = R"({"type":"connected","data":{}})";

class AgentScene : public testing::RuntimeTest {
protected:
    void TearDown() override {
        if (agent_) {
            (void)agent_->shutdown_sender().send(true);
            // The intake loop's shutdown path closes the connection.
            EXPECT_TRUE(backend_.wait_for_websocket(
                [](const auto& connections) {
                    return std::all_of(connections.begin(), connections.end(),
                                       [](const auto& c) { return c.ended; });
                },
                std::chrono::seconds(5)));
        }
        events_.reset();
        agent_.reset();
        testing::RuntimeTest::TearDown();
    }

    // The backend's health and registration, both answered.
    void serve_registration() {
        backend_.on("GET", "/api/v1/health", testing::Reply::json(200, R"({"status":"ok"})"));
        backend_.on("POST", "/api/v1/nodes/register", testing::Reply::json(201, scene_registered));
    }

    // The node against the fakes, not yet registered.
    AgentConfig scene_config() const {
        AgentConfig c;
        c.backend_url = backend_.base_url();
        c.ws_url = backend_.ws_url();
        c.node_name = "Node-test";
        c.ai_engine.ollama_url = ollama_.base_url();
        return c;
    }

    // The agent's files in the scene's folder, its programs the fake ones, no wait between system samples,
    // and `time_limit` for the connect and for the backend's answer to the key.
    AgentOptions scene_options(std::chrono::milliseconds time_limit) const {
        AgentOptions o;
        o.config_path = dir_ / "config" / "config.json";
        o.protector = std::make_shared<platform::CredentialProtector>(dir_ / "key");
        o.handshake_timeout = time_limit;
        o.websocket.connect_timeout = time_limit;
        o.system.search_path = programs_.search_path();
        o.system.sleep = [](std::chrono::nanoseconds) {};
        o.heartbeat.system = o.system;
        o.engine_manager.search_path = programs_.search_path();
        return o;
    }

    // The agent, not started; it stays alive with the fixture.
    void make_agent(const AgentConfig& c, AgentOptions o) {
        agent_ = std::make_unique<Agent>(c, std::make_shared<const HttpClient>(c.backend_url), runtime,
                                         std::move(o));
    }

    testing::TempDir dir_;
    testing::FakePrograms programs_;
    testing::FakeHttpServer backend_;
    testing::FakeOllama ollama_;
    std::unique_ptr<Agent> agent_;
    // The page's events, for a fixture that starts the agent with them.
    std::unique_ptr<AgentEventReceiver> events_;
};

} // namespace halvaro::core

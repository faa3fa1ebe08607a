#include "desktop_fixture.hpp"

#include <halvaro/async/channel.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/testing/runtime_fixture.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>

namespace halvaro::app {
namespace {

using namespace std::chrono_literals;
using support::Json;
using ::testing::ElementsAre;
using testing::WsAction;
using testing::WsScript;
using testing_support::DesktopTest;

const char* const task_assign =
    R"({"type":"task:assign","data":{"taskId":"t1","taskType":"completion","modelName":"llama2",)"
    R"("requestData":{"prompt":"hello"}}})";

std::ptrdiff_t position(const std::vector<std::string>& names, const std::string& name) {
    const auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? -1 : found - names.begin();
}

std::size_t count(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

class AgentStartTest : public DesktopTest {
protected:
    // The set-up hook as the shell runs it, on this (non-worker) thread.
    void set_up(bool onboarding_completed) {
        core::AgentConfig c = config();
        c.onboarding_completed = onboarding_completed;
        make_context(c);
        setup_app(context_);
    }
};

TEST_F(AgentStartTest, WithOnboardingNotCompletedThePageGetsOnlyTheVersion) {
    set_up(false);
    ASSERT_TRUE(drain());
    EXPECT_THAT(shell_.emitted(),
                ElementsAre(R"(agent:event {"event":"agent:meta","payload":{"version":"0.2.2"}})"));
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(AgentStartTest, WithOnboardingCompletedTheAgentStartsAndItsEventsReachThePageInOrder) {
    set_up(true);
    ASSERT_TRUE(shell_.wait_for([](const auto& names) { return position(names, "agent:started") >= 0; }));
    ASSERT_TRUE(backend_.push_websocket(0, WsAction::text(task_assign)));
    ASSERT_TRUE(backend_.push_websocket(0, WsAction::text(R"({"type":"node:status","data":[1]})")));
    ASSERT_TRUE(shell_.wait_for([](const auto& names) { return position(names, "node:status") >= 0; }));

    const auto names = shell_.agent_events();
    EXPECT_EQ(position(names, "agent:meta"), 0);
    EXPECT_EQ(count(names, "agent:started"), 1U);
    // The agent's own events keep their order; "agent:started" comes before the task pushed after it.
    std::vector<std::string> from_agent;
    std::copy_if(names.begin(), names.end(), std::back_inserter(from_agent),
                 [](const std::string& n) { return n.rfind("agent:", 0) != 0; });
    EXPECT_THAT(from_agent, ElementsAre("ws:connected", "task:assigned", "node:status"));
    EXPECT_LT(position(names, "agent:started"), position(names, "task:assigned"));
    EXPECT_THAT(
        shell_.emitted(),
        ::testing::Contains(R"(agent:event {"event":"task:assigned","payload":{"task":{"modelName":"llama2",)"
                            R"("requestData":{"prompt":"hello"},"taskId":"t1","taskType":"completion"}}})"));
    EXPECT_TRUE(console().empty());

    // The start's changes reached the shared record and the file.
    EXPECT_EQ(saved_config().api_key, "key-1");
    EXPECT_EQ(
        call("agent_get_status"),
        R"(ok:{"apiKey":true,"nodeId":"node-1","nodeName":"Node-test","onboardingCompleted":true,"wsConnected":true})");
}

// A page loaded afresh is told whether the connection is up from what the bridge kept: only the connection's
// own events are kept, not a backend's "error" message, which leaves the connection as it is.
TEST_F(AgentStartTest, TheBridgeKeepsTheConnectionsEventsAsNewsForAPageLoadedAfreshAndNoOthers) {
    set_up(true);
    ASSERT_TRUE(shell_.wait_for([](const auto& names) { return position(names, "agent:started") >= 0; }));
    ASSERT_TRUE(backend_.push_websocket(0, WsAction::text(R"({"type":"error","data":{"message":"busy"}})")));
    ASSERT_TRUE(backend_.push_websocket(0, WsAction::text(task_assign)));
    ASSERT_TRUE(backend_.push_websocket(0, WsAction::close(1001, "going away")));
    ASSERT_TRUE(shell_.wait_for([](const auto& names) { return position(names, "ws:disconnected") >= 0; }));

    const auto kept = shell_.kept_agent_events();
    ASSERT_GE(kept.size(), 2U);
    EXPECT_EQ(kept[0], "connection ws:connected");
    EXPECT_EQ(kept[1], "connection ws:disconnected");
    // A reconnect may follow; it is news of the same kind.
    for (const auto& news : kept) {
        EXPECT_TRUE(news == "connection ws:connected" || news == "connection ws:disconnected") << news;
    }
    EXPECT_THAT(shell_.emitted(),
                ::testing::Contains(R"(agent:event {"event":"ws:disconnected","payload":{"code":1001,)"
                                    R"("reason":"going away"}})"));
}

TEST_F(AgentStartTest, AKeyRejectedTwiceIsReportedOnTheConsoleAndToThePageAndItsBridgeEnds) {
    backend_.on_websocket({WsScript{.actions = {WsAction::close(4001, "invalid key")}},
                           WsScript{.actions = {WsAction::close(4001, "still invalid")}}});
    core::AgentConfig c = config();
    c.onboarding_completed = true;
    // The rejected connection's reconnect comes back at once instead of after a second.
    c.reconnect.base_delay = 1;
    make_context(c);
    setup_app(context_);
    const std::string error = "Auth rejected again (code 4001) after re-registration";
    ASSERT_TRUE(shell_.wait_for([](const auto& names) { return position(names, "agent:error") >= 0; }));
    // Nothing is left: the failed start's bridge has ended with its sender, and the agent core's tasks too.
    ASSERT_TRUE(drain());
    EXPECT_THAT(console(), ElementsAre("[agent] auto-start failed: " + error));
    EXPECT_THAT(shell_.emitted(),
                ElementsAre(R"(agent:event {"event":"agent:meta","payload":{"version":"0.2.2"}})",
                            R"(agent:event {"event":"agent:error","payload":{"error":")" + error + R"("}})"));
    EXPECT_FALSE(context_->state.agent->lock_blocking()->has_value());
}

TEST_F(AgentStartTest, TwoStartsAtOnceStartOneAgentAndAreBothAnswered) {
    make_context(config());
    auto first = invoke("agent_start", Json::object());
    auto second = invoke("agent_start", Json::object());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(wait(*first), R"(ok:{"success":true})");
    EXPECT_EQ(wait(*second), R"(ok:{"success":true})");
    EXPECT_EQ(count(shell_.agent_events(), "agent:started"), 1U);
    EXPECT_EQ(backend_.websocket_connections().size(), 1U);
    const auto requests = backend_.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.target == "/api/v1/nodes/register"; }),
              1);
}

TEST_F(AgentStartTest, StatusCommandsWaitForARunningStartWhileTheOnboardingStateAnswers) {
    // The backend holds the handshake until the test lets it go.
    backend_.on_websocket({WsScript{}});
    make_context(config());
    auto start = invoke("agent_start", Json::object());
    ASSERT_TRUE(wait_for_upgrade(0));
    auto status = invoke("agent_get_status", Json::object());
    auto current = invoke("agent_get_current_state", Json::object());
    EXPECT_EQ(call("onboarding_get_state"), R"(ok:{"completed":false})");
    EXPECT_EQ(status->wait_for(0s), std::future_status::timeout);

    ASSERT_TRUE(backend_.push_websocket(0, WsAction::text(testing_support::connected_message)));
    EXPECT_EQ(wait(*start), R"(ok:{"success":true})");
    // Both report what the start left: they were asked before it ended and answered after it.
    EXPECT_EQ(
        wait(*status),
        R"(ok:{"apiKey":true,"nodeId":"node-1","nodeName":"Node-test","onboardingCompleted":false,"wsConnected":true})");
    EXPECT_EQ(
        wait(*current),
        R"(ok:{"meta":{"version":"0.2.2"},"nodeId":"node-1","nodeName":"Node-test","wsConnected":true})");
}

TEST_F(AgentStartTest, TheSetUpHookReadsTheFlagWithEveryWorkerBusy) {
    core::AgentConfig c = config();
    make_context(c);
    // Every worker blocked until the hook has returned: a lock granted through the run time would never come.
    std::latch busy(4);
    std::promise<void> hook_returned;
    const std::shared_future<void> returned = hook_returned.get_future().share();
    std::atomic<int> released_in_time = 0;
    std::vector<async::TaskHandle<void>> blockers;
    blockers.reserve(4);
    for (int i = 0; i < 4; ++i) {
        blockers.push_back(async::spawn(
            runtime_.executor(), [&busy, returned, &released_in_time]() -> async::Awaitable<void> {
                busy.count_down();
                if (returned.wait_for(testing_support::patience) == std::future_status::ready) {
                    ++released_in_time;
                }
                co_return;
            }));
    }
    busy.wait();
    setup_app(context_);
    hook_returned.set_value();
    ASSERT_TRUE(shell_.wait_for([](const auto& names) { return position(names, "agent:meta") >= 0; }));
    for (auto& blocker : blockers) {
        auto outcome = testing::run_to_end(runtime_, blocker.join());
        EXPECT_TRUE(outcome.has_value());
    }
    EXPECT_EQ(released_in_time.load(), 4);
}

TEST_F(AgentStartTest, CompletingOnboardingStartsTheAgentAndAFailedStartIsReported) {
    core::AgentConfig c = config();
    const testing::ClosedPort refusing;
    c.ws_url = "ws://127.0.0.1:" + std::to_string(refusing.port());
    make_context(c);
    EXPECT_EQ(call("onboarding_complete", Json{{"selectedModel", "llama2"}}), "ok:null");
    ASSERT_TRUE(shell_.wait_for([](const auto& names) { return position(names, "agent:error") >= 0; }));
    ASSERT_EQ(console().size(), 1U);
    EXPECT_THAT(console()[0],
                ::testing::StartsWith("[agent] post-onboarding start failed: WebSocket connect to ws://"));
    EXPECT_TRUE(saved_config().onboarding_completed);
}

TEST_F(AgentStartTest, AFailedSaveOfOnboardingRejectsKeepsTheFlagAndStartsNothing) {
    make_context(config());
    // A regular file where the configuration's folder would have to be: no user can create it.
    testing::write_file(dir_ / "config", "a file, not a folder");
    EXPECT_EQ(call("onboarding_complete"),
              "rejected:creating config directory " + (dir_ / "config").string());
    EXPECT_EQ(call("onboarding_get_state"), R"(ok:{"completed":true})");
    ASSERT_TRUE(drain());
    EXPECT_TRUE(shell_.agent_events().empty());
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(AgentStartTest, AFailedCoreStartLeavesTheSharedConfigurationAsItWasAndWritesNothingOverTheFile) {
    // The core start logs in, registers and saves all of it; then the backend refuses the connection.
    backend_.on("POST", "/api/v1/auth/login",
                testing::Reply::json(200, R"({"success":true,"data":{"token":"jwt-1"}})"));
    backend_.on_websocket({WsScript{.refuse_status = 503}});
    core::AgentConfig c = config();
    c.login_email = "op@example.com";
    c.login_password = "pw";
    make_context(c);
    const core::AgentConfig before = *context_->state.config->lock_blocking();

    EXPECT_THAT(call("agent_start"), ::testing::StartsWith("rejected:WebSocket connect to ws://"));
    EXPECT_TRUE(*context_->state.config->lock_blocking() == before)
        << "the shared record took the start's changes";
    // The file keeps what the core start saved: the desktop side neither saved its own record over it
    // nor took those values into the shared one.
    const core::AgentConfig saved = saved_config();
    EXPECT_EQ(saved.node_id, "node-1");
    EXPECT_EQ(saved.api_key, "key-1");
    EXPECT_EQ(saved.operator_jwt, "jwt-1");
    EXPECT_FALSE(context_->state.agent->lock_blocking()->has_value());
    EXPECT_EQ(call("agent_get_status"),
              R"(ok:{"apiKey":false,"nodeId":null,"nodeName":"Node-test","onboardingCompleted":false,)"
              R"("wsConnected":false})");
}

// Regression: after a successful core start a failed save left the unstored agent connected, so the next
// start put a second agent on the same node beside it.
TEST_F(AgentStartTest, AFailedSaveAfterTheCoreStartShutsThatAgentDownAndTheNextStartLeavesOneConnection) {
    backend_.on_websocket(
        {WsScript{}, WsScript{.actions = {WsAction::text(testing_support::connected_message)}}});
    make_context(config());
    auto start = invoke("agent_start", Json::object());
    ASSERT_TRUE(wait_for_upgrade(0));
    // The core start has saved its last; the desktop's own save now finds no folder it can make.
    std::filesystem::remove_all(dir_ / "config");
    testing::write_file(dir_ / "config", "a file, not a folder");
    ASSERT_TRUE(backend_.push_websocket(0, WsAction::text(testing_support::connected_message)));
    EXPECT_EQ(wait(*start), "rejected:creating config directory " + (dir_ / "config").string());
    EXPECT_TRUE(backend_.wait_for_websocket(
        [](const auto& connections) { return connections.size() == 1 && connections[0].ended; },
        testing_support::patience))
        << "the unstored agent's connection stayed open";
    EXPECT_FALSE(context_->state.agent->lock_blocking()->has_value());

    std::filesystem::remove(dir_ / "config");
    EXPECT_EQ(call("agent_start"), R"(ok:{"success":true})");
    EXPECT_TRUE(backend_.wait_for_websocket(
        [](const auto& connections) { return connections.size() == 2 && open_connections(connections) == 1; },
        testing_support::patience));
    EXPECT_FALSE(backend_.websocket_connections().at(1).ended);
    EXPECT_EQ(count(shell_.agent_events(), "agent:started"), 1U);
}

// Regression: the start replaced the whole shared record with its own copy, dropping a login that
// completed while the start ran.
TEST_F(AgentStartTest, ALoginThatCompletesDuringAStartIsKept) {
    backend_.on_websocket({WsScript{}});
    make_context(config());
    auto start = invoke("agent_start", Json::object());
    ASSERT_TRUE(wait_for_upgrade(0));
    {
        // What a login stores, under the configuration lock, while the start holds the agent slot.
        auto config = context_->state.config->lock_blocking();
        config->operator_jwt = "jwt-login";
        config->login_email = "op@example.com";
        config->login_password = "pw";
    }
    ASSERT_TRUE(backend_.push_websocket(0, WsAction::text(testing_support::connected_message)));
    ASSERT_EQ(wait(*start), R"(ok:{"success":true})");

    for (const core::AgentConfig& c : {*context_->state.config->lock_blocking(), saved_config()}) {
        EXPECT_EQ(c.operator_jwt, "jwt-login");
        EXPECT_EQ(c.login_email, "op@example.com");
        EXPECT_EQ(c.login_password, "pw");
        // And what the start brought.
        EXPECT_EQ(c.node_id, "node-1");
        EXPECT_EQ(c.api_key, "key-1");
        EXPECT_EQ(c.claim_code, "CLAIM");
    }
    EXPECT_TRUE(context_->state.config->lock_blocking()->hardware.has_value());
}

TEST_F(AgentStartTest, TheBridgeTurnsEachAgentEventIntoThePagesFormAndEndsWithItsSenders) {
    make_context(config());
    auto [events_tx, events_rx] = core::agent_event_channel();
    auto bridge = async::spawn(runtime_.executor(), agent_event_bridge(&shell_, std::move(events_rx)));
    struct Case {
        core::WsEvent event;
        const char* page;
    };
    const Case cases[] = {
        {core::ws_event::Connected{}, R"({"event":"ws:connected","payload":{}})"},
        {core::ws_event::TaskAssigned{Json{{"taskId", "t"}}},
         R"({"event":"task:assigned","payload":{"task":{"taskId":"t"}}})"},
        {core::ws_event::HeartbeatAck{}, R"({"event":"heartbeat:ack","payload":{}})"},
        {core::ws_event::NodeClaimed{Json{{"owner", "u"}}},
         R"({"event":"node:claimed","payload":{"data":{"owner":"u"}}})"},
        {core::ws_event::Error{"Max reconnect attempts (10) reached"},
         R"({"event":"ws:error","payload":{"message":"Max reconnect attempts (10) reached"}})"},
        {core::ws_event::Disconnected{4001, "invalid key"},
         R"({"event":"ws:disconnected","payload":{"code":4001,"reason":"invalid key"}})"},
        {core::ws_event::Disconnected{},
         R"({"event":"ws:disconnected","payload":{"code":null,"reason":null}})"},
        // Other types pass under their own name with their payload as it came, whatever it is.
        {core::ws_event::Unknown{"", Json()}, R"({"event":"","payload":null})"},
        {core::ws_event::Unknown{"agent:meta", Json::array({1, "x"})},
         R"({"event":"agent:meta","payload":[1,"x"]})"},
        {core::ws_event::Unknown{"task:completed", Json("</script>\u2028")},
         "{\"event\":\"task:completed\",\"payload\":\"</script>\u2028\"}"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        ASSERT_TRUE(events_tx.send(c.event));
        expected.push_back(std::string("agent:event ") + c.page);
    }
    { auto gone = std::move(events_tx); }
    auto outcome = testing::run_to_end(runtime_, bridge.join(), testing_support::patience);
    EXPECT_TRUE(outcome.has_value());
    EXPECT_EQ(shell_.emitted(), expected);
    // The connection's state, and nothing else, is kept for a page loaded afresh.
    EXPECT_EQ(shell_.kept_agent_events(),
              (std::vector<std::string>{"connection ws:connected", "connection ws:disconnected",
                                        "connection ws:disconnected"}));
}

} // namespace
} // namespace halvaro::app

// What a peer's reply or message costs once parsed, not only its bytes: tiny values (`{}`, `0`) weigh a few
// bytes on the wire and some hundred in memory, so a text well within every size cap could take gigabytes.
#include "ai_engine/tasks.hpp"
#include "core/agent_scene.hpp"
#include "core/ws_client_fixture.hpp"

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/core/agent.hpp>
#include <halvaro/core/websocket_protocol.hpp>
#include <halvaro/net/ws_transport.hpp>
#include <halvaro/support/json.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/resident_memory.hpp>
#include <halvaro/testing/run_async.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>

namespace halvaro {
namespace {

using namespace std::chrono_literals;
using testing::memory_bound;
using testing::mib;

// `prefix` (a JSON text up to, not including, a value) followed by a list of empty objects and `suffix`,
// `size` bytes in all. The list is copied onto itself, doubling: one append per object took a sanitizer
// build seconds for the 22 million of the health reply.
std::string empty_objects_between(const std::string& prefix, const std::string& suffix, std::size_t size) {
    std::string text = prefix + '[';
    const std::size_t objects = (size - text.size() - suffix.size() - 1) / 3;
    text.reserve(size);
    if (objects > 0) {
        const std::size_t list_begins = text.size();
        text += "{}";
        const std::size_t list_size = 3 * objects - 1; // "{}" and then ",{}" for each of the others
        while (text.size() - list_begins < list_size) {
            const std::size_t done = text.size() - list_begins;
            // What is there, with the comma that joins it on; no more than the list still needs.
            text += ',';
            text.append(text, list_begins, std::min(done, list_size - done - 1));
        }
    }
    text.append(size - text.size() - suffix.size() - 1, ' ');
    text += ']';
    text += suffix;
    return text;
}

// A reply body as an engine writes it, with one more member: a list of empty objects to `size` bytes.
std::string padded_reply(std::string body, std::size_t size) {
    body.pop_back(); // its closing brace
    return empty_objects_between(body + R"(,"pad":)", "}", size);
}

// An engine that answers a chat with 60 MiB, within the body's cap of 64 MiB, whose extra member is a list
// of 20 million empty objects: once built they would take about 2 GiB. The parse stops at the JSON budget,
// and the task fails with the provider's own text around it. Outside the optimised build, 12 MiB: the
// budget is passed within the first 5 MiB of them all the same.
TEST(ParseCostFlood, AReplyOfEmptyObjectsFailsTheTaskWithinTheJsonBudget) {
    const std::size_t reply_size = (testing::optimised_build ? 60 : 12) * mib;
    for (const auto provider : {testing::Provider::ollama, testing::Provider::openai}) {
        const bool openai = provider == testing::Provider::openai;
        SCOPED_TRACE(openai ? "openai" : "ollama");
        testing::EngineOnFakes fakes(provider);
        if (openai) {
            fakes.openai.on_chat(
                testing::Reply::json(200, padded_reply(testing::openai_chat_body("hi"), reply_size)));
        } else {
            fakes.ollama.on_chat(
                testing::Reply::json(200, padded_reply(testing::ollama_chat_body("hi"), reply_size)));
        }
        const auto task = testing::make_task("chat", R"({"messages":[{"role":"user","content":"hi"}]})");

        const testing::ResidentPeak peak;
        // The parse runs until the budget is spent: 10 to 15 s of processor time in a sanitizer build, and a
        // loaded machine gives it a share of one processor.
        const auto output = testing::run_async(fakes.engine.execute_task(task), 120s);
        // The reply's copies in the fake (two of 60 MiB), the body read whole (60 MiB, more while its string
        // grows), and the value built up to the budget (128 MiB, counted at least at what it holds): about
        // 210 MiB measured.
        EXPECT_LT(peak.growth(), memory_bound(288 * mib)) << peak.growth() / mib << " MiB";
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().chain(), std::string(openai ? "openai chat: parse failed"
                                                             : "ollama chat: failed to parse response") +
                                              ": document costs more than 134217728 bytes once built");
    }
}

} // namespace

namespace core {
namespace {

class WsMessageCost : public WsClientTest {};

// Backend messages of just under the message limit made of empty objects: about 450 MiB each once built.
// Each is dropped as any message that does not parse, and the connection goes on with the next one. Outside
// the optimised build, one message of 8 MiB, still past the budget: a parse runs until the budget is spent
// (1.4 million objects) whatever the message's size, which takes a sanitizer build 10 to 15 s of processor
// time, and a second one is there only for the memory of two parses, which the optimised build measures.
TEST_F(WsMessageCost, MessagesOfEmptyObjectsAreDroppedWithinTheJsonBudget) {
    server_.on_websocket({testing::WsScript{.actions = {testing::WsAction::text(connected_text)}}});
    const auto [client, events] = make();
    ASSERT_TRUE(connect(client));
    ASSERT_EQ(next_event(events), WsEvent(ws_event::Connected{}));
    const std::string flood =
        empty_objects_between(R"({"type":"node:notice","data":)", "}",
                              testing::optimised_build ? net::ws_max_message_bytes - 64 : 8 * mib);
    const int floods = testing::optimised_build ? 2 : 1;

    const testing::ResidentPeak peak;
    for (int i = 0; i < floods; ++i) {
        ASSERT_TRUE(server_.push_websocket(0, testing::WsAction::text(flood)));
    }
    ASSERT_TRUE(server_.push_websocket(0, testing::WsAction::text(R"({"type":"node:heartbeat:ack"})")));
    // The client answers a ping within its read: once the pong is back, every message before it was read.
    // The wait is for the parse, a second in the optimised build: a sanitizer build's 15 s of processor time
    // stretch to a minute and more on a loaded machine.
    ASSERT_TRUE(server_.push_websocket(0, testing::WsAction::ping("read")));
    ASSERT_TRUE(server_.wait_for_websocket(
        [](const Connections& all) { return !all[0].frames_of(testing::WsFrame::Kind::pong).empty(); },
        150s));
    // The messages in the fake (16 MiB each), one in the client (its frame buffer and its text), and the
    // value built up to the budget (128 MiB) once for each (about 190 MiB measured): the blocks freed by one
    // parse stay with the worker thread that made them (glibc's arena per thread), and the next may run on
    // another.
    EXPECT_LT(peak.growth(), memory_bound(384 * mib)) << peak.growth() / mib << " MiB";
    EXPECT_EQ(next_event(events), WsEvent(ws_event::HeartbeatAck{}));
}

// The message limit: a message of its size arrives whole, one byte more ends the connection as a lost one,
// and the client connects again.
TEST_F(WsMessageCost, AMessageOverTheLimitEndsTheConnectionAndTheClientReconnects) {
    server_.on_websocket({testing::WsScript{.actions = {testing::WsAction::text(connected_text)}}});
    const auto [client, events] = make(ReconnectConfig{.max_retries = 3, .base_delay = 10, .max_delay = 10});
    ASSERT_TRUE(connect(client));
    ASSERT_EQ(next_event(events), WsEvent(ws_event::Connected{}));

    const std::string prefix = R"({"type":"node:notice","data":")";
    const std::string at_limit =
        prefix + std::string(net::ws_max_message_bytes - prefix.size() - 2, 'a') + "\"}";
    ASSERT_TRUE(server_.push_websocket(0, testing::WsAction::text(at_limit)));
    // Its read and parse take a thread-sanitizer build 10 s of processor time, 20 s on a loaded machine.
    const auto whole = next_event(events, 120s);
    ASSERT_TRUE(whole && std::holds_alternative<ws_event::Unknown>(*whole));
    EXPECT_EQ(std::get<ws_event::Unknown>(*whole).payload.get_ref<const std::string&>().size(),
              net::ws_max_message_bytes - prefix.size() - 2);

    ASSERT_TRUE(server_.push_websocket(0, testing::WsAction::text(at_limit + " ")));
    EXPECT_EQ(next_event(events, 30s), WsEvent(ws_event::Disconnected{}));
    EXPECT_EQ(next_event(events, 30s), WsEvent(ws_event::Connected{}));
    EXPECT_EQ(server_.websocket_connections().size(), 2U);
}

// The fault: the backend's events were bound at 16 MiB of what they cost once built, the message limit's own
// size, and an assignment near that limit costs more than its text once built: the next small event (a
// heartbeat's ack) pushed it out, oldest first, before the task loop took it. Nobody takes events here
// until both are in.
TEST_F(WsMessageCost, AnAssignmentNearTheMessageLimitIsNotPushedOutByTheSmallEventAfterIt) {
    server_.on_websocket({testing::WsScript{.actions = {testing::WsAction::text(connected_text)}}});
    const auto [client, events] = make();
    ASSERT_TRUE(connect(client));
    ASSERT_EQ(next_event(events), WsEvent(ws_event::Connected{}));
    // A chat of many turns up to the limit: some three times its text once built (47 MiB measured).
    const std::string turn = R"({"role":"user","content":")" + std::string(160, 'w') + R"("},)";
    const std::string last = R"({"role":"user","content":"?"}]}}})";
    std::string assignment = R"({"type":"task:assign","data":{"taskId":"t1","taskType":"chat",)"
                             R"("modelName":"llama2","requestData":{"messages":[)";
    while (assignment.size() + turn.size() + last.size() <= net::ws_max_message_bytes) {
        assignment += turn;
    }
    assignment += last;
    // What the fault needs: the assignment costs more than the message limit once built.
    const auto read = read_event(assignment);
    ASSERT_TRUE(read && std::holds_alternative<ws_event::TaskAssigned>(read->event));
    EXPECT_GT(read->cost, net::ws_max_message_bytes);
    std::printf("[ assignment ] %zu bytes of text, %zu bytes once built\n", assignment.size(), read->cost);
    ASSERT_TRUE(server_.push_websocket(0, testing::WsAction::text(assignment)));
    ASSERT_TRUE(server_.push_websocket(0, testing::WsAction::text(R"({"type":"node:heartbeat:ack"})")));
    // The client answers a ping within its read: once the pong is back, both were read and delivered. The
    // wait is for the read and the parse, which take a sanitizer build seconds.
    ASSERT_TRUE(server_.push_websocket(0, testing::WsAction::ping("read")));
    ASSERT_TRUE(server_.wait_for_websocket(
        [](const Connections& all) { return !all[0].frames_of(testing::WsFrame::Kind::pong).empty(); },
        120s));

    EXPECT_EQ(events.dropped(), 0U);
    const auto first = next_event(events);
    ASSERT_TRUE(first && std::holds_alternative<ws_event::TaskAssigned>(*first));
    EXPECT_EQ(std::get<ws_event::TaskAssigned>(*first).task.value("taskId", ""), "t1");
    EXPECT_EQ(next_event(events), WsEvent(ws_event::HeartbeatAck{}));
}

// The agent's start asks for the backend's health and uses only the status: a health reply of 64 MiB of
// empty objects (some 2 GiB once built) is neither parsed nor kept.
class HealthReplyCost : public AgentScene {};

TEST_F(HealthReplyCost, TheHealthReplyIsNotParsed) {
    // Made for each request, so that the fake holds one copy of it meanwhile, not its route's copies too.
    backend_.on("GET", "/api/v1/health",
                [body = std::make_shared<const std::string>(empty_objects_between("", "", 64 * mib - 1024))](
                    const testing::RecordedRequest&) { return testing::Reply::json(200, *body); });
    backend_.on_websocket({testing::WsScript{.actions = {testing::WsAction::text(connected_text)}}});
    AgentConfig config = scene_config();
    config.node_id = "node-1";
    config.api_key = "key-1";
    make_agent(config, scene_options(5s));

    const testing::ResidentPeak peak;
    ASSERT_TRUE(run(agent_->start(std::nullopt), 30s));
    ASSERT_GE(backend_.requests().size(), 1U);
    EXPECT_EQ(backend_.requests()[0].target, "/api/v1/health");
    // The reply's copy in the fake (64 MiB); the agent reads at most 64 KiB of it.
    EXPECT_LT(peak.growth(), memory_bound(96 * mib)) << peak.growth() / mib << " MiB";
}

} // namespace
} // namespace core
} // namespace halvaro

#include "ws_client_fixture.hpp"

#include <halvaro/core/handshake.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using support::Json;
using testing::WsAction;
using testing::WsFrame;
using testing::WsScript;
namespace outcome = handshake_outcome;

TEST(HandshakeOutcomeOf, EndsTheWaitOnTheAnswerAndDropsEverythingElse) {
    using namespace ws_event;
    struct Case {
        WsEvent event;
        std::optional<HandshakeOutcome> outcome;
    };
    const Case cases[] = {
        // The key is accepted.
        {Connected{}, outcome::Accepted{}},
        // Exactly the two rejection codes; the reason is discarded.
        {Disconnected{4001, "invalid key"}, outcome::AuthRejected{4001}},
        {Disconnected{4002, "key revoked"}, outcome::AuthRejected{4002}},
        // Any other close fails with its code and reason.
        {Disconnected{4003, "forbidden"}, outcome::Failed{"Disconnected (code 4003): forbidden"}},
        {Disconnected{1000, ""}, outcome::Failed{"Disconnected (code 1000): "}},
        // A close without a status: code 0 and an empty reason, so the text ends in a colon and a blank.
        {Disconnected{}, outcome::Failed{"Disconnected (code 0): "}},
        // An error message fails with its text unchanged.
        {Error{"invalid api key"}, outcome::Failed{"invalid api key"}},
        // Everything else is dropped and the wait goes on.
        {TaskAssigned{Json{{"taskId", "t"}}}, std::nullopt},
        {HeartbeatAck{}, std::nullopt},
        {NodeClaimed{Json()}, std::nullopt},
        {Unknown{"connected!", Json()}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handshake_outcome_of(c.event), c.outcome);
    }
}

using HandshakeWaitTest = WsClientTest;

TEST_F(HandshakeWaitTest, TheBackendsAnswerDecidesTheOutcome) {
    struct Case {
        std::vector<WsAction> script;
        HandshakeOutcome outcome;
    };
    const Case cases[] = {
        // A task before the answer is dropped, never handled.
        {{WsAction::text(R"({"type":"task:assign","data":{"taskId":"t"}})"), WsAction::text(connected_text)},
         outcome::Accepted{}},
        // The key is rejected or revoked.
        {{WsAction::close(4001, "invalid key")}, outcome::AuthRejected{4001}},
        {{WsAction::close(4002, "key revoked")}, outcome::AuthRejected{4002}},
        // Another close status.
        {{WsAction::close(4003, "forbidden")}, outcome::Failed{"Disconnected (code 4003): forbidden"}},
        // The connection is lost without a close status.
        {{WsAction::reset()}, outcome::Failed{"Disconnected (code 0): "}},
        // An error message.
        {{WsAction::text(R"({"type":"error","data":{"message":"invalid api key"}})")},
         outcome::Failed{"invalid api key"}},
    };
    for (const auto& c : cases) {
        server_.on_websocket({WsScript{.actions = c.script}});
        const auto [client, events] = make();
        ASSERT_TRUE(connect(client));
        EXPECT_EQ(run(wait_for_handshake(events, bound)), c.outcome);
        client.set_auto_reconnect(false);
        run(client.disconnect());
    }
}

TEST_F(HandshakeWaitTest, EveryEventItTakesIsConsumed) {
    server_.on_websocket({WsScript{
        .actions = {WsAction::text(R"({"type":"heartbeat:ack"})"), WsAction::text(connected_text)}}});
    const auto [client, events] = make();
    ASSERT_TRUE(connect(client));
    EXPECT_EQ(run(wait_for_handshake(events, bound)), HandshakeOutcome(outcome::Accepted{}));
    EXPECT_EQ(next_event(events, 200ms), std::nullopt) << "the intake loop would see the handshake's events";
}

TEST_F(HandshakeWaitTest, TheDeadlineCountsFromTheStartWhateverArrivesMeanwhile) {
    std::vector<WsAction> acknowledgements;
    for (int i = 0; i < 16; ++i) {
        acknowledgements.push_back(WsAction::text(R"({"type":"node:heartbeat:ack"})"));
        acknowledgements.push_back(WsAction::pause(50ms));
    }
    server_.on_websocket({WsScript{.actions = acknowledgements}});
    const auto [client, events] = make();
    ASSERT_TRUE(connect(client));
    const auto begin = Clock::now();
    EXPECT_EQ(run(wait_for_handshake(events, 300ms)),
              HandshakeOutcome(outcome::Failed{"Handshake timed out (15 s)"}));
    const auto elapsed = Clock::now() - begin;
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 700ms) << "the deadline moved with the acknowledgements";
}

TEST_F(HandshakeWaitTest, AClosedChannelLeavesOnlyTheTimeOut) {
    auto events = make().events;
    clients_.clear(); // the client and with it the channel's only sender are gone
    const auto begin = Clock::now();
    EXPECT_EQ(run(wait_for_handshake(events, 200ms)),
              HandshakeOutcome(outcome::Failed{"Handshake timed out (15 s)"}));
    EXPECT_GE(Clock::now() - begin, 200ms);
}

TEST_F(HandshakeWaitTest, EventsOfAnEarlierConnectAreNotTakenAsTheAnswer) {
    // The first connection reports an error, then answers a ping: once the read loop's own pong has arrived
    // the error event is queued ahead of anything the second connection sends.
    server_.on_websocket(
        {WsScript{.actions = {WsAction::text(R"({"type":"error","data":{"message":"stale"}})"),
                              WsAction::ping("sync")}},
         WsScript{.actions = {WsAction::text(connected_text)}}});
    const auto [client, events] = make();
    ASSERT_TRUE(connect(client, "old"));
    ASSERT_EQ(frames(0, WsFrame::Kind::pong, 2).size(), 2u);
    ASSERT_TRUE(connect(client, "new"));
    EXPECT_EQ(run(wait_for_handshake(events, bound)), HandshakeOutcome(outcome::Accepted{}));
}

TEST_F(HandshakeWaitTest, AfterARejectionTheNextKeyedConnectIsAnsweredAlone) {
    // What the start does on 4001: register again, connect with the new key, wait again. The reconnect loop
    // of the rejected connection must neither connect with the old key nor answer for the new one. Its
    // delay leaves the test time to connect again first, also in a slow (sanitizer) build, and ends well
    // inside the wait for a third connection below.
    server_.on_websocket({WsScript{.actions = {WsAction::close(4001, "invalid key")}},
                          WsScript{.actions = {WsAction::text(connected_text)}}});
    const auto [client, events] = make({.max_retries = 10, .base_delay = 200, .max_delay = 200});
    ASSERT_TRUE(connect(client, "old"));
    EXPECT_EQ(run(wait_for_handshake(events, bound)), HandshakeOutcome(outcome::AuthRejected{4001}));
    ASSERT_TRUE(connect(client, "new"));
    EXPECT_EQ(run(wait_for_handshake(events, bound)), HandshakeOutcome(outcome::Accepted{}));
    EXPECT_FALSE(server_.wait_for_websocket_connections(3, 400ms));
}

} // namespace
} // namespace halvaro::core

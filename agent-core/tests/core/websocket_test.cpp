#include "ws_client_fixture.hpp"

#include <halvaro/async/sleep.hpp>
#include <halvaro/net/tls.hpp>
#include <halvaro/testing/fake_name_server.hpp>
#include <halvaro/testing/test_ca.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using support::Json;
using testing::FakeHttpServer;
using testing::WsAction;
using testing::WsFrame;
using testing::WsScript;

std::string deep_json(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

support::UtcTime utc(std::chrono::nanoseconds since_epoch) {
    return support::UtcTime(since_epoch);
}

// 2025-03-01T08:15:30 UTC.
constexpr std::chrono::seconds march_first{1740816930};

// ---- socket-free pieces

TEST(NodeEndpointAddress, AppendsThePathAndTheKeyAsAQueryValue) {
    struct Case {
        const char* ws_url;
        std::optional<std::string> key;
        const char* address;
    };
    const Case cases[] = {
        // The usual form.
        {"ws://h:6000", "k-1", "ws://h:6000/api/v1/ws/node?apiKey=k-1"},
        // A trailing slash is kept: a double slash before "api".
        {"ws://h:6000/", "k", "ws://h:6000//api/v1/ws/node?apiKey=k"},
        // An address with its own path is extended unchanged.
        {"wss://h/base", "k", "wss://h/base/api/v1/ws/node?apiKey=k"},
        // An empty key still selects the keyed form.
        {"ws://h", "", "ws://h/api/v1/ws/node?apiKey="},
        // No key: no query.
        {"ws://h", std::nullopt, "ws://h/api/v1/ws/node"},
        // Unreserved characters go out byte-identical.
        {"ws://h", "AZaz09-._~", "ws://h/api/v1/ws/node?apiKey=AZaz09-._~"},
        // Anything else is percent-encoded, so it cannot add parameters or cut the address.
        {"ws://h", "a b&c=d#e+f/%", "ws://h/api/v1/ws/node?apiKey=a%20b%26c%3Dd%23e%2Bf%2F%25"},
        // Bytes above ASCII are encoded one by one.
        {"ws://h", "\xC3\xA9", "ws://h/api/v1/ws/node?apiKey=%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(node_endpoint_address(c.ws_url, c.key), c.address);
    }
}

TEST(EnvelopeText, SortsEveryObjectAndWritesTheTimeWithTheFewestFractionDigits) {
    const Json data{{"taskId", "t-1"}, {"reason", "node at capacity"}};
    struct Case {
        std::chrono::nanoseconds after_second;
        const char* timestamp;
    };
    const Case cases[] = {
        // No sub-second part: no fraction.
        {0ns, "2025-03-01T08:15:30+00:00"},
        // Whole milliseconds: three digits.
        {250ms, "2025-03-01T08:15:30.250+00:00"},
        // Whole microseconds: six digits.
        {250001us, "2025-03-01T08:15:30.250001+00:00"},
        // Anything finer: nine digits.
        {1ns, "2025-03-01T08:15:30.000000001+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(envelope_text("task:reject", data, utc(march_first + c.after_second)),
                  std::string(R"({"data":{"reason":"node at capacity","taskId":"t-1"},"timestamp":")") +
                      c.timestamp + R"(","type":"task:reject"})");
    }
    const Json nested{{"taskId", "t"},
                      {"result", {{"tokens", {{"output", 2}, {"input", 1}}}, {"response", "r"}}},
                      {"processingTimeMs", 5}};
    EXPECT_EQ(envelope_text("task:complete", nested, utc(march_first)),
              R"({"data":{"processingTimeMs":5,"result":{"response":"r","tokens":{"input":1,"output":2}},)"
              R"("taskId":"t"},"timestamp":"2025-03-01T08:15:30+00:00","type":"task:complete"})");
}

TEST(EventFromText, MapsTheCatalogueAndDropsWhatDoesNotParse) {
    using namespace ws_event;
    struct Case {
        std::string text;
        std::optional<WsEvent> event;
    };
    const Case cases[] = {
        // The handshake's answer; its payload is dropped.
        {R"({"type":"connected","data":{"nodeId":"n"}})", Connected{}},
        // A task under "data".
        {R"({"type":"task:assign","data":{"taskId":"t"}})", TaskAssigned{Json{{"taskId", "t"}}}},
        // A task under "payload" when there is no "data".
        {R"({"type":"task:assign","payload":{"taskId":"t"}})", TaskAssigned{Json{{"taskId", "t"}}}},
        // "data" wins even when it is null.
        {R"({"type":"task:assign","data":null,"payload":{"taskId":"t"}})", TaskAssigned{Json()}},
        // Neither key: null.
        {R"({"type":"task:assign"})", TaskAssigned{Json()}},
        // Both acknowledgement spellings.
        {R"({"type":"node:heartbeat:ack","data":1})", HeartbeatAck{}},
        {R"({"type":"heartbeat:ack"})", HeartbeatAck{}},
        // A claim carries its payload.
        {R"({"type":"node:claimed","data":{"userId":"u"}})", NodeClaimed{Json{{"userId", "u"}}}},
        // An error with its message.
        {R"({"type":"error","data":{"message":"bad key"}})", Error{"bad key"}},
        // A message at the top level is not the payload's.
        {R"({"type":"error","message":"bad key"})", Error{"unknown"}},
        // A message that is not a string.
        {R"({"type":"error","data":{"message":7}})", Error{"unknown"}},
        // Any other type, with its payload.
        {R"({"type":"node:status","data":[1]})", Unknown{"node:status", Json::array({1})}},
        // Types compare case-sensitively.
        {R"({"type":"Connected"})", Unknown{"Connected", Json()}},
        // A type that is not a string counts as the empty type.
        {R"({"type":5,"data":"x"})", Unknown{"", Json("x")}},
        // JSON that is not an object: the empty type and null.
        {R"([1,2])", Unknown{"", Json()}},
        {"42", Unknown{"", Json()}},
        // A key given twice keeps the last value.
        {R"({"type":"error","type":"connected"})", Connected{}},
        // Not JSON: nothing at all.
        {"not json", std::nullopt},
        {R"({"type":"connected"} trailing)", std::nullopt},
        // Deeper than the reader's limit counts as not parsing; at the limit it parses.
        {deep_json(129), std::nullopt},
        {deep_json(128), Unknown{"", Json()}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(event_from_text(c.text), c.event) << c.text.substr(0, 60);
    }
}

// ---- the client against the fake backend

TEST_F(WsClientTest, TheBackendReceivesTheAddressFormsAsBuilt) {
    server_.on_websocket({WsScript{}});
    struct Case {
        const char* suffix;
        std::optional<std::string> key;
        const char* target;
    };
    const Case cases[] = {
        // A trailing slash of the base address stays.
        {"/", "k", "//api/v1/ws/node?apiKey=k"},
        // An empty key.
        {"", "", "/api/v1/ws/node?apiKey="},
        // No key.
        {"", std::nullopt, "/api/v1/ws/node"},
        // A key that would add a parameter and cut the address if it went out raw.
        {"", "a&b=c#d e+", "/api/v1/ws/node?apiKey=a%26b%3Dc%23d%20e%2B"},
        // A base with its own path.
        {"/base", "k", "/base/api/v1/ws/node?apiKey=k"},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        const auto [client, events] = make(no_retries, {}, server_.ws_url() + c.suffix);
        const auto connected = connect(client, c.key);
        ASSERT_TRUE(connected) << connected.error().chain();
        ASSERT_TRUE(server_.wait_for_websocket_connections(index + 1, bound));
        EXPECT_EQ(server_.websocket_connections().at(index).target, c.target);
        run(client.disconnect());
        ++index;
    }
    EXPECT_TRUE(server_.requests().empty()) << "upgrade requests are not REST requests";
}

TEST_F(WsClientTest, ConnectFailuresNameTheAddressWithoutTheKeyAndLeaveTheClientDisconnected) {
    struct Case {
        std::optional<WsScript> script; // none: nothing listens
        const char* url;                // empty: the fake server
        const char* cause;
    };
    const Case cases[] = {
        // Nothing listens on the port.
        {std::nullopt, "ws://127.0.0.1:1", "failed: Connection refused"},
        // Only ws and wss are spoken.
        {std::nullopt, "http://127.0.0.1:1", "failed: unsupported scheme (ws or wss expected)"},
        // Not an address at all.
        {std::nullopt, "not an address", "failed: invalid address"},
        // The upgrade is answered with an HTTP status.
        {WsScript{.refuse_status = 403}, "", "failed: upgrade refused with HTTP 403"},
        // The server accepts TCP and never upgrades: the connect's own bound ends it.
        {WsScript{.never_upgrade = true}, "", "failed: timed out"},
    };
    for (const auto& c : cases) {
        if (c.script) {
            server_.on_websocket({*c.script});
        }
        const auto [client, events] = make(no_retries, {.connect_timeout = 200ms}, c.url);
        const auto begin = Clock::now();
        const auto connected = connect(client, "s3cret&x=1");
        ASSERT_FALSE(connected) << c.cause;
        EXPECT_LT(Clock::now() - begin, 3s);
        const std::string text = connected.error().chain();
        EXPECT_THAT(text, ::testing::HasSubstr(c.cause));
        EXPECT_THAT(text, ::testing::StartsWith("WebSocket connect to "));
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s3cret")));
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("?")));
        EXPECT_EQ(client.send_message(ws_message::Text{"x"}).error().chain(), "Not connected");
    }
}

// Regression: the reply to the upgrade was read into a buffer without a maximum, so a refusal whose framing
// never ended (a chunk line, a trailer, a head field) filled the memory until the connect's deadline, and
// again at each reconnect. It now fails at its bound, long before the deadline, whatever the framing.
TEST_F(WsClientTest, AnUpgradeReplyWithoutEndFailsTheConnectAtItsBound) {
    struct Case {
        const char* what;
        std::string raw;
        std::string repeated;
    };
    const Case cases[] = {
        {"a chunk extension", "HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n1;", "x"},
        {"a trailer field",
         "HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Pad: ", "x"},
        {"a body of header fields", "HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
         "X-Pad: x\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.on(
            "GET", "/api/v1/ws/node",
            testing::Reply{.raw = c.raw, .raw_repeat = c.repeated, .raw_repeat_bytes = std::size_t{1} << 30});
        const auto [client, events] = make(no_retries, {.connect_timeout = 20s});
        const auto begin = Clock::now();
        const auto connected = connect(client, std::nullopt);
        ASSERT_FALSE(connected);
        EXPECT_LT(Clock::now() - begin, 10s);
        EXPECT_THAT(connected.error().chain(),
                    ::testing::HasSubstr("failed: upgrade reply exceeds 1048576 bytes"));
    }
}

TEST_F(WsClientTest, SecureConnectionsTrustOnlyTheGivenRootsAndCheckTheHostName) {
    const testing::TestCa ca;
    const testing::TestCa stranger("Someone Else");
    struct Case {
        testing::ServerNames names;
        const testing::TestCa* trusted;
        bool connects;
    };
    const Case cases[] = {
        // Issued for 127.0.0.1 by the trusted CA.
        {{}, &ca, true},
        // Issued by a CA the client does not trust.
        {{}, &stranger, false},
        // Trusted, but for another host.
        {{.dns_names = {"elsewhere.example"}, .ip_addresses = {}}, &ca, false},
    };
    for (const auto& c : cases) {
        FakeHttpServer secure(ca.issue_server_certificate(c.names));
        secure.on_websocket({WsScript{.actions = {WsAction::text(connected_text)}}});
        auto trust = net::TlsTrust::from_pem(c.trusted->certificate_pem());
        ASSERT_TRUE(trust);
        const auto [client, events] = make(no_retries, {.trust = *trust}, secure.ws_url());
        const auto connected = connect(client);
        EXPECT_EQ(connected.has_value(), c.connects);
        if (c.connects) {
            EXPECT_EQ(next_event(events), WsEvent(ws_event::Connected{}));
        } else {
            EXPECT_THAT(connected.error().chain(), ::testing::HasSubstr("failed: tls handshake: "));
        }
        client.set_auto_reconnect(false);
        run(client.disconnect());
    }
}

TEST_F(WsClientTest, SendsFailWhenNotConnectedAndOnceTheWriterHasEnded) {
    server_.on_websocket({WsScript{}});
    const auto [client, events] = make();
    EXPECT_EQ(client.send_message(ws_message::Ping{}).error().chain(), "Not connected");
    EXPECT_EQ(client.send_typed_message("node:heartbeat", Json::object()).error().chain(), "Not connected");

    ASSERT_TRUE(connect(client));
    client.set_auto_reconnect(false);
    ASSERT_TRUE(server_.wait_for_websocket(
        [](const Connections& all) { return all.size() == 1 && all[0].upgraded; }, bound));
    ASSERT_TRUE(server_.push_websocket(0, WsAction::reset()));
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Disconnected{}));
    // The lost connection's sender is still in the slot: sends are queued until its writer fails on one.
    const auto deadline = Clock::now() + bound;
    support::Status sent;
    while ((sent = client.send_message(ws_message::Text{"after the reset"})) && Clock::now() < deadline) {
        run(async::sleep_for(1ms));
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().chain(), "Write channel closed");

    run(client.disconnect());
    EXPECT_EQ(client.send_message(ws_message::Ping{}).error().chain(), "Not connected");
}

TEST_F(WsClientTest, ControlPayloadsOverTheirLimitAreRefusedBeforeQueueing) {
    const auto [client, events] = make();
    EXPECT_EQ(client.send_message(ws_message::Ping{std::string(126, 'p')}).error().chain(),
              "ping payload exceeds 125 bytes");
    EXPECT_EQ(client.send_message(ws_message::Close{{{.code = 1000, .reason = std::string(124, 'r')}}})
                  .error()
                  .chain(),
              "close reason exceeds 123 bytes");
}

TEST_F(WsClientTest, TypedMessagesGoOutAsEnvelopesInSendOrder) {
    server_.on_websocket({WsScript{}});
    const auto at = utc(march_first + 250ms);
    const auto [client, events] = make(no_retries, {.clock = [at] { return at; }});
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.send_typed_message("task:accept", Json{{"taskId", "t-1"}}));
    ASSERT_TRUE(
        client.send_typed_message("task:reject", Json{{"taskId", "t-2"}, {"reason", "node at capacity"}}));
    ASSERT_TRUE(client.send_message(ws_message::Text{"raw"}));
    const auto texts = frames(0, WsFrame::Kind::text, 3);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(
        texts[0].data,
        R"({"data":{"taskId":"t-1"},"timestamp":"2025-03-01T08:15:30.250+00:00","type":"task:accept"})");
    EXPECT_EQ(texts[1].data, R"({"data":{"reason":"node at capacity","taskId":"t-2"},)"
                             R"("timestamp":"2025-03-01T08:15:30.250+00:00","type":"task:reject"})");
    EXPECT_EQ(texts[2].data, "raw");
}

TEST_F(WsClientTest, TheReadLoopTurnsTextFramesIntoEventsInOrderAndSkipsTheRest) {
    server_.on_websocket({WsScript{.actions = {
                                       WsAction::text(R"({"type":"task:assign","data":{"taskId":"t"}})"),
                                       WsAction::text("garbage {"),
                                       WsAction::text(deep_json(200)),
                                       WsAction::binary(connected_text),
                                       WsAction::text(connected_text),
                                       WsAction::text(R"({"type":"error","data":{"message":"bad key"}})"),
                                       WsAction::text(R"({"type":"node:claimed","payload":{"userId":"u"}})"),
                                       WsAction::text(R"({"type":"heartbeat:ack"})"),
                                       WsAction::text(R"({"type":"node:status","data":{"x":1}})"),
                                   }}});
    const auto [client, events] = make();
    ASSERT_TRUE(connect(client));
    client.set_auto_reconnect(false);
    const std::vector<WsEvent> expected = {
        ws_event::TaskAssigned{Json{{"taskId", "t"}}},
        ws_event::Connected{},
        ws_event::Error{"bad key"},
        ws_event::NodeClaimed{Json{{"userId", "u"}}},
        ws_event::HeartbeatAck{},
        ws_event::Unknown{"node:status", Json{{"x", 1}}},
    };
    for (const auto& event : expected) {
        EXPECT_EQ(next_event(events), event);
    }
    ASSERT_TRUE(server_.push_websocket(0, WsAction::close(4001, "invalid key")));
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Disconnected{4001, "invalid key"}));
    EXPECT_EQ(next_event(events, 200ms), std::nullopt) << "no reconnect while the flag is clear";
}

TEST_F(WsClientTest, EachEndingOfAConnectionReportsItsCloseStatus) {
    struct Case {
        WsAction ending;
        ws_event::Disconnected event;
    };
    const Case cases[] = {
        // A close with a status and a reason.
        {WsAction::close(4001, "invalid key"), {4001, "invalid key"}},
        // A normal close with an empty reason: the reason is present and empty.
        {WsAction::close(1000), {1000, ""}},
        // A close frame without a status: neither.
        {WsAction::close_without_status(), {}},
        // A reset connection: neither.
        {WsAction::reset(), {}},
    };
    server_.on_websocket({WsScript{}});
    std::size_t index = 0;
    for (const auto& c : cases) {
        const auto [client, events] = make();
        ASSERT_TRUE(connect(client));
        client.set_auto_reconnect(false);
        ASSERT_TRUE(server_.wait_for_websocket(
            [index](const Connections& all) { return all.size() > index && all[index].upgraded; }, bound));
        ASSERT_TRUE(server_.push_websocket(index, c.ending));
        EXPECT_EQ(next_event(events), WsEvent(c.event));
        ++index;
    }
    // The client answered each closing handshake with the status it received.
    const auto all = server_.websocket_connections();
    EXPECT_EQ(all[0].frames_of(WsFrame::Kind::close).at(0).code, 4001);
}

// Regression: the read waited for the peer to end the TCP connection after its close frame, with no limit, so
// a peer that never did left the connection hanging: no event and no reconnect, ever.
TEST_F(WsClientTest, APeerThatNeverFinishesItsClosingHandshakeStillEndsTheConnectionWithItsStatus) {
    server_.on_websocket({WsScript{}});
    const auto [client, events] = make(no_retries, WsClientOptions{.close_timeout = 200ms});
    ASSERT_TRUE(connect(client));
    client.set_auto_reconnect(false);
    ASSERT_TRUE(wait_until([](const Connections& all) { return !all.empty() && all[0].upgraded; }));
    const auto closed_at = Clock::now();
    ASSERT_TRUE(server_.push_websocket(0, WsAction::close_and_hold(4001, "invalid key")));
    EXPECT_EQ(next_event(events, 3s), WsEvent(ws_event::Disconnected{4001, "invalid key"}));
    EXPECT_LT(Clock::now() - closed_at, 2s);
    // The client ends the TCP connection itself after the limit, and the backend sees it end.
    EXPECT_TRUE(wait_until([](const Connections& all) { return all[0].ended; }));
}

// Regression: a close of the node's own that the backend never answered held the connection until the
// silence limit (75 s by default): the library's close after a protocol error (sent at 1.1 s, the connection
// ended at 75.1 s, the reconnect at 76.1 s), and a close message the client sent.
TEST_F(WsClientTest, ACloseOfTheClientsOwnThatThePeerNeverAnswersEndsTheConnectionAtTheClosingLimit) {
    constexpr auto closing_limit = 200ms;
    // A server's text frame, unmasked.
    const std::string holding_text = R"({"type":"holding"})";
    const std::string holding_frame =
        std::string{static_cast<char>(0x81), static_cast<char>(holding_text.size())} + holding_text;
    struct Case {
        const char* name;
        std::string raw; // what the peer sends before it stops answering
        bool client_closes;
    };
    const Case cases[] = {
        // A ping in two fragments (no FIN bit), which the library answers with a close of 1002.
        {"protocol error", std::string("\x09\x00", 2), false},
        // A message; then the client sends a close message of its own.
        {"close message", holding_frame, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t first = server_.websocket_connections().size();
        server_.on_websocket([first, raw = c.raw](std::size_t index, const std::string&) {
            return index == first ? WsScript{.actions = {WsAction::hold(raw)}}
                                  : WsScript{.actions = {WsAction::text(connected_text)}};
        });
        // Without the closing limit only the silence limit would end the connection.
        const auto [client, events] =
            make({.max_retries = 1, .base_delay = 0, .max_delay = 0},
                 {.keepalive_interval = 1h, .idle_timeout = 1h, .close_timeout = closing_limit});
        auto closing_from = Clock::now();
        ASSERT_TRUE(connect(client));
        if (c.client_closes) {
            ASSERT_EQ(next_event(events), WsEvent(ws_event::Unknown{"holding", Json()}));
            closing_from = Clock::now();
            ASSERT_TRUE(client.send_message(ws_message::Close{{{.code = 1000, .reason = "bye"}}}));
        }
        // Ended as a lost connection: no status, and the reconnect follows.
        EXPECT_EQ(next_event(events), WsEvent(ws_event::Disconnected{}));
        const auto ended_after = Clock::now() - closing_from;
        EXPECT_GE(ended_after, closing_limit);
        EXPECT_LT(ended_after, closing_limit + 2s);
        EXPECT_TRUE(wait_until([first](const Connections& all) { return all.at(first).ended; }));
        EXPECT_EQ(next_event(events), WsEvent(ws_event::Connected{}));
        client.set_auto_reconnect(false);
        run(client.disconnect());
    }
}

// Regression: nothing bounded a silent connection, so when the backend's host vanished without closing, the
// node counted itself connected until TCP gave up, many minutes later.
TEST_F(WsClientTest, AConnectionFromWhichNothingArrivesIsDroppedAtTheIdleLimitAndReconnected) {
    // The first peer stops reading and answering after the client's first message, as a vanished host
    // does; the second one stays.
    server_.on_websocket({WsScript{.actions = {WsAction::stall_reads(1h)}},
                          WsScript{.actions = {WsAction::text(connected_text)}}});
    constexpr auto idle_limit = 300ms;
    const auto [client, events] = make({.max_retries = 1, .base_delay = 0, .max_delay = 0},
                                       {.keepalive_interval = 50ms, .idle_timeout = idle_limit});
    const auto connected_at = Clock::now();
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.send_message(ws_message::Text{"the last one read"}));
    ASSERT_EQ(frames(0, WsFrame::Kind::text, 1).size(), 1u);
    const auto silent_from = Clock::now();
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Disconnected{}));
    EXPECT_GE(Clock::now() - connected_at, idle_limit);
    EXPECT_LT(Clock::now() - silent_from, idle_limit + 2s);
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Connected{}));
    EXPECT_EQ(server_.websocket_connections().size(), 2u);
}

// Regression: what waited to be written had no bound, in bytes or in time, so a backend that stopped reading
// and went on assigning grew the node without end, and the silence limit never took it for lost.
TEST_F(WsClientTest, AConnectionWhoseMessagesCannotGoOutIsGivenUpAsLostAndReconnected) {
    constexpr std::size_t mib = std::size_t{1} << 20U;
    struct Case {
        const char* name;
        WsClientOptions options;
        std::size_t message_bytes; // of each message sent once the peer has stopped reading
        std::size_t most_sends;    // sent until one is refused
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        // One message larger than the sockets' buffers together: its write outlasts the limit, nothing is
        // refused.
        {"write limit", {.keepalive_interval = 1h, .write_timeout = 300ms}, 64 * mib, 1, std::nullopt},
        // Messages pile up behind the blocked write until the queue holds its number of them.
        {"queued messages", {.keepalive_interval = 1h, .write_queue_items = 8}, mib, 200, "Write queue full"},
        // Or its bytes.
        {"queued bytes",
         {.keepalive_interval = 1h, .write_queue_bytes = 4 * mib},
         mib,
         200,
         "Write queue full"},
    };
    std::size_t first = 0; // the index of the case's first connection
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.on_websocket([first](std::size_t index, const std::string&) {
            // The first peer stops reading after the client's first message, and the next one stays.
            return index == first ? WsScript{.actions = {WsAction::stall_reads(1h)}}
                                  : WsScript{.actions = {WsAction::text(connected_text)}};
        });
        const auto [client, events] = make({.max_retries = 1, .base_delay = 0, .max_delay = 0}, c.options);
        ASSERT_TRUE(connect(client));
        ASSERT_TRUE(client.send_message(ws_message::Text{"the last one read"}));
        ASSERT_EQ(frames(first, WsFrame::Kind::text, 1).size(), 1u);

        const auto sending_from = Clock::now();
        support::Status sent;
        std::size_t queued = 0;
        while (queued < c.most_sends &&
               (sent = client.send_message(ws_message::Text{std::string(c.message_bytes, 'x')}))) {
            ++queued;
        }
        if (c.refusal) {
            ASSERT_FALSE(sent) << "all " << queued << " sends were queued";
            EXPECT_EQ(sent.error().chain(), *c.refusal);
        } else {
            EXPECT_EQ(queued, c.most_sends) << sent.error().chain();
        }
        // Given up as a lost connection: no status, and the reconnect follows.
        EXPECT_EQ(next_event(events), WsEvent(ws_event::Disconnected{}));
        if (!c.refusal) {
            EXPECT_GE(Clock::now() - sending_from, c.options.write_timeout);
        }
        EXPECT_EQ(next_event(events), WsEvent(ws_event::Connected{}));
        ASSERT_TRUE(client.send_message(ws_message::Text{"after the reconnect"}));
        const auto texts = frames(first + 1, WsFrame::Kind::text, 1);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].data, "after the reconnect");
        client.set_auto_reconnect(false);
        run(client.disconnect());
        first += 2;
    }
}

// Events that the consumer has not taken are bounded: past the bound the oldest go, counted.
TEST_F(WsClientTest, IncomingEventsPastTheirBoundDropTheOldestAndCountThem) {
    const auto status_text = [](int n) {
        return R"({"type":"node:status","data":)" + std::to_string(n) + "}";
    };
    constexpr int sent = 10;
    constexpr std::size_t kept = 4;
    struct Case {
        const char* name;
        WsClientOptions options;
    };
    const Case cases[] = {
        // By number.
        {"items", {.event_queue = {.items = kept, .bytes = backend_event_bounds.bytes}}},
        // By bytes: each event counts for what its value cost to build and its own size; the messages are
        // of one shape.
        {"bytes",
         {.event_queue = {.items = backend_event_bounds.items,
                          .bytes = kept * (sizeof(TaggedEvent) + read_event(status_text(0))->cost)}}},
    };
    std::vector<WsAction> actions;
    actions.reserve(sent);
    for (int n = 0; n < sent; ++n) {
        actions.push_back(WsAction::text(status_text(n)));
    }
    server_.on_websocket({WsScript{.actions = actions}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [client, events] = make(no_retries, c.options);
        ASSERT_TRUE(connect(client));
        const auto deadline = Clock::now() + bound;
        while (events.dropped() < sent - kept && Clock::now() < deadline) {
            run(async::sleep_for(1ms));
        }
        ASSERT_EQ(events.dropped(), sent - kept);
        for (int n = sent - static_cast<int>(kept); n < sent; ++n) {
            EXPECT_EQ(next_event(events), WsEvent(ws_event::Unknown{"node:status", Json(n)}));
        }
        EXPECT_EQ(events.try_receive(), std::nullopt);
        client.set_auto_reconnect(false);
        run(client.disconnect());
    }
}

// Pongs count as much as messages: a backend with nothing to say is not taken for lost.
TEST_F(WsClientTest, APeerThatOnlyAnswersTheKeepaliveStaysConnectedPastTheIdleLimit) {
    server_.on_websocket({WsScript{}});
    const auto [client, events] = make(no_retries, {.keepalive_interval = 50ms, .idle_timeout = 400ms});
    ASSERT_TRUE(connect(client));
    EXPECT_EQ(next_event(events, 1500ms), std::nullopt);
    EXPECT_FALSE(server_.websocket_connections().at(0).ended);
}

TEST_F(WsClientTest, APingGetsPongsWithTheSameBytesFromTheLibraryAndFromTheReadLoop) {
    server_.on_websocket({WsScript{}});
    const auto [client, events] = make(no_retries, {.keepalive_interval = 1h});
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(server_.wait_for_websocket(
        [](const Connections& all) { return !all.empty() && all[0].upgraded; }, bound));
    const std::string payload("\x00\x01 ping \xFF", 9);
    ASSERT_TRUE(server_.push_websocket(0, WsAction::ping(payload)));
    const auto pongs = frames(0, WsFrame::Kind::pong, 2);
    ASSERT_EQ(pongs.size(), 2u);
    EXPECT_EQ(pongs[0].data, payload);
    EXPECT_EQ(pongs[1].data, payload);
}

TEST_F(WsClientTest, TheFirstKeepalivePingGoesOutAtOnce) {
    server_.on_websocket({WsScript{}});
    const auto [client, events] = make(no_retries, {.keepalive_interval = 1h});
    ASSERT_TRUE(connect(client));
    const auto pings = frames(0, WsFrame::Kind::ping, 1);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].data, "");
}

TEST_F(WsClientTest, EachConnectionGetsOneKeepaliveEvenAfterReconnects) {
    constexpr auto interval = 100ms;
    // Two connections that close at once, then one that stays.
    server_.on_websocket({WsScript{.actions = {WsAction::close(1001)}},
                          WsScript{.actions = {WsAction::close(1001)}}, WsScript{}});
    const auto [client, events] =
        make({.max_retries = 5, .base_delay = 0, .max_delay = 0}, {.keepalive_interval = interval});
    ASSERT_TRUE(connect(client));
    const auto pings = frames(2, WsFrame::Kind::ping, 4);
    ASSERT_EQ(pings.size(), 4u);
    // One keepalive pings at t, t+100, t+200, t+300 ms; a keepalive per past connection would crowd them.
    EXPECT_GE(pings[3].at - pings[0].at, interval * 5 / 2);
}

TEST_F(WsClientTest, DisconnectAbortsEverythingWithoutACloseMessageOrEvent) {
    server_.on_websocket({WsScript{.actions = {WsAction::text(connected_text)}}});
    const auto [client, events] = make({.max_retries = 3, .base_delay = 1, .max_delay = 1});
    ASSERT_TRUE(connect(client, "first"));
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Connected{}));

    // A second keyed connect drops the first connection without a close message.
    ASSERT_TRUE(connect(client, "second"));
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Connected{}));
    ASSERT_TRUE(wait_until([](const Connections& all) { return all.size() == 2 && all[0].ended; }));

    run(client.disconnect());
    ASSERT_TRUE(wait_until([](const Connections& all) { return all.size() == 2 && all[1].ended; }));
    EXPECT_TRUE(client.auto_reconnect()) << "disconnect leaves the flag alone";
    EXPECT_EQ(next_event(events, 300ms), std::nullopt) << "an aborted read loop reports nothing";
    EXPECT_FALSE(server_.wait_for_websocket_connections(3, 300ms)) << "and starts no reconnect";
    const auto all = server_.websocket_connections();
    EXPECT_EQ(all[1].target, "/api/v1/ws/node?apiKey=second");
    for (const auto& connection : all) {
        EXPECT_TRUE(connection.frames_of(WsFrame::Kind::close).empty());
    }
    EXPECT_EQ(client.send_message(ws_message::Ping{}).error().chain(), "Not connected");
}

TEST_F(WsClientTest, ACloseMessageGoesOutThroughTheWriter) {
    server_.on_websocket({WsScript{}});
    const auto [client, events] = make();
    ASSERT_TRUE(connect(client));
    client.set_auto_reconnect(false);
    ASSERT_TRUE(client.send_message(ws_message::Close{}));
    const auto closes = frames(0, WsFrame::Kind::close, 1);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].code, std::nullopt);
}

// ---- reconnect

TEST_F(WsClientTest, NoRetriesGivesUpAtOnceWithoutAnotherConnect) {
    server_.on_websocket({WsScript{.actions = {WsAction::close(1000, "bye")}}});
    const auto [client, events] = make({.max_retries = 0, .base_delay = 10000, .max_delay = 10000});
    ASSERT_TRUE(connect(client));
    const auto begin = Clock::now();
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Disconnected{1000, "bye"}));
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Error{"Max reconnect attempts (0) reached"}));
    EXPECT_LT(Clock::now() - begin, 5s) << "no wait before giving up";
    EXPECT_FALSE(server_.wait_for_websocket_connections(2, 300ms));
}

TEST_F(WsClientTest, TheReconnectLoopGivesUpAfterItsAttemptsWithTheStoredKey) {
    server_.on_websocket({WsScript{.actions = {WsAction::close(1001)}}, WsScript{.refuse_status = 503}});
    const auto [client, events] = make({.max_retries = 3, .base_delay = 1, .max_delay = 5});
    ASSERT_TRUE(connect(client, "stored"));
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Disconnected{1001, ""}));
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Error{"Max reconnect attempts (3) reached"}));
    EXPECT_FALSE(server_.wait_for_websocket_connections(5, 300ms));
    const auto all = server_.websocket_connections();
    ASSERT_EQ(all.size(), 4u);
    for (const auto& connection : all) {
        EXPECT_EQ(connection.target, "/api/v1/ws/node?apiKey=stored");
    }
}

TEST_F(WsClientTest, ClearingTheFlagDuringTheWaitEndsTheLoopQuietly) {
    server_.on_websocket({WsScript{.actions = {WsAction::close(1001)}}, WsScript{}});
    const auto [client, events] = make({.max_retries = 3, .base_delay = 300, .max_delay = 300});
    ASSERT_TRUE(connect(client));
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Disconnected{1001, ""}));
    client.set_auto_reconnect(false);
    EXPECT_EQ(next_event(events, 800ms), std::nullopt);
    EXPECT_EQ(server_.websocket_connections().size(), 1u);
}

TEST_F(WsClientTest, ABackendThatUpgradesAndThenRejectsMakesTheDelaysGrowUntilTheLoopGivesUp) {
    server_.on_websocket({WsScript{.actions = {WsAction::close(4001, "invalid key")}}});
    const ReconnectConfig reconnect{.max_retries = 4, .base_delay = 30, .max_delay = 10000};
    const auto [client, events] = make(reconnect);
    ASSERT_TRUE(connect(client));
    for (int connection = 0; connection < 5; ++connection) {
        EXPECT_EQ(next_event(events), WsEvent(ws_event::Disconnected{4001, "invalid key"}));
    }
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Error{"Max reconnect attempts (4) reached"}));
    const auto all = server_.websocket_connections();
    ASSERT_EQ(all.size(), 5u);
    for (std::uint32_t attempt = 0; attempt < 4; ++attempt) {
        EXPECT_GE(all[attempt + 1].requested_at - all[attempt].requested_at,
                  std::chrono::milliseconds(reconnect_delay_ms(reconnect, attempt)))
            << "before attempt " << attempt;
    }
}

TEST_F(WsClientTest, AConnectedMessageStartsTheAttemptCountAgain) {
    const WsScript rejecting{.actions = {WsAction::close(4001)}};
    server_.on_websocket({rejecting, rejecting,
                          WsScript{.actions = {WsAction::text(connected_text), WsAction::close(4001)}},
                          rejecting});
    const auto [client, events] = make({.max_retries = 3, .base_delay = 1, .max_delay = 1});
    ASSERT_TRUE(connect(client));
    // Two attempts, then a connection that says "connected", then three more attempts before giving up.
    std::size_t closes = 0;
    for (;;) {
        const auto event = next_event(events);
        ASSERT_TRUE(event);
        if (std::holds_alternative<ws_event::Error>(*event)) {
            EXPECT_EQ(std::get<ws_event::Error>(*event).message, "Max reconnect attempts (3) reached");
            break;
        }
        closes += std::holds_alternative<ws_event::Disconnected>(*event) ? 1 : 0;
    }
    EXPECT_EQ(closes, 6u);
    EXPECT_EQ(server_.websocket_connections().size(), 6u);
}

// Regression: a disconnect left the reconnect loop running, so that an attempt of it already under way
// connected after the disconnect had returned; the agent's failed start and its stop found a connection to
// the backend after them.
TEST_F(WsClientTest, DisconnectEndsTheReconnectLoopWithItsAttemptSoThatNothingConnectsAfterIt) {
    testing::FakeNameServer names;
    FakeHttpServer server;
    // The first connection is closed at once; from its upgrade on, the name's lookups hang, so that its
    // reconnect's attempt waits in one.
    server.on_websocket([&names](std::size_t index, const std::string&) {
        if (index > 0) {
            return WsScript{};
        }
        names.hang("backend.test");
        return WsScript{.actions = {WsAction::close(1001)}};
    });
    // The attempt's own limit lies past the test, so that only the disconnect can end it.
    const auto [client, events] = make({.max_retries = 3, .base_delay = 1, .max_delay = 1},
                                       {.connect_timeout = 1h, .name_lookup = names.lookup()},
                                       "ws://backend.test:" + std::to_string(server.port()));
    ASSERT_TRUE(connect(client));
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Disconnected{1001, ""}));
    ASSERT_TRUE(names.wait_for_hanging(1, bound));
    run(client.disconnect());
    // The name server answers only now: an attempt still under way would connect.
    names.answer("backend.test");
    EXPECT_TRUE(client.auto_reconnect()) << "disconnect leaves the flag alone";
    EXPECT_FALSE(server.wait_for_websocket_connections(2, 500ms))
        << "the reconnect connected after the disconnect";
}

TEST_F(WsClientTest, ASupersededReconnectLoopNeverConnects) {
    server_.on_websocket({WsScript{.actions = {WsAction::close(4001, "invalid key")}},
                          WsScript{.actions = {WsAction::text(connected_text)}}});
    const auto [client, events] = make({.max_retries = 5, .base_delay = 100, .max_delay = 100});
    ASSERT_TRUE(connect(client, "old"));
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Disconnected{4001, "invalid key"}));
    // The loop started by that close is waiting; a new keyed connect supersedes it.
    ASSERT_TRUE(connect(client, "new"));
    EXPECT_EQ(next_event(events), WsEvent(ws_event::Connected{}));
    EXPECT_FALSE(server_.wait_for_websocket_connections(3, 500ms)) << "the old loop connected as well";
    EXPECT_EQ(server_.websocket_connections().at(1).target, "/api/v1/ws/node?apiKey=new");
}

} // namespace
} // namespace halvaro::core

// The intake loop and the outbound pump on a client of the fake backend, each run alone.
#include "ws_client_fixture.hpp"

#include <halvaro/async/watch.hpp>
#include <halvaro/core/agent.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using support::Json;
using testing::WsAction;
using testing::WsFrame;
using testing::WsScript;

// The lines a notice was given, from any thread.
class SaidLines {
public:
    AgentNotice notice() {
        return [lines = lines_](std::string_view line) {
            const std::lock_guard lock(lines->mutex);
            lines->said.emplace_back(line);
        };
    }
    std::vector<std::string> said() const {
        const std::lock_guard lock(lines_->mutex);
        return lines_->said;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> said;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

class TaskLoop : public WsClientTest {
protected:
    // Waits until the client has read every message the backend sent before now: the client answers a ping
    // within its read, so once the pong is back, everything before the ping has been read and delivered. The
    // ping waits for the server to count the connection as open, which can come after the client's connect
    // has returned: the client may read the upgrade's answer before the server's write of it has completed.
    void wait_until_all_read() {
        ASSERT_TRUE(wait_until([](const Connections& all) { return !all.empty() && all[0].upgraded; }));
        ASSERT_TRUE(server_.push_websocket(0, WsAction::ping("read")));
        ASSERT_TRUE(wait_until([](const Connections& all) {
            return !all.empty() && !all[0].frames_of(WsFrame::Kind::pong).empty();
        }));
    }
};

// The fault: the backend's events that the intake loop fell a whole bound behind on were dropped and counted
// (`IncomingEvents::dropped`), and nobody ever said so.
TEST_F(TaskLoop, BackendEventsDroppedBeforeItTookThemAreToldOnceAsTheAgentsNotice) {
    constexpr int acks = 10;
    constexpr std::size_t kept = 2;
    std::vector<WsAction> actions{WsAction::text(connected_text)};
    for (int n = 0; n < acks; ++n) {
        actions.push_back(WsAction::text(R"({"type":"node:heartbeat:ack"})"));
    }
    server_.on_websocket({WsScript{.actions = actions}});
    const auto [client, events] =
        make(no_retries, {.event_queue = {.items = kept, .bytes = backend_event_bounds.bytes}});
    ASSERT_TRUE(connect(client));
    // Nobody takes the events yet: of the "connected" and the acks, the last two are left.
    wait_until_all_read();
    ASSERT_EQ(events.dropped(), acks + 1 - kept);

    auto [page_tx, page_rx] = agent_event_channel();
    auto [outbound_tx, outbound_rx] = async::channel<Json>();
    auto shutdown = async::watch<bool>(false);
    const auto runner =
        std::make_shared<const TaskRunner>(TaskRunner{std::make_shared<QueueManager>(1), nullptr, 5s, {}});
    SaidLines lines;
    auto loop = async::spawn(runtime.executor(),
                             run_task_loop(events, shutdown.second, runner, std::move(outbound_tx),
                                           std::make_shared<Heartbeat>(1h), std::move(page_tx), client,
                                           runtime.executor(), lines.notice()));
    // The page gets what was left; the drops before it are told once, not once for each event taken after.
    for (std::size_t n = 0; n < kept; ++n) {
        const auto event = run(page_rx.receive());
        ASSERT_TRUE(event);
        EXPECT_EQ(event->event, "heartbeat:ack");
    }
    (void)shutdown.first.send(true);
    const auto ended = run(loop.join());
    EXPECT_TRUE(ended.has_value());
    EXPECT_EQ(lines.said(),
              std::vector<std::string>{"9 backend events dropped so far: the agent does not take "
                                       "them in as fast as they come"});
}

class OutboundPump : public WsClientTest {};

// The fault: the replies and reports waited for the pump in a channel without a bound. Past its bound the
// oldest go, and the pump ends the connection: a report dropped without a word would leave the backend
// waiting for it.
TEST_F(OutboundPump, MessagesDroppedPastTheBoundCloseTheConnectionAndTheReconnectFollows) {
    struct Case {
        const char* name;
        OutboundBounds bounds;
        std::vector<Json> posted;
    };
    const std::string long_text(1000, 'x');
    const Case cases[] = {
        // By number: the first of three goes.
        {"items",
         {.items = 2},
         {outgoing::reject("t1", "node at capacity"), outgoing::reject("t2", "node at capacity"),
          outgoing::reject("t3", "node at capacity")}},
        // By bytes: a result's response counts, and two of them do not fit.
        {"bytes",
         {.bytes = 1500},
         {outgoing::complete("t1", 1, {long_text, 1, 1}), outgoing::complete("t2", 1, {long_text, 1, 1})}},
    };
    server_.on_websocket({WsScript{.actions = {WsAction::text(connected_text)}}});
    std::size_t first = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [client, events] =
            make(ReconnectConfig{.max_retries = 3, .base_delay = 10, .max_delay = 10});
        ASSERT_TRUE(connect(client));
        ASSERT_EQ(next_event(events), WsEvent(ws_event::Connected{}));
        auto [outbound_tx, outbound_rx] = outbound_channel(c.bounds);
        for (const auto& message : c.posted) {
            ASSERT_TRUE(outbound_tx.send(message));
        }
        ASSERT_EQ(outbound_rx.dropped(), 1U);
        auto pump = async::spawn(runtime.executor(), outbound_message_pump(client, std::move(outbound_rx)));

        const auto closes = frames(first, WsFrame::Kind::close, 1);
        ASSERT_EQ(closes.size(), 1U);
        EXPECT_EQ(closes[0].code, 1008);
        EXPECT_EQ(closes[0].data, "replies dropped: tasks assigned faster than answered");
        const auto ended = next_event(events);
        EXPECT_TRUE(ended && std::holds_alternative<ws_event::Disconnected>(*ended));
        EXPECT_EQ(next_event(events), WsEvent(ws_event::Connected{}));
        // Nothing more dropped: the next reply goes out on the new connection.
        ASSERT_TRUE(outbound_tx.send(outgoing::accept("t9")));
        const auto texts = frames(first + 1, WsFrame::Kind::text, 1);
        ASSERT_EQ(texts.size(), 1U);
        EXPECT_EQ(Json::parse(texts[0].data)["data"], Json::parse(R"({"taskId":"t9"})"));
        { auto gone = std::move(outbound_tx); }
        EXPECT_TRUE(run(pump.join()).has_value());
        client.set_auto_reconnect(false);
        run(client.disconnect());
        first += 2;
    }
}

} // namespace
} // namespace halvaro::core

#include <halvaro/core/agent.hpp>
#include <halvaro/testing/run_async.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using support::Json;

// The names of what is left in the channel once its senders are gone.
async::Awaitable<std::vector<std::string>> drain_names(AgentEventReceiver* events) {
    std::vector<std::string> names;
    for (;;) {
        auto next = co_await events->receive();
        if (!next) {
            co_return names;
        }
        names.push_back(next->event);
    }
}

WsEvent named(std::string type, Json payload = Json::object()) {
    return ws_event::Unknown{std::move(type), std::move(payload)};
}

TEST(AgentEvents, EachEventGoesAsTheTextThePageGotFromItsValue) {
    const Json nested = Json::parse(R"({"b":[1,-0.0,2.5e-8,{"c":null}],"a":"\u00e9\u2028\u0001"})");
    const WsEvent cases[] = {
        ws_event::Connected{},
        ws_event::TaskAssigned{Json{{"taskId", "t"}, {"requestData", nested}}},
        ws_event::HeartbeatAck{},
        ws_event::NodeClaimed{nested},
        ws_event::Error{"bad key"},
        // Text that is not UTF-8 is written with U+FFFD, as the page always got it.
        ws_event::Error{"half \xC3 a letter"},
        ws_event::Disconnected{4001, "invalid key"},
        ws_event::Disconnected{},
        ws_event::Unknown{"node:status", Json::array({1, 2})},
        ws_event::Unknown{"", Json()},
        ws_event::Unknown{"odd \"name\"\n\xFF", nested},
        ws_event::Unknown{"big", Json(std::string(1 << 20, 'x'))},
    };
    for (const auto& event : cases) {
        const auto text = page_event_text(event);
        const auto page = to_page_event(event);
        SCOPED_TRACE(page.event);
        EXPECT_EQ(text.event, page.event);
        EXPECT_EQ(text.payload_json, support::dump_json(page.payload));
        EXPECT_EQ(page_event_line(text), support::dump_json(page_event_json(page)));
        // Only the connection's state is news a reloaded page must be told.
        const bool connection = std::holds_alternative<ws_event::Connected>(event) ||
                                std::holds_alternative<ws_event::Disconnected>(event);
        EXPECT_EQ(text.connection_news, connection);
    }
}

TEST(AgentEvents, PastItsBoundsTheChannelDropsTheOldestAndCountsThem) {
    struct Case {
        const char* name;
        EventQueueBounds bounds;
        std::vector<WsEvent> sent;
        std::vector<std::string> left;
        std::uint64_t dropped;
    };
    const std::string kilobyte(1000, 'x');
    const Case cases[] = {
        // Within both bounds: all of them, in order.
        {"within", {.items = 3}, {named("a"), named("b"), named("c")}, {"a", "b", "c"}, 0},
        // One past the count: the oldest goes.
        {"items", {.items = 3}, {named("a"), named("b"), named("c"), named("d")}, {"b", "c", "d"}, 1},
        // Past the bytes ("a" and "b" with their 1,002-byte payloads do not fit beside "c").
        {"bytes",
         {.bytes = 2100},
         {named("a", kilobyte), named("b", kilobyte), named("c", kilobyte)},
         {"b", "c"},
         1},
        // An event whose text alone is past the bytes is dropped itself; what waited stays.
        {"too large", {.bytes = 1000}, {named("a"), named("huge", kilobyte), named("b")}, {"a", "b"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = agent_event_channel(c.bounds);
        for (const auto& event : c.sent) {
            EXPECT_TRUE(sender.send(event));
        }
        { auto gone = std::move(sender); }
        EXPECT_EQ(testing::run_async(drain_names(&receiver), 5s), c.left);
        EXPECT_EQ(receiver.dropped(), c.dropped);
    }
}

TEST(AgentEvents, DropsAreToldAtTheFirstThenOnceAPeriodWhileTheyGoOnAndWhatIsLeftAtTheEnd) {
    auto [sender, receiver] = agent_event_channel({.items = 1, .drops_told_every = 10s});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.drops_to_tell(start), std::nullopt); // nothing dropped yet
    (void)sender.send(named("a"));
    (void)sender.send(named("b"));
    EXPECT_EQ(receiver.drops_to_tell(start), 1U); // the first drop, at once
    (void)sender.send(named("c"));
    EXPECT_EQ(receiver.drops_to_tell(start + 9s), std::nullopt); // within the period: not again
    EXPECT_EQ(receiver.drops_to_tell(start + 10s), 2U);          // the period passed: the count so far
    (void)sender.send(named("d"));
    EXPECT_EQ(receiver.drops_to_tell(start + 11s), std::nullopt); // within the period
    // The end comes: no event is sent or dropped any more, and the count not told yet is told, once,
    // whatever the period.
    EXPECT_FALSE(receiver.closed());
    { auto gone = std::move(sender); }
    EXPECT_TRUE(receiver.closed());
    EXPECT_EQ(receiver.drops_to_tell_at_end(), 3U);
    EXPECT_EQ(receiver.drops_to_tell_at_end(), std::nullopt);
    EXPECT_EQ(receiver.drops_to_tell(start + 30s), std::nullopt); // no new drop: nothing to tell
}

} // namespace
} // namespace halvaro::core

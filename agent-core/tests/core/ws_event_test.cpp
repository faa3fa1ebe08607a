#include <halvaro/core/ws_event.hpp>

#include <gtest/gtest.h>

namespace halvaro::core {
namespace {

using support::Json;

TEST(PageEvents, NameAndShapeEachAgentEventForThePage) {
    struct Case {
        WsEvent event;
        const char* name;
        const char* payload;
    };
    const Case cases[] = {
        {ws_event::Connected{}, "ws:connected", "{}"},
        {ws_event::TaskAssigned{Json{{"taskId", "t"}}}, "task:assigned", R"({"task":{"taskId":"t"}})"},
        {ws_event::HeartbeatAck{}, "heartbeat:ack", "{}"},
        {ws_event::NodeClaimed{Json{{"owner", "u"}}}, "node:claimed", R"({"data":{"owner":"u"}})"},
        {ws_event::Error{"bad key"}, "ws:error", R"({"message":"bad key"})"},
        {ws_event::Disconnected{4001, "invalid key"}, "ws:disconnected",
         R"({"code":4001,"reason":"invalid key"})"},
        {ws_event::Disconnected{}, "ws:disconnected", R"({"code":null,"reason":null})"},
        // Any other message keeps its own type and payload, whatever the payload is.
        {ws_event::Unknown{"node:status", Json::array({1, 2})}, "node:status", "[1,2]"},
        {ws_event::Unknown{"", Json()}, "", "null"},
    };
    for (const auto& c : cases) {
        const auto page = to_page_event(c.event);
        EXPECT_EQ(page.event, c.name);
        EXPECT_EQ(support::dump_json(page.payload), c.payload) << c.name;
        EXPECT_EQ(support::dump_json(page_event_json(page)),
                  std::string(R"({"event":")") + c.name + R"(","payload":)" + c.payload + "}");
    }
}

} // namespace
} // namespace halvaro::core

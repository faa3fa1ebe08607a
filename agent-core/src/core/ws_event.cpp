#include <halvaro/core/ws_event.hpp>

namespace halvaro::core {

using support::Json;

namespace {

struct PageEventOf {
    PageEvent operator()(const ws_event::Connected&) const { return {"ws:connected", Json::object()}; }
    PageEvent operator()(const ws_event::TaskAssigned& e) const {
        return {"task:assigned", Json{{"task", e.task}}};
    }
    PageEvent operator()(const ws_event::HeartbeatAck&) const { return {"heartbeat:ack", Json::object()}; }
    PageEvent operator()(const ws_event::NodeClaimed& e) const {
        return {"node:claimed", Json{{"data", e.data}}};
    }
    PageEvent operator()(const ws_event::Error& e) const {
        return {"ws:error", Json{{"message", e.message}}};
    }
    PageEvent operator()(const ws_event::Disconnected& e) const {
        return {"ws:disconnected", Json{{"code", e.code ? Json(*e.code) : Json()},
                                        {"reason", e.reason ? Json(*e.reason) : Json()}}};
    }
    PageEvent operator()(const ws_event::Unknown& e) const { return {e.type, e.payload}; }
};

} // namespace

PageEvent to_page_event(const WsEvent& event) {
    return std::visit(PageEventOf{}, event);
}

Json page_event_json(PageEvent event) {
    Json object = Json::object();
    object["event"] = std::move(event.event);
    object["payload"] = std::move(event.payload);
    return object;
}

} // namespace halvaro::core

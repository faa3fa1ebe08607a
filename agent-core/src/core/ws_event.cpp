/*
 * Turns each WebSocket event of the agent into the page event name and JSON payload, either as a
 * Json value (to_page_event, page_event_json) or straight as text (page_event_text,
 * page_event_line). The two visitors give each event kind the same name and the same payload key,
 * so a change to one needs the same change in the other. Unknown events pass their own type and
 * payload through.
 */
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
    // A missing code or reason becomes JSON null, so both keys are always present.
    PageEvent operator()(const ws_event::Disconnected& e) const {
        return {"ws:disconnected", Json{{"code", e.code ? Json(*e.code) : Json()},
                                        {"reason", e.reason ? Json(*e.reason) : Json()}}};
    }
    PageEvent operator()(const ws_event::Unknown& e) const { return {e.type, e.payload}; }
};

// The payload text of each event, written straight from the event's own values: a task or a claim as large
// as the backend's message limit costs its text once, not a copy of its values first.
struct PageEventTextOf {
    // append_json writes the value's JSON text into the string, giving e.g. {"task":{...}} without
    // first building a wrapping Json object.
    static std::string wrapped(std::string_view key, const Json& value) {
        std::string text = "{\"";
        text += key;
        text += "\":";
        support::append_json(text, value);
        text += '}';
        return text;
    }

    PageEventText operator()(const ws_event::Connected&) const { return {{"ws:connected", "{}"}, true}; }
    PageEventText operator()(const ws_event::TaskAssigned& e) const {
        return {{"task:assigned", wrapped("task", e.task)}};
    }
    PageEventText operator()(const ws_event::HeartbeatAck&) const { return {{"heartbeat:ack", "{}"}}; }
    PageEventText operator()(const ws_event::NodeClaimed& e) const {
        return {{"node:claimed", wrapped("data", e.data)}};
    }
    PageEventText operator()(const ws_event::Error& e) const {
        return {{"ws:error", wrapped("message", Json(e.message))}};
    }
    PageEventText operator()(const ws_event::Disconnected& e) const {
        // Takes the Json path, as its payload is small and its null handling is already written
        // there.
        return {{"ws:disconnected", support::dump_json(PageEventOf{}(e).payload)}, true};
    }
    PageEventText operator()(const ws_event::Unknown& e) const {
        return {{e.type, support::dump_json(e.payload)}};
    }
};

} // namespace

PageEvent to_page_event(const WsEvent& event) {
    return std::visit(PageEventOf{}, event);
}

// Takes the event by value and moves its parts in, so a large payload is not copied.
Json page_event_json(PageEvent event) {
    Json object = Json::object();
    object["event"] = std::move(event.event);
    object["payload"] = std::move(event.payload);
    return object;
}

PageEventText page_event_text(const WsEvent& event) {
    return std::visit(PageEventTextOf{}, event);
}

std::string page_event_line(const PageEventText& event) {
    // The event name is escaped by append_json, while payload_json goes in as it stands and must
    // already be valid JSON; e.g. {"event":"ws:connected","payload":{}}.
    std::string line = R"({"event":)";
    support::append_json(line, Json(event.event));
    line += R"(,"payload":)";
    line += event.payload_json;
    line += '}';
    return line;
}

} // namespace halvaro::core

#pragma once

#include <halvaro/support/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace halvaro::core {

// What the WebSocket read loop makes of the backend's messages and of a connection's end.
namespace ws_event {
struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
};
struct TaskAssigned {
    support::Json task;
    friend bool operator==(const TaskAssigned&, const TaskAssigned&) = default;
};
struct HeartbeatAck {
    friend bool operator==(const HeartbeatAck&, const HeartbeatAck&) = default;
};
struct NodeClaimed {
    support::Json data;
    friend bool operator==(const NodeClaimed&, const NodeClaimed&) = default;
};
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
struct Disconnected {
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct Unknown {
    std::string type;
    support::Json payload;
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
} // namespace ws_event

using WsEvent =
    std::variant<ws_event::Connected, ws_event::TaskAssigned, ws_event::HeartbeatAck, ws_event::NodeClaimed,
                 ws_event::Error, ws_event::Disconnected, ws_event::Unknown>;

// The event as the page receives it: {"event": name, "payload": value}.
struct PageEvent {
    std::string event;
    support::Json payload;
};
[[nodiscard]] PageEvent to_page_event(const WsEvent& event);
// The object the page's listeners get: `event` and `payload`, in that order.
[[nodiscard]] support::Json page_event_json(PageEvent event);

// An event as text, its name and its payload's JSON text, for a consumer that hands it on as it is (the
// windowless runner's printer, the window's queue towards the page).
struct EventText {
    std::string event;
    std::string payload_json; // the payload's compact JSON text, as `support::dump_json` writes it

    // What the event counts for against a bound on text.
    [[nodiscard]] std::size_t size() const noexcept { return event.size() + payload_json.size(); }
};

// The page event as text, for the consumers of agent events (the page, the windowless runner's printer):
// made once from the event, its payload written straight into the text, never held as a second value.
struct PageEventText : EventText {
    // The connection's state (connected or disconnected): what a page loaded afresh has to be told.
    bool connection_news = false;
};
// The name and payload of `to_page_event(event)`, the payload as its text.
[[nodiscard]] PageEventText page_event_text(const WsEvent& event);
// The text of `page_event_json` for the event: {"event":...,"payload":...}, compact.
[[nodiscard]] std::string page_event_line(const PageEventText& event);

} // namespace halvaro::core

#pragma once

#include <halvaro/support/json.hpp>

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

} // namespace halvaro::core

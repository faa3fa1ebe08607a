#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace halvaro::net {

// One WebSocket message to send.
namespace ws_message {
struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
};
struct Ping {
    std::string payload; // at most 125 bytes
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
    std::string payload; // at most 125 bytes
    friend bool operator==(const Pong&, const Pong&) = default;
};
struct CloseStatus {
    std::uint16_t code = 1000;
    std::string reason; // at most 123 bytes
    friend bool operator==(const CloseStatus&, const CloseStatus&) = default;
};
struct Close {
    std::optional<CloseStatus> status; // none: a close frame without code or reason
    friend bool operator==(const Close&, const Close&) = default;
};
} // namespace ws_message

using WsMessage = std::variant<ws_message::Text, ws_message::Ping, ws_message::Pong, ws_message::Close>;

} // namespace halvaro::net

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The fake server's WebSocket endpoint as a test sees it: the script each connection plays, the actions it
// is made of, and the record of each connection and the frames the client sent. The server itself is
// `FakeHttpServer`.
namespace halvaro::testing {

// One frame as the WebSocket endpoint read it.
struct WsFrame {
    enum class Kind { text, binary, ping, pong, close };
    Kind kind = Kind::text;
    std::string data{};                         // the message, the ping or pong payload, or the close reason
    std::optional<std::uint16_t> code{};        // a close frame's status; none for a close without one
    std::chrono::steady_clock::time_point at{}; // when the server read it
};

// One step of a WebSocket connection's script, made by one of the functions below. The kinds are a closed
// set: the endpoint plays each in one place.
struct WsAction {
    enum class Kind { text, binary, ping, close, close_and_hold, hold, reset, pause, stall_reads, flood };
    Kind kind = Kind::text;
    std::string data{};                  // text, binary bytes, ping payload, close reason, raw bytes
    std::optional<std::uint16_t> code{}; // close: the status; none sends a close frame without one
    std::chrono::milliseconds delay{0};  // pause, stall_reads
    std::size_t count = 1;               // flood

    [[nodiscard]] static WsAction text(std::string text);
    [[nodiscard]] static WsAction binary(std::string bytes);
    [[nodiscard]] static WsAction ping(std::string payload = {});
    // Starts the closing handshake and waits for the client's close (recorded as a frame).
    [[nodiscard]] static WsAction close(std::uint16_t code, std::string reason = {});
    [[nodiscard]] static WsAction close_without_status();
    // Sends a close frame and then leaves the closing handshake half done: the endpoint stops reading frames
    // and keeps the connection open until the client closes it (or the server stops).
    [[nodiscard]] static WsAction close_and_hold(std::uint16_t code, std::string reason = {});
    // Writes `raw` as it is, past the WebSocket stream (a frame of the test's own making, one that breaks
    // the protocol, say; a server's frames are unmasked), and then holds the connection as `close_and_hold`
    // does: nothing the client sends is read or answered, its close included. Once the client has read
    // `raw`, the endpoint answers nothing more.
    [[nodiscard]] static WsAction hold(std::string raw);
    // Drops the TCP connection with a reset: no close frame.
    [[nodiscard]] static WsAction reset();
    [[nodiscard]] static WsAction pause(std::chrono::milliseconds delay);
    // Stops reading the client's frames (control frames included) for `delay`, from the next frame on, while
    // the script goes on; what the client sends meanwhile waits in the socket. The stall ends early when the
    // script ends the connection (a failed send among them), so that the connection's end is recorded.
    [[nodiscard]] static WsAction stall_reads(std::chrono::milliseconds delay);
    // Sends `text` `count` times, each as soon as the connection takes it, as a peer that floods does; a
    // failed send ends the connection's script as for any other action. One copy of the text is held.
    [[nodiscard]] static WsAction flood(std::string text, std::size_t count);
};

// What one WebSocket connection does. Without `refuse_status` or `never_upgrade` the upgrade is accepted,
// `actions` are played in order, and the connection then reads frames until the client closes it, a pushed
// close or reset ends it, or the server stops.
struct WsScript {
    // Answer the upgrade request with this status (and an empty body) instead, then close.
    std::optional<unsigned> refuse_status{};
    // Read the upgrade request and never answer it; the connection stays open until the client leaves.
    bool never_upgrade = false;
    std::vector<WsAction> actions{};
    // Set: called on the server's thread with the connection's index and each text or binary message it
    // reads, before the message is recorded. It may push to the connection; it must not block.
    std::function<void(std::size_t, const WsFrame&)> on_message{};
    // False: text and binary messages go to `on_message` only, so that a long run keeps no history.
    bool record_messages = true;
};

// Picks each connection's script as its upgrade request is read, from its index (from 0) and its target.
// It runs on the server's thread under the endpoint's lock: it must not block or call the server.
using WsScriptChooser = std::function<WsScript(std::size_t index, const std::string& target)>;

// One WebSocket connection as the endpoint saw it.
struct RecordedWebSocket {
    std::string target{}; // as sent on the upgrade request's line, query included
    bool upgraded = false;
    bool ended = false;                                   // the connection is closed
    std::chrono::steady_clock::time_point requested_at{}; // when the upgrade request was read
    std::chrono::steady_clock::time_point ended_at{};     // when `ended` was set
    std::vector<WsFrame> frames{};                        // in the order they were read

    // The frames of one kind, in order.
    [[nodiscard]] std::vector<WsFrame> frames_of(WsFrame::Kind kind) const;
};

} // namespace halvaro::testing

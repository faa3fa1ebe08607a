#pragma once

#include <halvaro/testing/test_ca.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvaro::testing {

// Header fields in the order they were sent or are to be sent; names keep their spelling.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct RecordedRequest {
    std::string method{};
    std::string target{}; // as sent on the request line, query included
    Headers headers{};
    std::string body{};
    std::uint64_t connection = 0; // which accepted connection carried it, counted from 1

    // The first field of that name, compared without regard to case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Holds back the pieces of a chunked reply until the test lets them go: piece i (counted from 0 over the
// non-empty pieces) is written once `release` has let more than i pieces go in total. One gate serves one
// reply at a time. Thread: any; shared by the test and the server.
class ChunkGate {
public:
    void release(std::size_t pieces = 1);
    [[nodiscard]] std::size_t released() const;

    // For the server: true when piece `index` may go now. Otherwise false, and `wake` is called once (on
    // the releasing thread) when it may; `forget` drops a `wake` that is no longer wanted.
    [[nodiscard]] bool ready_or_notify(std::size_t index, std::function<void()> wake);
    void forget();

private:
    mutable std::mutex mutex_;
    std::size_t released_ = 0;
    std::optional<std::size_t> waiting_for_;
    std::function<void()> wake_;
};

// What the server does with a request. The fields are checked in this order: `head_delay` always applies
// first; then `silent`, `raw`, `chunks`, `close_after_body_bytes`, `stall_after_body_bytes`; otherwise a
// plain reply with `status`, `headers` and `body` under a Content-Length. `headers` are sent in order after
// the server's own Connection field (kept alive when the request allows it and `headers` hold no "Connection:
// close").
struct Reply {
    unsigned status = 200; // 100 to 999
    Headers headers{};
    std::string body{};
    // Non-empty: the body goes out with chunked transfer, one chunk per (non-empty) piece, `body` unused.
    std::vector<std::string> chunks{};
    std::chrono::milliseconds chunk_delay{0}; // between two pieces
    // Set: each piece also waits for this gate.
    std::shared_ptr<ChunkGate> chunk_gate{};
    std::chrono::milliseconds head_delay{0}; // before anything is written
    // Read the request and never answer; the connection stays open until the client closes it or the server
    // stops.
    bool silent = false;
    // Announce `body` with its Content-Length, send only this many of its bytes, then close the connection.
    std::optional<std::size_t> close_after_body_bytes{};
    // Announce `body` with its Content-Length, send only this many of its bytes, then send nothing more; the
    // connection stays open until the client closes it or the server stops.
    std::optional<std::size_t> stall_after_body_bytes{};
    // Write exactly these bytes instead of a formatted reply, then close the connection.
    std::optional<std::string> raw{};

    [[nodiscard]] static Reply text(unsigned status, std::string body); // Content-Type: text/plain
    [[nodiscard]] static Reply json(unsigned status, std::string body); // Content-Type: application/json
    [[nodiscard]] static Reply redirect(unsigned status, std::string location); // just the Location field
};

// One frame as the WebSocket endpoint read it.
struct WsFrame {
    enum class Kind { text, binary, ping, pong, close };
    Kind kind = Kind::text;
    std::string data{};                         // the message, the ping or pong payload, or the close reason
    std::optional<std::uint16_t> code{};        // a close frame's status; none for a close without one
    std::chrono::steady_clock::time_point at{}; // when the server read it
};

// One step of a WebSocket connection's script.
struct WsAction {
    enum class Kind { text, binary, ping, close, close_and_hold, reset, pause, stall_reads };
    Kind kind = Kind::text;
    std::string data{};                  // text, binary bytes, ping payload, close reason
    std::optional<std::uint16_t> code{}; // close: the status; none sends a close frame without one
    std::chrono::milliseconds delay{0};  // pause, stall_reads

    [[nodiscard]] static WsAction text(std::string text);
    [[nodiscard]] static WsAction binary(std::string bytes);
    [[nodiscard]] static WsAction ping(std::string payload = {});
    // Starts the closing handshake and waits for the client's close (recorded as a frame).
    [[nodiscard]] static WsAction close(std::uint16_t code, std::string reason = {});
    [[nodiscard]] static WsAction close_without_status();
    // Sends a close frame and then leaves the closing handshake half done: the endpoint stops reading frames
    // and keeps the connection open until the client closes it (or the server stops).
    [[nodiscard]] static WsAction close_and_hold(std::uint16_t code, std::string reason = {});
    // Drops the TCP connection with a reset: no close frame.
    [[nodiscard]] static WsAction reset();
    [[nodiscard]] static WsAction pause(std::chrono::milliseconds delay);
    // Stops reading the client's frames (control frames included) for `delay`, from the next frame on, while
    // the script goes on; what the client sends meanwhile waits in the socket.
    [[nodiscard]] static WsAction stall_reads(std::chrono::milliseconds delay);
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

// A scripted HTTP/1.1 server on 127.0.0.1 with an ephemeral port, plain or TLS. It serves several
// connections at once and several requests per connection (keep-alive). A request is recorded as soon as it
// has been read in full, before its reply starts; a request that matches no route (method and target
// compared exactly) gets 404 with an empty body. Bytes that do not parse as a request (or a body over 64 MiB)
// end their connection without a reply and are not recorded.
//
// Once `on_websocket` is set, every WebSocket upgrade request (whatever its target) goes to the WebSocket
// endpoint instead of the routes: it is recorded as a `RecordedWebSocket`, not in `requests()`, and plays a
// script. The endpoint answers pings on its own (as the WebSocket library does) and echoes the client's
// close. While the endpoint closes a connection (a scripted or pushed close), only the client's close is
// recorded: frames that cross it are discarded, as the closing handshake does.
//
// Thread: the server runs its own thread from construction to destruction; every public member may be
// called from any thread. Route handlers run on the server's thread and must not block. Destruction closes
// every connection, cuts every scripted delay short and returns promptly whatever the clients do. A fault of
// the server itself, or an exception thrown by a handler, is reported as a failure of the running test.
class FakeHttpServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    FakeHttpServer();                                          // plain HTTP
    explicit FakeHttpServer(const CertifiedKey& tls_identity); // HTTPS with this certificate and key
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Adds a route, or replaces the route of the same method and target; takes effect for the next request.
    void on(std::string method, std::string target, Reply reply);
    void on(std::string method, std::string target, Handler handler);

    // The WebSocket endpoint: the n-th upgrade request (from 0) plays `scripts[n]`, and the last script
    // once they are used up. An empty list sends upgrade requests to the routes again. Takes effect for the
    // next upgrade request.
    void on_websocket(std::vector<WsScript> scripts);
    // The WebSocket endpoint with each connection's script chosen as its upgrade request is read, from its
    // index (from 0) and its target. The chooser runs on the server's thread under the server's lock: it
    // must not block or call the server.
    using WsScriptChooser = std::function<WsScript(std::size_t index, const std::string& target)>;
    void on_websocket(WsScriptChooser chooser);

    [[nodiscard]] std::uint16_t port() const noexcept;
    [[nodiscard]] std::string base_url() const; // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
    [[nodiscard]] std::string ws_url() const;   // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT"

    // Every request recorded so far, in the order they were read.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // True once at least `count` requests are recorded; false when `bound` passes first.
    [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const;

    // How many accepted connections have ended so far, closed by either side.
    [[nodiscard]] std::size_t closed_connections() const;
    // True once at least `count` connections have ended; false when `bound` passes first. A silent or
    // stalled reply ends its connection as soon as the client closes it.
    [[nodiscard]] bool wait_for_closed(std::size_t count, std::chrono::milliseconds bound) const;

    // Every WebSocket connection so far, in the order their upgrade requests were read.
    [[nodiscard]] std::vector<RecordedWebSocket> websocket_connections() const;
    // True once `condition` holds for the WebSocket connections; false when `bound` passes first. The
    // condition runs under the server's lock, on the calling thread: it must not call the server.
    [[nodiscard]] bool
    wait_for_websocket(std::function<bool(const std::vector<RecordedWebSocket>&)> condition,
                       std::chrono::milliseconds bound) const;
    // True once at least `count` upgrade requests have been read; false when `bound` passes first.
    [[nodiscard]] bool wait_for_websocket_connections(std::size_t count,
                                                      std::chrono::milliseconds bound) const;
    // Plays `action` on WebSocket connection `index` (from 0) after what it has been given so far. False,
    // with nothing done, when that connection is not upgraded or has ended (or its script closed or reset
    // it).
    bool push_websocket(std::size_t index, WsAction action);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace halvaro::testing

#pragma once

#include <halvaro/testing/http_responder.hpp>
#include <halvaro/testing/test_ca.hpp>
#include <halvaro/testing/websocket_endpoint.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvaro::testing {

// A scripted HTTP/1.1 server on 127.0.0.1 with an ephemeral port, plain or TLS: the stand-in for a backend.
// It is two parts over one acceptor. The acceptor reads each request a connection carries and hands it to
// the part it is for:
//
// - The HTTP responder (`on`, `requests`) answers plain requests, several per connection (keep-alive). A
//   request is recorded as soon as it has been read in full, before its reply starts; a request that matches
//   no route (method and target compared exactly) gets 404 with an empty body.
// - The WebSocket endpoint (`on_websocket`, `websocket_connections`, `push_websocket`) takes the connection
//   of every WebSocket upgrade request (whatever its target) once it is set; until then upgrade requests go
//   to the routes. Such a connection is recorded as a `RecordedWebSocket`, not in `requests()`, and plays a
//   script. The endpoint answers pings on its own (as the WebSocket library does) and echoes the client's
//   close. While the endpoint closes a connection (a scripted or pushed close), only the client's close is
//   recorded: frames that cross it are discarded, as the closing handshake does.
//
// Bytes that do not parse as a request (or a body over 64 MiB) end their connection without a reply and are
// not recorded.
//
// Thread: the server runs its own thread from construction to destruction; every public member may be
// called from any thread. Route handlers run on the server's thread and must not block. Destruction closes
// every connection, cuts every scripted delay short and returns promptly whatever the clients do. A fault of
// the server itself, or an exception thrown by a handler, is reported as a failure of the running test.
class FakeHttpServer {
public:
    using Handler = RouteHandler;
    using WsScriptChooser = testing::WsScriptChooser;

    // A fixed port on 127.0.0.1 instead of an ephemeral one, for a stand-in that must sit where a program
    // looks for it. Fails (throws) when the port is taken.
    struct FixedPort {
        std::uint16_t port = 0;
    };

    FakeHttpServer();                                          // plain HTTP
    explicit FakeHttpServer(const CertifiedKey& tls_identity); // HTTPS with this certificate and key
    explicit FakeHttpServer(FixedPort at);                     // plain HTTP on that port
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;
    [[nodiscard]] std::string base_url() const; // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
    [[nodiscard]] std::string ws_url() const;   // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT"

    // How many accepted connections have ended so far, closed by either side, whichever part served them.
    [[nodiscard]] std::size_t closed_connections() const;
    // True once at least `count` connections have ended; false when `bound` passes first. A silent or
    // stalled reply ends its connection as soon as the client closes it.
    [[nodiscard]] bool wait_for_closed(std::size_t count, std::chrono::milliseconds bound) const;

    // The HTTP responder.

    // Adds a route, or replaces the route of the same method and target; takes effect for the next request.
    void on(std::string method, std::string target, Reply reply);
    void on(std::string method, std::string target, Handler handler);

    // Every request recorded so far, in the order they were read.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // True once at least `count` requests are recorded; false when `bound` passes first.
    [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const;

    // The WebSocket endpoint.

    // The n-th upgrade request (from 0) plays `scripts[n]`, and the last script once they are used up. An
    // empty list sends upgrade requests to the routes again. Takes effect for the next upgrade request.
    void on_websocket(std::vector<WsScript> scripts);
    // Each connection's script chosen as its upgrade request is read.
    void on_websocket(WsScriptChooser chooser);

    // Every WebSocket connection so far, in the order their upgrade requests were read.
    [[nodiscard]] std::vector<RecordedWebSocket> websocket_connections() const;
    // True once `condition` holds for the WebSocket connections; false when `bound` passes first. The
    // condition runs under the endpoint's lock, on the calling thread: it must not call the server.
    [[nodiscard]] bool
    wait_for_websocket(const std::function<bool(const std::vector<RecordedWebSocket>&)>& condition,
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

#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/core/websocket_protocol.hpp>
#include <halvaro/net/name_lookup.hpp>
#include <halvaro/net/tls.hpp>
#include <halvaro/net/url_target.hpp>
#include <halvaro/support/error.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <variant>

// The WebSocket client's transport, shared by its source files only: one open connection with its limits,
// how it is opened and how a message goes out on it.
namespace halvaro::core::detail {

using WsClock = std::chrono::steady_clock;
using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using SecureWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// The cause an opening step reports when the connect's deadline has passed.
inline constexpr std::string_view connect_timed_out = "timed out";

// One open connection. Once it is open only the writer task and the read loop touch the stream, both on
// `strand`, which the stream runs on too: Beast requires every operation of one stream on one strand.
struct WsConnection : std::enable_shared_from_this<WsConnection> {
    explicit WsConnection(async::Executor strand_in);

    // Ends the connection from outside, for `disconnect`: its tasks stop without a word. Beast's composed
    // operations can miss a cancellation that comes between two of their steps, so aborting the tasks alone
    // may leave a read waiting for ever; the read loop takes the flag for an abort, whatever error the closed
    // socket gives it. No close message goes out.
    void drop();

    // Thread: the strand. The peer's close frame has come: Beast answers it inside the read and then waits
    // for the peer to end the TCP connection, without a limit of its own, so a peer that never does would
    // hold the read for ever. The socket is closed after `limit` instead. (Beast's stream timeout does not
    // fit: it restarts only when a read starts, never at the close frame.)
    void bound_closing(WsClock::duration limit);

    // Thread: the strand. Starts the silence limit: a connection from which nothing arrives for `limit` is
    // closed, and its read fails as for a lost connection. A backend whose host vanished without closing
    // leaves the connection half open, and the read would otherwise wait until TCP gives up. Beast's idle
    // timeout does not fit: without pings of its own it counts only messages, not the pongs that answer the
    // keepalive.
    void watch_silence(WsClock::duration limit);

    // Thread: the strand. A message or a control frame has arrived; the silence limit counts from now.
    void heard_from_peer() { last_heard = WsClock::now(); }

    template <class F>
    auto visit(F&& f) {
        if (auto* plain = std::get_if<PlainWs>(&ws)) {
            return f(*plain);
        }
        return f(std::get<SecureWs>(ws));
    }

    boost::beast::tcp_stream& lowest();

    async::Executor strand;
    std::variant<std::monostate, PlainWs, SecureWs> ws;
    std::atomic<bool> dropped{false};
    boost::asio::steady_timer closing_limit; // Thread: the strand
    bool close_received = false;             // Thread: the strand
    boost::asio::steady_timer silence_limit; // Thread: the strand
    WsClock::time_point last_heard;          // Thread: the strand
    bool limits_stopped = false;             // Thread: the strand

private:
    void arm_silence_limit(WsClock::duration limit);
};

// Stops the connection's limits when the read loop leaves, however it leaves, so that no timer outlives it.
struct ConnectionLimitsStop {
    explicit ConnectionLimitsStop(WsConnection& connection_in)
        : connection(connection_in) {}
    ConnectionLimitsStop(const ConnectionLimitsStop&) = delete;
    ConnectionLimitsStop& operator=(const ConnectionLimitsStop&) = delete;
    ~ConnectionLimitsStop();
    WsConnection& connection;
};

// Resolution, TCP, TLS and the opening handshake on `strand`; the error text is the cause alone. `deadline`
// bounds the socket's steps by the stream's own timer as well, which no lost cancellation can defeat.
async::Awaitable<support::Result<std::shared_ptr<WsConnection>>>
open_connection(net::UrlTarget target, std::shared_ptr<const net::TlsTrust> trust, net::NameLookup lookup,
                async::Executor strand, WsClock::time_point deadline);

// Thread: the connection's strand. Writes one message whole; the error is the stream's.
async::Awaitable<boost::system::error_code> write_message(std::shared_ptr<WsConnection> connection,
                                                          WsMessage message);

} // namespace halvaro::core::detail

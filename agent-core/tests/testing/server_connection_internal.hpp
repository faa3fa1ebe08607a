#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/testing/socket_stream.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

// What the fake server's acceptor and its two parts share: the accepted connection and the waits every
// part's scripts are made of.
namespace halvaro::testing::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One accepted connection, plain or TLS: Beast's operations run on `stream` whichever it is. The acceptor
// keeps a weak hold on it to close it when the server stops; whichever part serves it holds it while it does.
// Thread: server only.
struct Connection {
    // TLS under `tls` when it is given.
    Connection(tcp::socket accepted, asio::ssl::context* tls, std::uint64_t number, const bool* stopping)
        : socket(std::move(accepted))
        , stream(tls != nullptr ? SocketStream(socket, *tls) : SocketStream(socket))
        , timer(socket.get_executor())
        , id(number)
        , server_stopping(stopping) {}

    // Set once the server stops: every scripted wait checks it before it starts.
    [[nodiscard]] bool stopping() const { return *server_stopping; }

    tcp::socket socket;
    SocketStream stream;
    asio::steady_timer timer; // the scripted delays; cancelled when the server stops
    std::uint64_t id;         // counted from 1 in the order of acceptance
    const bool* server_stopping;
};

// The server's side of the TLS handshake on a TLS connection. Throws `boost::system::system_error` when it
// fails.
async::Awaitable<void> accept_tls(std::shared_ptr<Connection> c);

// A scripted delay: false when the server stops during it.
async::Awaitable<bool> pause(std::shared_ptr<Connection> c, std::chrono::milliseconds delay);

// Reads and drops whatever the client sends until it closes or the server stops.
async::Awaitable<void> drain(std::shared_ptr<Connection> c);

// Ends the connection in order once everything is written: TLS close_notify, or a TCP half-close, and then
// waits for the client to go.
async::Awaitable<void> close_orderly(std::shared_ptr<Connection> c);

// The completion of every coroutine the server spawns: an escaped exception fails the running test.
void report_escape(const std::exception_ptr& escaped);

} // namespace halvaro::testing::detail

#pragma once

#include <halvaro/async/executor.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

// What the fake server's acceptor and its two parts share: the accepted connection and the waits every
// part's scripts are made of.
namespace halvaro::testing::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One accepted connection, plain or TLS. The acceptor keeps a weak hold on it to close it when the server
// stops; whichever part serves it holds it while it does. Thread: server only.
struct Connection {
    Connection(tcp::socket accepted, asio::ssl::context* tls, std::uint64_t number, const bool* stopping)
        : socket(std::move(accepted))
        , timer(socket.get_executor())
        , id(number)
        , server_stopping(stopping) {
        if (tls != nullptr) {
            tls_stream.emplace(socket, *tls);
        }
    }

    // Set once the server stops: every scripted wait checks it before it starts.
    [[nodiscard]] bool stopping() const { return *server_stopping; }

    tcp::socket socket;
    std::optional<asio::ssl::stream<tcp::socket&>> tls_stream;
    asio::steady_timer timer; // the scripted delays; cancelled when the server stops
    std::uint64_t id;         // counted from 1 in the order of acceptance
    const bool* server_stopping;
};

template <bool Tls>
auto& stream_of(Connection& c) {
    if constexpr (Tls) {
        return *c.tls_stream;
    } else {
        return c.socket;
    }
}

// A scripted delay: false when the server stops during it.
async::Awaitable<bool> pause(std::shared_ptr<Connection> c, std::chrono::milliseconds delay);

// Reads and drops whatever the client sends until it closes or the server stops.
template <bool Tls>
async::Awaitable<void> drain(std::shared_ptr<Connection> c) {
    auto& stream = stream_of<Tls>(*c);
    std::array<char, 4096> sink{};
    for (;;) {
        auto [ec, ignored] =
            co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec || c->stopping()) {
            co_return;
        }
    }
}

// Ends the connection in order once everything is written: TLS close_notify, or a TCP half-close, and then
// waits for the client to go.
template <bool Tls>
async::Awaitable<void> close_orderly(std::shared_ptr<Connection> c) {
    if (c->stopping()) {
        co_return;
    }
    if constexpr (Tls) {
        // Sends close_notify and waits for the client's, or for it to go away.
        co_await c->tls_stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
    } else {
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await drain<false>(c);
    }
}

// The completion of every coroutine the server spawns: an escaped exception fails the running test.
void report_escape(const std::exception_ptr& escaped);

} // namespace halvaro::testing::detail

#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/net/stream_erasure.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

// What the fake server's acceptor and its two parts share: the accepted connection and the waits every
// part's scripts are made of.
namespace halvaro::testing::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One accepted connection, plain or TLS. It is an asynchronous stream itself, so that Beast's HTTP and
// WebSocket operations run on it whichever it is: its read, write and teardown take every handler through one
// function in server_connection.cpp, where the two streams' operations are instantiated once. The acceptor
// keeps a weak hold on it to close it when the server stops; whichever part serves it holds it while it does.
// Thread: server only.
class Connection {
public:
    using executor_type = tcp::socket::executor_type;

    // TLS under `tls` when it is given.
    Connection(tcp::socket accepted, asio::ssl::context* tls, std::uint64_t number, const bool* stopping);

    // Set once the server stops: every scripted wait checks it before it starts.
    [[nodiscard]] bool stopping() const { return *server_stopping_; }
    [[nodiscard]] bool tls() const noexcept { return tls_stream_.has_value(); }

    [[nodiscard]] executor_type get_executor() { return socket.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Connection* self, const ReadPieces& pieces) {
                self->start_read(pieces, IoHandler(std::move(handler), self->get_executor()));
            },
            token, this, ReadPieces(buffers));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Connection* self, const WritePieces& pieces) {
                self->start_write(pieces, IoHandler(std::move(handler), self->get_executor()));
            },
            token, this, WritePieces(buffers));
    }

    // How a WebSocket stream ends the connection after the closing handshake: as Beast does it for the
    // stream underneath (on TLS close_notify first; then a TCP half-close, the client's bytes read to their
    // end, and the socket closed).
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, Connection& connection, Handler&& handler) {
        connection.start_teardown(role,
                                  TeardownHandler(std::forward<Handler>(handler), connection.get_executor()));
    }

    // How Beast closes the socket when one of its operations gives up on the stream.
    friend void beast_close_socket(Connection& connection) {
        boost::system::error_code ignored;
        connection.socket.close(ignored);
    }

    tcp::socket socket;
    asio::steady_timer timer; // the scripted delays; cancelled when the server stops
    std::uint64_t id;         // counted from 1 in the order of acceptance

private:
    using IoHandler = net::ErasedHandler<void(boost::system::error_code, std::size_t)>;
    using TeardownHandler = net::ErasedHandler<void(boost::system::error_code)>;
    // As many pieces as Asio hands one system call, so that each write leaves in the calls it would take on
    // the socket itself.
    static constexpr std::size_t most_pieces = 64;
    using ReadPieces = net::BufferPieces<asio::mutable_buffer, most_pieces>;
    using WritePieces = net::BufferPieces<asio::const_buffer, most_pieces>;

    void start_read(const ReadPieces& pieces, IoHandler handler);
    void start_write(const WritePieces& pieces, IoHandler handler);
    void start_teardown(boost::beast::role_type role, TeardownHandler handler);

    friend async::Awaitable<void> accept_tls(std::shared_ptr<Connection> c);
    friend async::Awaitable<void> close_orderly(std::shared_ptr<Connection> c);

    std::optional<asio::ssl::stream<tcp::socket&>> tls_stream_;
    const bool* server_stopping_;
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

#pragma once

#include <halvaro/net/stream_erasure.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <utility>

namespace halvaro::testing {

// A stream over a TCP socket, plain or TLS inside, for the test doubles and a test's own peer: Beast's HTTP
// and WebSocket operations run on it whichever it is, and its read, write and teardown take every handler
// through one function of the library, where the two streams' operations are compiled once: instantiated
// again for each stream and each of Beast's operations over it, they made the fake server's files the slowest
// of the sanitizer builds to compile. The socket outlives the stream; the owner makes the TLS handshake and
// shutdown through `tls()`. Thread: the socket's.
class SocketStream {
public:
    using tcp = boost::asio::ip::tcp;
    using Tls = boost::asio::ssl::stream<tcp::socket&>;
    using executor_type = tcp::socket::executor_type;

    explicit SocketStream(tcp::socket& socket);
    SocketStream(tcp::socket& socket, boost::asio::ssl::context& tls);

    // The TLS stream, or null for a plain one.
    [[nodiscard]] Tls* tls() noexcept { return tls_ ? &*tls_ : nullptr; }

    [[nodiscard]] executor_type get_executor() { return socket_->get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, SocketStream* self, const ReadPieces& pieces) {
                self->start_read(pieces, IoHandler(std::move(handler), self->get_executor()));
            },
            token, this, ReadPieces(buffers));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, SocketStream* self, const WritePieces& pieces) {
                self->start_write(pieces, IoHandler(std::move(handler), self->get_executor()));
            },
            token, this, WritePieces(buffers));
    }

    // How a WebSocket stream ends the connection after the closing handshake: as Beast does it for the
    // stream underneath (on TLS close_notify first; then TCP's end for the role, and the socket closed).
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, SocketStream& stream, Handler&& handler) {
        stream.start_teardown(role, TeardownHandler(std::forward<Handler>(handler), stream.get_executor()));
    }

    // How Beast closes the socket when one of its operations gives up on the stream.
    friend void beast_close_socket(SocketStream& stream) {
        boost::system::error_code ignored;
        stream.socket_->close(ignored);
    }

private:
    using IoHandler = net::ErasedHandler<void(boost::system::error_code, std::size_t)>;
    using TeardownHandler = net::ErasedHandler<void(boost::system::error_code)>;
    // As many pieces as Asio hands one system call, so that each write leaves in the calls it would take on
    // the socket itself.
    static constexpr std::size_t most_pieces = 64;
    using ReadPieces = net::BufferPieces<boost::asio::mutable_buffer, most_pieces>;
    using WritePieces = net::BufferPieces<boost::asio::const_buffer, most_pieces>;

    void start_read(const ReadPieces& pieces, IoHandler handler);
    void start_write(const WritePieces& pieces, IoHandler handler);
    void start_teardown(boost::beast::role_type role, TeardownHandler handler);

    tcp::socket* socket_;
    std::optional<Tls> tls_;
};

} // namespace halvaro::testing

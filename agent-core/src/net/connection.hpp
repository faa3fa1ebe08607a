#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/net/name_lookup.hpp>
#include <halvaro/net/stream_erasure.hpp>
#include <halvaro/net/tls.hpp>
#include <halvaro/net/url_target.hpp>
#include <halvaro/support/error.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

// The connection under the clients' protocols, shared by the clients' source files only.
namespace halvaro::net::detail {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// One client connection: plain TCP or TLS over TCP, or none yet. It is an asynchronous stream itself, so that
// Beast's HTTP operations and its WebSocket stream run on it whichever it is, and neither client spells out
// the two cases again.
class Connection {
public:
    using Plain = boost::beast::tcp_stream;
    using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using executor_type = Plain::executor_type;

    Connection() = default;
    // A stream not connected yet: plain, or TLS under the context `tls`, whose roots check the peer.
    explicit Connection(const executor_type& executor);
    Connection(const executor_type& executor, boost::asio::ssl::context& tls);

    // Streams can be moved but not assigned, and a connection moved from may only be destroyed. This stands
    // in for the assignment: it closes this connection's stream, if any, and takes over the stream of
    // `other`, which is left empty.
    void take_over(Connection&& other);

    [[nodiscard]] bool empty() const noexcept { return std::holds_alternative<std::monostate>(stream_); }
    // Closes the stream, if any, and leaves the connection empty.
    void reset() { stream_.emplace<std::monostate>(); }

    // The TCP stream under it, whose timer bounds every step; not for an empty connection.
    [[nodiscard]] boost::beast::tcp_stream& lowest();
    // The TLS stream, or null for a plain connection.
    [[nodiscard]] Tls* tls() noexcept { return std::get_if<Tls>(&stream_); }

    [[nodiscard]] executor_type get_executor() { return lowest().get_executor(); }

    // From now on, reads take in at most `bytes` more in all; past that a read fails with
    // `asio::error::message_size`. For a read whose buffer the caller cannot bound itself (Beast's WebSocket
    // handshake reads the reply into a buffer of its own without a maximum). `unlimited_reads` ends it.
    void limit_reads(std::size_t bytes) noexcept { read_budget_ = bytes; }
    void unlimited_reads() noexcept { read_budget_ = no_read_limit; }

    // Beast's operations reach the stream through these. The handler's type is erased here, and the two
    // streams' operations are instantiated once, in connection.cpp: with each of Beast's operations
    // instantiating them again, the TLS stream's composed operations among them, the WebSocket transport took
    // two and a half minutes to compile under the sanitizers, and the HTTP client over one.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Connection* self, const BufferPieces<boost::asio::mutable_buffer>& pieces) {
                self->start_read(pieces, IoHandler(std::move(handler), self->get_executor()));
            },
            token, this, BufferPieces<boost::asio::mutable_buffer>(buffers));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Connection* self, const BufferPieces<boost::asio::const_buffer>& pieces) {
                self->start_write(pieces, IoHandler(std::move(handler), self->get_executor()));
            },
            token, this, BufferPieces<boost::asio::const_buffer>(buffers));
    }

    // How a WebSocket stream ends the connection after the closing handshake: as Beast does it for the
    // stream underneath (a TLS shutdown first, then TCP's).
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, Connection& connection, Handler&& handler) {
        connection.start_teardown(role,
                                  TeardownHandler(std::forward<Handler>(handler), connection.get_executor()));
    }

    // How Beast closes the socket when one of its operations gives up on the stream.
    friend void beast_close_socket(Connection& connection) {
        boost::beast::close_socket(connection.lowest());
    }

private:
    using IoHandler = ErasedHandler<void(boost::system::error_code, std::size_t)>;
    using TeardownHandler = ErasedHandler<void(boost::system::error_code)>;

    void start_read(const BufferPieces<boost::asio::mutable_buffer>& pieces, IoHandler handler);
    void start_write(const BufferPieces<boost::asio::const_buffer>& pieces, IoHandler handler);
    void start_teardown(boost::beast::role_type role, TeardownHandler handler);

    template <class F>
    void visit(F&& f) {
        if (auto* plain = std::get_if<Plain>(&stream_)) {
            std::forward<F>(f)(*plain);
            return;
        }
        std::forward<F>(f)(std::get<Tls>(stream_));
    }

    static constexpr std::size_t no_read_limit = std::numeric_limits<std::size_t>::max();

    std::variant<std::monostate, Plain, Tls> stream_;
    std::size_t read_budget_ = no_read_limit;
};

// What opening a connection needs.
struct ConnectionRequest {
    UrlTarget target;
    std::shared_ptr<const TlsTrust> trust; // for a TLS target
    NameLookup lookup;
    // Where the stream runs.
    async::Executor executor;
    // Bounds the socket's steps by the stream's own timer, which no lost cancellation can defeat.
    std::chrono::steady_clock::time_point deadline;
    // Whether `deadline` bounds the name lookup as well; without, the caller bounds it.
    bool lookup_under_deadline = false;
    // Whether small writes go out at once (TCP_NODELAY) instead of waiting to be joined with later ones.
    bool no_delay = false;
};

// Where opening a connection stopped; each client words it its own way.
namespace open_failure {
// The name lookup failed, with its own error ("dns error: ...").
struct Lookup {
    support::Error error;
};
// The name lookup had not ended by the deadline (with `lookup_under_deadline` only).
struct LookupTimedOut {};
// TCP's connect failed; `beast::error::timeout` once the deadline has passed.
struct Connect {
    boost::system::error_code ec;
};
// The TLS handshake failed (the peer's certificate too); `beast::error::timeout` once the deadline has
// passed.
struct TlsHandshake {
    boost::system::error_code ec;
};
} // namespace open_failure

using OpenFailure = std::variant<open_failure::Lookup, open_failure::LookupTimedOut, open_failure::Connect,
                                 open_failure::TlsHandshake>;

// Resolution (through `net::resolve` with the request's lookup), TCP and, for a TLS target, the handshake
// with the peer's certificate checked against the target's host. A cancellation ends it with
// `operation_aborted` (see `stop_if_aborted`).
async::Awaitable<std::expected<Connection, OpenFailure>> open_connection(ConnectionRequest request);

} // namespace halvaro::net::detail

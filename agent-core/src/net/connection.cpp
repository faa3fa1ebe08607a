#include "connection.hpp"

#include <halvaro/async/with_deadline.hpp>
#include <halvaro/net/cancellation.hpp>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace halvaro::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

Connection::Connection(const executor_type& executor)
    : stream_(std::in_place_type<Plain>, executor) {}

Connection::Connection(const executor_type& executor, asio::ssl::context& tls)
    : stream_(std::in_place_type<Tls>, executor, tls) {}

void Connection::take_over(Connection&& other) {
    if (auto* plain = std::get_if<Plain>(&other.stream_)) {
        stream_.emplace<Plain>(std::move(*plain));
    } else if (auto* tls = std::get_if<Tls>(&other.stream_)) {
        stream_.emplace<Tls>(std::move(*tls));
    } else {
        stream_.emplace<std::monostate>();
    }
    other.stream_.emplace<std::monostate>();
}

beast::tcp_stream& Connection::lowest() {
    if (auto* plain = std::get_if<Plain>(&stream_)) {
        return *plain;
    }
    return beast::get_lowest_layer(std::get<Tls>(stream_));
}

void Connection::start_read(const BufferPieces<asio::mutable_buffer>& pieces, IoHandler handler) {
    if (read_budget_ == no_read_limit) {
        visit([&](auto& stream) { stream.async_read_some(pieces, std::move(handler)); });
        return;
    }
    const auto executor = asio::get_associated_executor(handler, get_executor());
    if (read_budget_ == 0) {
        asio::post(executor, asio::append(std::move(handler), asio::error::message_size, std::size_t{0}));
        return;
    }
    // The handler keeps its executor and its cancellation slot through the count.
    const auto slot = asio::get_associated_cancellation_slot(handler);
    auto counted = [this, done = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
        read_budget_ -= n;
        std::move(done)(ec, n);
    };
    auto bound = asio::bind_cancellation_slot(slot, asio::bind_executor(executor, std::move(counted)));
    // The first piece that has room, cut to what the budget leaves.
    asio::mutable_buffer within;
    if (pieces.begin() != pieces.end()) {
        within = asio::buffer(*pieces.begin(), read_budget_);
    }
    visit([&](auto& stream) { stream.async_read_some(within, std::move(bound)); });
}

void Connection::start_write(const BufferPieces<asio::const_buffer>& pieces, IoHandler handler) {
    visit([&](auto& stream) { stream.async_write_some(pieces, std::move(handler)); });
}

void Connection::start_teardown(beast::role_type role, TeardownHandler handler) {
    visit([&](auto& stream) {
        using beast::websocket::async_teardown;
        async_teardown(role, stream, std::move(handler));
    });
}

async::Awaitable<std::expected<Connection, OpenFailure>> open_connection(ConnectionRequest request) {
    auto resolving = resolve(request.target.host, request.target.port, std::move(request.lookup));
    support::Result<Endpoints> endpoints;
    if (request.lookup_under_deadline) {
        auto bounded = co_await async::with_deadline(std::move(resolving), request.deadline - Clock::now());
        if (!bounded) {
            co_return std::unexpected(open_failure::LookupTimedOut{});
        }
        endpoints = std::move(*bounded);
    } else {
        // A name is looked up where the caller can leave it at its deadline or abort.
        endpoints = co_await std::move(resolving);
    }
    co_await stop_if_aborted();
    if (!endpoints) {
        co_return std::unexpected(open_failure::Lookup{std::move(endpoints.error())});
    }

    Connection connection = request.target.tls ? Connection(request.executor, request.trust->context())
                                               : Connection(request.executor);
    if (auto* tls = connection.tls()) {
        expect_peer_host(tls->native_handle(), request.target.host);
    }
    // The stream's timer keeps this expiry for every step that follows, the TLS handshake's too.
    connection.lowest().expires_at(request.deadline);
    auto connecting = connection.lowest().async_connect(*endpoints, use_tuple);
    auto [connect_ec, endpoint] = co_await std::move(connecting);
    static_cast<void>(endpoint);
    co_await stop_if_aborted();
    if (connect_ec) {
        co_return std::unexpected(open_failure::Connect{connect_ec});
    }
    if (request.no_delay) {
        boost::system::error_code ignored;
        connection.lowest().socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    if (auto* tls = connection.tls()) {
        auto handshaking = tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
        auto [handshake_ec] = co_await std::move(handshaking);
        co_await stop_if_aborted();
        if (handshake_ec) {
            co_return std::unexpected(open_failure::TlsHandshake{handshake_ec});
        }
    }
    co_return connection;
}

} // namespace halvaro::net::detail

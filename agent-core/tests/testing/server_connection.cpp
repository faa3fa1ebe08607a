#include "server_connection_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <gtest/gtest.h>

#include <array>

namespace halvaro::testing::detail {

Connection::Connection(tcp::socket accepted, asio::ssl::context* tls, std::uint64_t number,
                       const bool* stopping)
    : socket(std::move(accepted))
    , timer(socket.get_executor())
    , id(number)
    , server_stopping_(stopping) {
    if (tls != nullptr) {
        tls_stream_.emplace(socket, *tls);
    }
}

void Connection::start_read(const ReadPieces& pieces, IoHandler handler) {
    if (tls_stream_) {
        tls_stream_->async_read_some(pieces, std::move(handler));
        return;
    }
    socket.async_read_some(pieces, std::move(handler));
}

void Connection::start_write(const WritePieces& pieces, IoHandler handler) {
    if (tls_stream_) {
        tls_stream_->async_write_some(pieces, std::move(handler));
        return;
    }
    socket.async_write_some(pieces, std::move(handler));
}

void Connection::start_teardown(boost::beast::role_type role, TeardownHandler handler) {
    if (tls_stream_) {
        boost::beast::async_teardown(role, *tls_stream_, std::move(handler));
        return;
    }
    boost::beast::websocket::async_teardown(role, socket, std::move(handler));
}

async::Awaitable<void> accept_tls(std::shared_ptr<Connection> c) {
    co_await c->tls_stream_->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
}

async::Awaitable<bool> pause(std::shared_ptr<Connection> c, std::chrono::milliseconds delay) {
    if (c->stopping()) {
        co_return false;
    }
    if (delay <= std::chrono::milliseconds::zero()) {
        co_return true;
    }
    c->timer.expires_after(delay);
    auto [ec] = co_await c->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec && !c->stopping();
}

async::Awaitable<void> drain(std::shared_ptr<Connection> c) {
    std::array<char, 4096> sink{};
    for (;;) {
        auto [ec, ignored] =
            co_await c->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec || c->stopping()) {
            co_return;
        }
    }
}

async::Awaitable<void> close_orderly(std::shared_ptr<Connection> c) {
    if (c->stopping()) {
        co_return;
    }
    if (c->tls_stream_) {
        // Sends close_notify and waits for the client's, or for it to go away.
        co_await c->tls_stream_->async_shutdown(asio::as_tuple(asio::use_awaitable));
    } else {
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await drain(c);
    }
}

void report_escape(const std::exception_ptr& escaped) {
    if (!escaped) {
        return;
    }
    try {
        std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "fake HTTP server: " << e.what();
    } catch (...) {
        ADD_FAILURE() << "fake HTTP server: unknown exception";
    }
}

} // namespace halvaro::testing::detail

#include "server_connection_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <array>

namespace halvaro::testing::detail {

async::Awaitable<void> accept_tls(std::shared_ptr<Connection> c) {
    co_await c->stream.tls()->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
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
            co_await c->stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec || c->stopping()) {
            co_return;
        }
    }
}

async::Awaitable<void> close_orderly(std::shared_ptr<Connection> c) {
    if (c->stopping()) {
        co_return;
    }
    if (auto* tls = c->stream.tls()) {
        // Sends close_notify and waits for the client's, or for it to go away.
        co_await tls->async_shutdown(asio::as_tuple(asio::use_awaitable));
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

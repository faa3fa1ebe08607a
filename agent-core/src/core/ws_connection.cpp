/*
 * Opens a WebSocket connection over plain TCP or TLS, writes messages on it, and bounds how long a
 * read can wait once it is open. open_connection resolves the host, connects, runs the TLS
 * handshake when the target asks for it, then the WebSocket upgrade; it checks for an abort after
 * each step and turns a failure into a text cause. The stream's own deadline covers those steps
 * and is lifted at the end. After that, the closing and silence timers, armed on the strand, end a
 * stuck read by closing the lowest TCP layer, and ConnectionLimitsStop cancels both timers when
 * the read loop leaves.
 */
#include "ws_connection.hpp"

#include <halvaro/net/cancellation.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <string_view>

namespace halvaro::core::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::stop_if_aborted;
using tcp = asio::ip::tcp;

namespace {

// Makes each step yield its error code, and any result, as a tuple instead of throwing, so every
// failure is checked by hand and mapped to a cause.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What a failed opening step reports: the time-out once the stream's deadline has passed, whichever step
// it stopped, else the step's own error after `step` ("" or "tls handshake: ").
std::string step_failure(const boost::system::error_code& ec, std::string_view step) {
    if (ec == beast::error::timeout) {
        return std::string(connect_timed_out);
    }
    return std::string(step) + ec.message();
}

} // namespace

// Both timers are built on the strand, so their handlers run where the stream runs.
WsConnection::WsConnection(async::Executor strand_in)
    : strand(std::move(strand_in))
    , closing_limit(strand)
    , silence_limit(strand) {}

void WsConnection::drop() {
    // The flag is stored before the close is posted, so the read loop can see it by the time the
    // closed socket fails its read.
    dropped.store(true);
    // Posted because drop may come from any thread while only the strand touches the stream; the
    // captured shared pointer keeps the connection alive until the close runs.
    asio::post(strand, [self = shared_from_this()] { self->lowest().close(); });
}

void WsConnection::bound_closing(WsClock::duration limit) {
    close_received = true;
    closing_limit.expires_after(limit);
    // The handler holds only a weak pointer, so a pending wait never keeps the connection alive; a
    // cancelled wait completes with an error and closes nothing.
    closing_limit.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        if (const auto self = weak.lock()) {
            self->lowest().close();
        }
    });
}

void WsConnection::watch_silence(WsClock::duration limit) {
    // last_heard is reset first, so the limit counts from now and not from an earlier value.
    heard_from_peer();
    arm_silence_limit(limit);
}

beast::tcp_stream& WsConnection::lowest() {
    // The variant must hold a stream by now: std::get throws bad_variant_access on the monostate
    // that open_connection replaces.
    if (auto* plain = std::get_if<PlainWs>(&ws)) {
        return beast::get_lowest_layer(*plain);
    }
    return beast::get_lowest_layer(std::get<SecureWs>(ws));
}

// The timer wakes when the limit would end if nothing had come since it was set, and sets itself again for
// what came meanwhile, so that an arrival costs no timer operation.
void WsConnection::arm_silence_limit(WsClock::duration limit) {
    // Saturates at time_point::max() where last_heard + limit would overflow; otherwise, with
    // last_heard at 100 s and a limit of 30 s, the wait ends at 130 s.
    const WsClock::time_point latest =
        WsClock::time_point::max() - last_heard > limit ? last_heard + limit : WsClock::time_point::max();
    silence_limit.expires_at(latest);
    silence_limit.async_wait([weak = weak_from_this(), limit](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        const auto self = weak.lock();
        // A wake-up that was already queued when the read loop left sets nothing again.
        if (!self || self->limits_stopped) {
            return;
        }
        // Something arrived after the timer was set: with last_heard at 110 s, a limit of 30 s and
        // now at 130 s, 20 s is below 30 s, so the timer is set again for 140 s.
        if (WsClock::now() - self->last_heard < limit) {
            self->arm_silence_limit(limit);
            return;
        }
        self->lowest().close();
    });
}

ConnectionLimitsStop::~ConnectionLimitsStop() {
    connection.limits_stopped = true;
    // Cancelling completes the pending waits with an error, so their handlers return at their
    // first check.
    connection.closing_limit.cancel();
    connection.silence_limit.cancel();
}

async::Awaitable<support::Result<std::shared_ptr<WsConnection>>>
open_connection(net::UrlTarget target, std::shared_ptr<const net::TlsTrust> trust, net::NameLookup lookup,
                async::Executor strand, WsClock::time_point deadline) {
    // A name is looked up where this connect can leave it at its deadline or abort.
    auto resolving = net::resolve(target.host, target.port, std::move(lookup));
    auto endpoints = co_await std::move(resolving);
    // The abort check comes before the lookup result is looked at, so an abort wins over a lookup
    // failure.
    co_await stop_if_aborted();
    if (!endpoints) {
        co_return std::unexpected(std::move(endpoints.error()));
    }

    auto connection = std::make_shared<WsConnection>(strand);
    if (target.tls) {
        auto& ws = connection->ws.emplace<SecureWs>(strand, trust->context());
        // Set before any handshake, so it takes effect for the TLS handshake below.
        net::expect_peer_host(ws.next_layer().native_handle(), target.host);
    } else {
        connection->ws.emplace<PlainWs>(strand);
    }
    // One deadline covers connect, TLS and upgrade together; it is not renewed for each step.
    connection->lowest().expires_at(deadline);
    auto [connect_ec, endpoint] = co_await connection->lowest().async_connect(*endpoints, use_tuple);
    static_cast<void>(endpoint);
    co_await stop_if_aborted();
    if (connect_ec) {
        co_return support::fail(step_failure(connect_ec, ""));
    }
    {
        boost::system::error_code ignored;
        // A failure to turn off Nagle's algorithm is ignored: the connection still works.
        connection->lowest().socket().set_option(tcp::no_delay(true), ignored);
    }
    if (auto* secure = std::get_if<SecureWs>(&connection->ws)) {
        auto [tls_ec] =
            co_await secure->next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
        co_await stop_if_aborted();
        if (tls_ec) {
            co_return support::fail(step_failure(tls_ec, "tls handshake: "));
        }
    }
    websocket::response_type response;
    auto upgrading = connection->visit([&response, &target](auto& ws) {
        return ws.async_handshake(response, target.host_header, target.path_and_query, use_tuple);
    });
    auto [upgrade_ec] = co_await std::move(upgrading);
    co_await stop_if_aborted();
    if (upgrade_ec == websocket::error::upgrade_declined) {
        // A refusal reports the HTTP status, as in "upgrade refused with HTTP 401".
        co_return support::fail("upgrade refused with HTTP " + std::to_string(response.result_int()));
    }
    if (upgrade_ec) {
        co_return support::fail(step_failure(upgrade_ec, ""));
    }
    // From here on the read loop's limits alone bound a read: the silence limit, and after the peer's close
    // frame the closing limit.
    connection->lowest().expires_never();
    co_return connection;
}

async::Awaitable<boost::system::error_code> write_message(std::shared_ptr<WsConnection> connection,
                                                          WsMessage message) {
    boost::system::error_code ec;
    if (const auto* text = std::get_if<ws_message::Text>(&message)) {
        auto writing = connection->visit([text](auto& ws) {
            // Text mode is set on every write because the stream keeps the mode it was last given.
            ws.text(true);
            return ws.async_write(asio::buffer(text->text), use_tuple);
        });
        auto [written_ec, written] = co_await std::move(writing);
        static_cast<void>(written);
        ec = written_ec;
    } else if (const auto* ping = std::get_if<ws_message::Ping>(&message)) {
        const websocket::ping_data payload(ping->payload);
        auto writing = connection->visit([&payload](auto& ws) { return ws.async_ping(payload, use_tuple); });
        auto [written_ec] = co_await std::move(writing);
        ec = written_ec;
    } else if (const auto* pong = std::get_if<ws_message::Pong>(&message)) {
        const websocket::ping_data payload(pong->payload);
        auto writing = connection->visit([&payload](auto& ws) { return ws.async_pong(payload, use_tuple); });
        auto [written_ec] = co_await std::move(writing);
        ec = written_ec;
    } else {
        const auto& close = std::get<ws_message::Close>(message);
        // Without a status, an empty close_reason sends a close frame that carries no code and no
        // reason.
        const websocket::close_reason reason =
            close.status ? websocket::close_reason(static_cast<websocket::close_code>(close.status->code),
                                                   close.status->reason)
                         : websocket::close_reason();
        auto writing = connection->visit([&reason](auto& ws) { return ws.async_close(reason, use_tuple); });
        auto [written_ec] = co_await std::move(writing);
        ec = written_ec;
    }
    co_return ec;
}

} // namespace halvaro::core::detail

#include "connection.hpp"

#include <halvaro/net/cancellation.hpp>
#include <halvaro/net/ws_transport.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvaro::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::use_tuple;
using Clock = std::chrono::steady_clock;

namespace {

// What a failed opening step reports: the time-out once the stream's deadline has passed, whichever step
// it stopped, else the step's own error after `step` ("" or "tls handshake: ").
std::string step_failure(const boost::system::error_code& ec, std::string_view step) {
    if (ec == beast::error::timeout) {
        return std::string(ws_connect_timed_out);
    }
    if (ec == asio::error::message_size) {
        return "upgrade reply exceeds " + std::to_string(max_upgrade_reply_bytes) + " bytes";
    }
    return std::string(step) + ec.message();
}

// The cause that opening the connection under the upgrade reports.
support::Error open_failure_cause(detail::OpenFailure failure) {
    namespace open_failure = detail::open_failure;
    if (auto* lookup = std::get_if<open_failure::Lookup>(&failure)) {
        return std::move(lookup->error);
    }
    if (std::holds_alternative<open_failure::LookupTimedOut>(failure)) {
        return support::Error(std::string(ws_connect_timed_out));
    }
    if (const auto* tcp = std::get_if<open_failure::Connect>(&failure)) {
        return support::Error(step_failure(tcp->ec, ""));
    }
    return support::Error(step_failure(std::get<open_failure::TlsHandshake>(failure).ec, "tls handshake: "));
}

} // namespace

// The layer under the WebSocket stream: the connection, with a watch on what Beast writes. Beast starts a
// close of ours inside its read, where no control callback tells of it (a peer that breaks the protocol gets
// a close frame with 1002, say), and then waits for the peer as long as the peer likes; its first write once
// the stream is no longer open is the close frame, so each write is the moment to look.
class WsConnection::Watched {
public:
    using executor_type = detail::Connection::executor_type;

    explicit Watched(detail::Connection connection)
        : next_(std::move(connection)) {}

    // The connection itself, which Beast also takes for the lowest layer.
    detail::Connection& next_layer() noexcept { return next_; }
    executor_type get_executor() { return next_.get_executor(); }

    // Thread: the strand. From now on each write first lets `watcher` look at the stream's state; the
    // watcher owns the stream this layer sits under, so it outlives the layer.
    void watch(WsConnection* watcher) noexcept { watcher_ = watcher; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        if (watcher_ != nullptr) {
            watcher_->notice_own_close();
        }
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class Handler>
    friend void async_teardown(beast::role_type role, Watched& layer, Handler&& handler) {
        async_teardown(role, layer.next_, std::forward<Handler>(handler));
    }

private:
    detail::Connection next_;
    WsConnection* watcher_ = nullptr;
};

struct WsConnection::State {
    State(async::Executor strand_in, detail::Connection connection)
        : strand(std::move(strand_in))
        , ws(std::move(connection))
        , closing_limit(strand)
        , silence_limit(strand)
        , write_limit(strand) {}

    detail::Connection& connection() { return ws.next_layer().next_layer(); }
    beast::tcp_stream& lowest() { return connection().lowest(); }

    async::Executor strand;
    websocket::stream<Watched> ws;
    std::atomic<bool> dropped{false};
    Clock::duration closing{};        // Thread: the strand; set by `start_reading`
    asio::steady_timer closing_limit; // Thread: the strand
    bool closing_started = false;     // Thread: the strand; the closing limit runs
    bool close_received = false;      // Thread: the strand
    asio::steady_timer silence_limit; // Thread: the strand
    Clock::time_point last_heard;     // Thread: the strand
    bool limits_stopped = false;      // Thread: the strand
    asio::steady_timer write_limit;   // Thread: the strand
    bool write_limit_armed = false;   // Thread: the strand
    // Thread: the strand; when the write in progress started, if one is.
    std::optional<Clock::time_point> write_started;
    beast::flat_buffer buffer; // Thread: the strand; the message being read
};

WsConnection::WsConnection(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

WsConnection::~WsConnection() = default;

const async::Executor& WsConnection::strand() const noexcept {
    return state_->strand;
}

void WsConnection::drop() {
    state_->dropped.store(true);
    give_up();
}

void WsConnection::give_up() {
    asio::post(state_->strand, [self = shared_from_this()] { self->state_->lowest().close(); });
}

void WsConnection::bound_write(Clock::duration limit) {
    State& s = *state_;
    s.write_started = Clock::now();
    if (!s.write_limit_armed) {
        arm_write_limit(limit);
    }
}

void WsConnection::end_write_limit() {
    state_->write_started.reset();
}

// The timer wakes when the write in progress at its setting would pass the limit, and sets itself again for
// a write that started later, so that a write costs no timer operation (setting and cancelling one for each
// write posted two completions per message); with no write in progress it stays unset until the next one.
void WsConnection::arm_write_limit(Clock::duration limit) {
    State& s = *state_;
    const Clock::time_point start = *s.write_started;
    s.write_limit_armed = true;
    s.write_limit.expires_at(Clock::time_point::max() - start > limit ? start + limit
                                                                      : Clock::time_point::max());
    s.write_limit.async_wait([weak = weak_from_this(), limit](boost::system::error_code ec) {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        State& state = *self->state_;
        state.write_limit_armed = false;
        if (ec || !state.write_started) {
            return;
        }
        if (Clock::now() - *state.write_started < limit) {
            self->arm_write_limit(limit);
            return;
        }
        state.lowest().close();
    });
}

WsConnection::LimitsStop WsConnection::start_reading(WsReadLimits limits,
                                                     std::function<void(std::string)> on_ping) {
    State& s = *state_;
    s.closing = limits.closing;
    // Beast answers a ping inside its read on its own; `on_ping` comes on top. The callback and the watch
    // live in the connection's stream, so a plain pointer to the connection cannot dangle.
    s.ws.control_callback(
        [this, on_ping = std::move(on_ping)](websocket::frame_type kind, beast::string_view payload) {
            heard_from_peer();
            if (kind == websocket::frame_type::close) {
                state_->close_received = true;
                bound_closing();
                return;
            }
            if (kind != websocket::frame_type::ping) {
                return;
            }
            on_ping(std::string(payload));
        });
    s.ws.next_layer().watch(this);
    // A close message the writer took before the reader started has gone out unwatched.
    notice_own_close();
    heard_from_peer();
    arm_silence_limit(limits.silence);
    return LimitsStop(*this);
}

void WsConnection::notice_own_close() {
    if (!state_->ws.is_open()) {
        bound_closing();
    }
}

void WsConnection::bound_closing() {
    State& s = *state_;
    if (s.closing_started) {
        return;
    }
    s.closing_started = true;
    s.closing_limit.expires_after(s.closing);
    s.closing_limit.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        if (const auto self = weak.lock()) {
            self->state_->lowest().close();
        }
    });
}

void WsConnection::heard_from_peer() {
    state_->last_heard = Clock::now();
}

// The timer wakes when the limit would end if nothing had come since it was set, and sets itself again for
// what came meanwhile, so that an arrival costs no timer operation.
void WsConnection::arm_silence_limit(Clock::duration limit) {
    State& s = *state_;
    const Clock::time_point latest =
        Clock::time_point::max() - s.last_heard > limit ? s.last_heard + limit : Clock::time_point::max();
    s.silence_limit.expires_at(latest);
    s.silence_limit.async_wait([weak = weak_from_this(), limit](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        const auto self = weak.lock();
        // A wake-up that was already queued when the reader left sets nothing again.
        if (!self || self->state_->limits_stopped) {
            return;
        }
        if (Clock::now() - self->state_->last_heard < limit) {
            self->arm_silence_limit(limit);
            return;
        }
        self->state_->lowest().close();
    });
}

WsConnection::LimitsStop::~LimitsStop() {
    State& s = *connection_.state_;
    s.limits_stopped = true;
    s.closing_limit.cancel();
    s.silence_limit.cancel();
}

async::Awaitable<support::Result<std::shared_ptr<WsConnection>>>
open_ws_connection(UrlTarget target, std::shared_ptr<const TlsTrust> trust, NameLookup lookup,
                   async::Executor strand, Clock::time_point deadline) {
    detail::ConnectionRequest request{
        .target = target,
        .trust = std::move(trust),
        .lookup = std::move(lookup),
        .executor = strand,
        .deadline = deadline,
        .no_delay = true,
    };
    auto opening = detail::open_connection(std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened) {
        co_return std::unexpected(open_failure_cause(std::move(opened.error())));
    }

    auto state = std::make_unique<WsConnection::State>(std::move(strand), std::move(*opened));
    state->ws.read_message_max(ws_max_message_bytes);
    websocket::response_type response;
    // Beast reads the reply to the upgrade into a buffer of its own, which nothing else bounds: a peer that
    // sends a chunk line or a trailer without end would fill the memory until the connect's deadline.
    state->connection().limit_reads(max_upgrade_reply_bytes);
    auto upgrading =
        state->ws.async_handshake(response, target.host_header, target.path_and_query, use_tuple);
    auto [upgrade_ec] = co_await std::move(upgrading);
    co_await stop_if_aborted();
    if (upgrade_ec == websocket::error::upgrade_declined) {
        co_return support::fail("upgrade refused with HTTP " + std::to_string(response.result_int()));
    }
    if (upgrade_ec) {
        co_return support::fail(step_failure(upgrade_ec, ""));
    }
    // From here on the reader's limits alone bound a read: the silence limit, and after the first close
    // frame the closing limit; and the message limit its size.
    state->connection().unlimited_reads();
    state->lowest().expires_never();
    co_return std::make_shared<WsConnection>(std::move(state));
}

async::Awaitable<WsRead> read_message(std::shared_ptr<WsConnection> connection) {
    WsConnection::State& s = *connection->state_;
    s.buffer.clear();
    auto reading = s.ws.async_read(s.buffer, use_tuple);
    auto [ec, size] = co_await std::move(reading);
    static_cast<void>(size);
    co_await stop_if_aborted();
    if (s.dropped.load()) {
        co_return ws_read::Dropped{};
    }
    if (ec) {
        ws_read::Ended ended;
        // Also when the closing limit ended the read: the peer's status came all the same. The silence
        // limit ends it without one.
        if (ec == websocket::error::closed || s.close_received) {
            const websocket::close_reason& close = s.ws.reason();
            if (close.code != websocket::close_code::none) {
                ended.status = ws_message::CloseStatus{
                    .code = static_cast<std::uint16_t>(close.code),
                    .reason = std::string(close.reason.data(), close.reason.size()),
                };
            }
        }
        co_return ended;
    }
    connection->heard_from_peer();
    co_return ws_read::Message{.text = s.ws.got_text(), .data = beast::buffers_to_string(s.buffer.data())};
}

async::Awaitable<boost::system::error_code> write_message(std::shared_ptr<WsConnection> connection,
                                                          WsMessage message, Clock::duration limit) {
    websocket::stream<WsConnection::Watched>& ws = connection->state_->ws;
    boost::system::error_code ec;
    connection->bound_write(limit);
    if (const auto* text = std::get_if<ws_message::Text>(&message)) {
        ws.text(true);
        auto writing = ws.async_write(asio::buffer(text->text), use_tuple);
        auto [written_ec, written] = co_await std::move(writing);
        static_cast<void>(written);
        ec = written_ec;
    } else if (const auto* ping = std::get_if<ws_message::Ping>(&message)) {
        const websocket::ping_data payload(ping->payload);
        auto writing = ws.async_ping(payload, use_tuple);
        auto [written_ec] = co_await std::move(writing);
        ec = written_ec;
    } else if (const auto* pong = std::get_if<ws_message::Pong>(&message)) {
        const websocket::ping_data payload(pong->payload);
        auto writing = ws.async_pong(payload, use_tuple);
        auto [written_ec] = co_await std::move(writing);
        ec = written_ec;
    } else {
        const auto& close = std::get<ws_message::Close>(message);
        const websocket::close_reason reason =
            close.status ? websocket::close_reason(static_cast<websocket::close_code>(close.status->code),
                                                   close.status->reason)
                         : websocket::close_reason();
        auto writing = ws.async_close(reason, use_tuple);
        auto [written_ec] = co_await std::move(writing);
        ec = written_ec;
    }
    connection->end_write_limit();
    co_return ec;
}

} // namespace halvaro::net

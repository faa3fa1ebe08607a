#include "websocket_endpoint_internal.hpp"

#include <halvaro/async/executor.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <deque>
#include <iterator>

namespace halvaro::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

WsAction WsAction::text(std::string text) {
    return {.kind = Kind::text, .data = std::move(text)};
}

WsAction WsAction::binary(std::string bytes) {
    return {.kind = Kind::binary, .data = std::move(bytes)};
}

WsAction WsAction::ping(std::string payload) {
    return {.kind = Kind::ping, .data = std::move(payload)};
}

WsAction WsAction::close(std::uint16_t code, std::string reason) {
    return {.kind = Kind::close, .data = std::move(reason), .code = code};
}

WsAction WsAction::close_and_hold(std::uint16_t code, std::string reason) {
    return {.kind = Kind::close_and_hold, .data = std::move(reason), .code = code};
}

WsAction WsAction::hold(std::string raw) {
    return {.kind = Kind::hold, .data = std::move(raw)};
}

WsAction WsAction::close_without_status() {
    return {.kind = Kind::close};
}

WsAction WsAction::reset() {
    return {.kind = Kind::reset};
}

WsAction WsAction::pause(std::chrono::milliseconds delay) {
    return {.kind = Kind::pause, .delay = delay};
}

WsAction WsAction::stall_reads(std::chrono::milliseconds delay) {
    return {.kind = Kind::stall_reads, .delay = delay};
}

WsAction WsAction::flood(std::string text, std::size_t count) {
    return {.kind = Kind::flood, .data = std::move(text), .count = count};
}

std::vector<WsFrame> RecordedWebSocket::frames_of(WsFrame::Kind kind) const {
    std::vector<WsFrame> found;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(found),
                 [kind](const WsFrame& frame) { return frame.kind == kind; });
    return found;
}

namespace detail {

// One upgraded connection: a player of its script and of what is pushed to it, and a reader of the client's
// frames, as two coroutines over one WebSocket stream. Whoever runs a member coroutine holds the session.
// Thread: server only.
class WsSession {
public:
    WsSession(WebSocketEndpoint* endpoint, std::shared_ptr<Connection> connection, std::size_t index_in,
              WsScript& script)
        : wake(connection->socket.get_executor())
        , read_stall(connection->socket.get_executor())
        , index(index_in)
        , on_message(std::move(script.on_message))
        , record_messages(script.record_messages)
        , endpoint_(endpoint)
        , c_(std::move(connection))
        , ws_(c_->stream) {}

    // Answers the upgrade request: false when the handshake fails.
    async::Awaitable<bool> accept(http::request<http::string_body> request) {
        // The callback lives in the session's stream, so a plain pointer to the session cannot dangle.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            WsFrame frame{.data = std::string(payload)};
            if (kind == websocket::frame_type::ping) {
                frame.kind = WsFrame::Kind::ping;
            } else if (kind == websocket::frame_type::pong) {
                frame.kind = WsFrame::Kind::pong;
            } else {
                frame.kind = WsFrame::Kind::close;
                close_recorded = true;
                const auto code = ws_.reason().code;
                if (code != websocket::close_code::none) {
                    frame.code = code;
                }
            }
            endpoint_->add_frame(index, std::move(frame));
        });
        auto [ec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    // Plays `actions`, then what is pushed, until an action ends the connection, the reader ends or the
    // server stops.
    async::Awaitable<void> play_script(std::deque<WsAction> actions) {
        for (;;) {
            if (c_->stopping() || reader_done) {
                co_return;
            }
            if (actions.empty() && pushed.empty()) {
                wake.expires_at(Clock::time_point::max());
                co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            std::deque<WsAction>& from = actions.empty() ? pushed : actions;
            WsAction action = std::move(from.front());
            from.pop_front();
            const bool go_on = co_await play(std::move(action));
            if (!go_on) {
                co_return;
            }
        }
    }

    // Records text and binary messages; control frames arrive through the control callback.
    async::Awaitable<void> read_frames() {
        beast::flat_buffer buffer;
        for (;;) {
            while (reads_resume_at > Clock::now() && !c_->stopping() && !reads_given_up && !player_done) {
                read_stall.expires_at(reads_resume_at);
                co_await read_stall.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (c_->stopping() || reads_given_up) {
                co_return;
            }
            buffer.clear();
            auto [ec, size] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            static_cast<void>(size);
            if (ec) {
                co_return;
            }
            WsFrame frame{.kind = ws_.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary,
                          .data = beast::buffers_to_string(buffer.data()),
                          .at = Clock::now()};
            if (on_message) {
                on_message(index, frame);
            }
            if (record_messages) {
                endpoint_->add_frame(index, std::move(frame));
            }
        }
    }

    async::Awaitable<void> wait_for_reader() {
        while (!reader_done && !c_->stopping()) {
            wake.expires_at(Clock::time_point::max());
            co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    // What the endpoint, the player and the reader share.
    asio::steady_timer wake;       // cancelled when an action is pushed or the reader ends
    asio::steady_timer read_stall; // the reader's wait while its reads are stalled; cancelled on stop
    Clock::time_point reads_resume_at{};
    std::deque<WsAction> pushed;
    bool reader_done = false;
    bool player_done = false;    // the connection is done: a stall of the reads ends
    bool close_recorded = false; // the client's close went through the control callback
    bool reads_given_up = false; // the player reads the socket itself now: the reader must not read again
    std::size_t index;
    std::function<void(std::size_t, const WsFrame&)> on_message;
    bool record_messages = true;

private:
    // The one place that runs each kind of action: false when the connection is done (closed, reset, failed
    // or stopping).
    async::Awaitable<bool> play(WsAction action) {
        switch (action.kind) {
        case WsAction::Kind::text:
        case WsAction::Kind::binary: {
            const bool sent = co_await send_message(std::move(action));
            co_return sent;
        }
        case WsAction::Kind::ping: {
            const bool sent = co_await send_ping(std::move(action.data));
            co_return sent;
        }
        case WsAction::Kind::close: {
            co_await close(std::move(action));
            co_return false;
        }
        case WsAction::Kind::close_and_hold: {
            co_await send_and_hold(close_frame(action));
            co_return false;
        }
        case WsAction::Kind::hold: {
            co_await send_and_hold(std::move(action.data));
            co_return false;
        }
        case WsAction::Kind::reset:
            reset();
            co_return false;
        case WsAction::Kind::pause: {
            const bool on_time = co_await pause(c_, action.delay);
            co_return on_time;
        }
        case WsAction::Kind::stall_reads:
            reads_resume_at = Clock::now() + action.delay;
            co_return !c_->stopping();
        case WsAction::Kind::flood: {
            const bool sent = co_await flood(std::move(action));
            co_return sent;
        }
        }
        co_return false;
    }

    async::Awaitable<bool> send_message(WsAction action) {
        ws_.text(action.kind == WsAction::Kind::text);
        auto [ec, size] =
            co_await ws_.async_write(asio::buffer(action.data), asio::as_tuple(asio::use_awaitable));
        static_cast<void>(size);
        co_return !ec;
    }

    async::Awaitable<bool> flood(WsAction action) {
        ws_.text(true);
        for (std::size_t sent = 0; sent < action.count; ++sent) {
            if (c_->stopping()) {
                co_return false;
            }
            auto [ec, size] =
                co_await ws_.async_write(asio::buffer(action.data), asio::as_tuple(asio::use_awaitable));
            static_cast<void>(size);
            if (ec) {
                co_return false;
            }
        }
        co_return true;
    }

    async::Awaitable<bool> send_ping(std::string data) {
        const websocket::ping_data payload(data);
        auto [ec] = co_await ws_.async_ping(payload, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    // The whole closing handshake, the client's answer recorded.
    async::Awaitable<void> close(WsAction action) {
        const websocket::close_reason reason =
            action.code
                ? websocket::close_reason(static_cast<websocket::close_code>(*action.code), action.data)
                : websocket::close_reason();
        auto [ec] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
        if (!ec && !close_recorded) {
            // The closing handshake read the client's answer itself, past the control callback.
            const auto& answer = ws_.reason();
            WsFrame frame{.kind = WsFrame::Kind::close,
                          .data = std::string(answer.reason.data(), answer.reason.size())};
            if (answer.code != websocket::close_code::none) {
                frame.code = answer.code;
            }
            endpoint_->add_frame(index, std::move(frame));
        }
    }

    // The close frame of a close_and_hold `action`, as raw bytes: a server's frames are unmasked.
    static std::string close_frame(const WsAction& action) {
        const std::uint16_t code = action.code.value_or(1000);
        const std::string reason = action.data.substr(0, 123);
        std::string frame{static_cast<char>(0x88), static_cast<char>(2 + reason.size()),
                          static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
        frame += reason;
        return frame;
    }

    // `raw` past the WebSocket stream, and then the connection held open with nothing read or answered
    // until the client leaves or the server stops.
    async::Awaitable<void> send_and_hold(std::string raw) {
        // The reader ends and the WebSocket stream is given up, so that nothing answers the client's close;
        // the bytes then go out as they are. Two readers of one socket would split the client's bytes
        // between them, so the drain below starts only once the reader has left. One cancel is not enough:
        // when a step of Beast's read (the pong to a ping, say) has just finished, its completion is already
        // queued, the cancel finds no pending operation, and the read then goes on with a fresh one. So it
        // is cancelled until it leaves.
        reads_given_up = true;
        read_stall.cancel();
        boost::system::error_code ignored;
        while (!reader_done && !c_->stopping()) {
            c_->socket.cancel(ignored);
            wake.expires_after(std::chrono::milliseconds(1));
            co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (c_->stopping()) {
            co_return;
        }
        auto [ec, size] =
            co_await asio::async_write(c_->stream, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
        static_cast<void>(size);
        if (!ec) {
            co_await drain(c_);
        }
    }

    // Drops the TCP connection with a reset: no close frame.
    void reset() {
        boost::system::error_code ignored;
        c_->socket.set_option(asio::socket_base::linger(true, 0), ignored);
        c_->socket.close(ignored);
    }

    WebSocketEndpoint* endpoint_;
    std::shared_ptr<Connection> c_;
    websocket::stream<SocketStream&> ws_;
};

WebSocketEndpoint::WebSocketEndpoint(asio::any_io_executor server)
    : server_(std::move(server)) {}

void WebSocketEndpoint::on_websocket(std::vector<WsScript> scripts) {
    const std::lock_guard lock(mutex_);
    scripts_ = std::move(scripts);
    chooser_ = nullptr;
}

void WebSocketEndpoint::on_websocket(WsScriptChooser chooser) {
    const std::lock_guard lock(mutex_);
    chooser_ = std::move(chooser);
    scripts_.clear();
}

std::vector<RecordedWebSocket> WebSocketEndpoint::connections() const {
    const std::lock_guard lock(mutex_);
    return websockets_;
}

bool WebSocketEndpoint::wait_for(const std::function<bool(const std::vector<RecordedWebSocket>&)>& condition,
                                 std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return condition(websockets_); });
}

bool WebSocketEndpoint::push(std::size_t index, WsAction action) {
    {
        const std::lock_guard lock(mutex_);
        if (index >= accepting_.size() || !accepting_[index]) {
            return false;
        }
    }
    asio::post(server_, [this, index, action = std::move(action)]() mutable {
        const auto found = sessions_.find(index);
        if (found == sessions_.end()) {
            return;
        }
        if (const auto session = found->second.lock()) {
            session->pushed.push_back(std::move(action));
            session->wake.cancel();
        }
    });
    return true;
}

std::optional<WebSocketEndpoint::Upgrade> WebSocketEndpoint::take(std::string target) {
    const std::lock_guard lock(mutex_);
    if (scripts_.empty() && !chooser_) {
        return std::nullopt;
    }
    const std::size_t index = websockets_.size();
    WsScript script = chooser_ ? chooser_(index, target) : scripts_[std::min(index, scripts_.size() - 1)];
    websockets_.push_back({.target = std::move(target), .requested_at = Clock::now()});
    accepting_.push_back(false);
    changed_.notify_all();
    return Upgrade{.index = index, .script = std::move(script)};
}

async::Awaitable<void> WebSocketEndpoint::serve(std::shared_ptr<Connection> c,
                                                http::request<http::string_body> request, Upgrade upgrade) {
    const std::size_t index = upgrade.index;
    WsScript& script = upgrade.script;
    if (script.refuse_status) {
        http::response<http::string_body> res;
        res.version(request.version());
        res.result(*script.refuse_status);
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(c->stream, res, asio::use_awaitable);
        co_await close_orderly(c);
        mark_ended(index);
        co_return;
    }
    if (script.never_upgrade) {
        co_await drain(c);
        mark_ended(index);
        co_return;
    }

    const auto session = std::make_shared<WsSession>(this, c, index, script);
    const bool upgraded = co_await session->accept(std::move(request));
    if (!upgraded) {
        mark_ended(index);
        co_return;
    }
    sessions_[index] = session;
    mark_open(index);

    // The completion holds the session until the reader has ended.
    asio::co_spawn(server_, session->read_frames(), [session](const std::exception_ptr& escaped) {
        session->reader_done = true;
        session->wake.cancel();
        report_escape(escaped);
    });
    co_await session->play_script(std::deque<WsAction>(std::make_move_iterator(script.actions.begin()),
                                                       std::make_move_iterator(script.actions.end())));
    refuse_pushes(index);
    session->player_done = true;
    session->read_stall.cancel();
    co_await session->wait_for_reader();
    sessions_.erase(index);
    mark_ended(index);
}

void WebSocketEndpoint::stop() {
    for (const auto& [index, weak] : sessions_) {
        if (const auto session = weak.lock()) {
            session->read_stall.cancel();
        }
    }
}

template <class Change>
void WebSocketEndpoint::change(std::size_t index, Change apply) {
    const std::lock_guard lock(mutex_);
    apply(websockets_.at(index));
    changed_.notify_all();
}

void WebSocketEndpoint::add_frame(std::size_t index, WsFrame frame) {
    frame.at = Clock::now();
    change(index, [&frame](RecordedWebSocket& ws) { ws.frames.push_back(std::move(frame)); });
}

void WebSocketEndpoint::mark_open(std::size_t index) {
    const std::lock_guard lock(mutex_);
    websockets_.at(index).upgraded = true;
    accepting_.at(index) = true;
    changed_.notify_all();
}

void WebSocketEndpoint::refuse_pushes(std::size_t index) {
    const std::lock_guard lock(mutex_);
    accepting_.at(index) = false;
}

void WebSocketEndpoint::mark_ended(std::size_t index) {
    change(index, [](RecordedWebSocket& ws) {
        ws.ended = true;
        ws.ended_at = Clock::now();
    });
}

} // namespace detail
} // namespace halvaro::testing

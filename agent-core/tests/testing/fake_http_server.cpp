#include <halvaro/testing/fake_http_server.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace halvaro::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (boost::beast::iequals(field, name)) {
            return value;
        }
    }
    return std::nullopt;
}

void ChunkGate::release(std::size_t pieces) {
    std::function<void()> wake;
    {
        const std::lock_guard lock(mutex_);
        released_ += pieces;
        if (waiting_for_ && *waiting_for_ < released_) {
            wake = std::move(wake_);
            wake_ = nullptr;
            waiting_for_.reset();
        }
    }
    if (wake) {
        wake();
    }
}

std::size_t ChunkGate::released() const {
    const std::lock_guard lock(mutex_);
    return released_;
}

bool ChunkGate::ready_or_notify(std::size_t index, std::function<void()> wake) {
    const std::lock_guard lock(mutex_);
    if (index < released_) {
        return true;
    }
    waiting_for_ = index;
    wake_ = std::move(wake);
    return false;
}

void ChunkGate::forget() {
    const std::lock_guard lock(mutex_);
    waiting_for_.reset();
    wake_ = nullptr;
}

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

std::vector<WsFrame> RecordedWebSocket::frames_of(WsFrame::Kind kind) const {
    std::vector<WsFrame> found;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(found),
                 [kind](const WsFrame& frame) { return frame.kind == kind; });
    return found;
}

Reply Reply::text(unsigned status, std::string body) {
    return {.status = status, .headers = {{"Content-Type", "text/plain"}}, .body = std::move(body)};
}

Reply Reply::json(unsigned status, std::string body) {
    return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

Reply Reply::redirect(unsigned status, std::string location) {
    return {.status = status, .headers = {{"Location", std::move(location)}}};
}

namespace {

constexpr std::uint64_t request_body_limit = 64ULL * 1024 * 1024;

// How a connection goes on after a reply.
enum class After {
    next_request,
    close,      // orderly: TLS close_notify, or a TCP half-close, once everything is written
    close_hard, // drop the connection as it is
};

struct Connection {
    Connection(tcp::socket accepted, asio::ssl::context* tls, std::uint64_t number)
        : socket(std::move(accepted))
        , timer(socket.get_executor())
        , id(number) {
        if (tls != nullptr) {
            tls_stream.emplace(socket, *tls);
        }
    }

    tcp::socket socket;
    std::optional<asio::ssl::stream<tcp::socket&>> tls_stream;
    asio::steady_timer timer; // the scripted delays
    std::uint64_t id;
};

template <bool Tls>
auto& stream_of(Connection& c) {
    if constexpr (Tls) {
        return *c.tls_stream;
    } else {
        return c.socket;
    }
}

// What the player of a WebSocket connection waits on, whatever its stream type.
struct WsSessionBase {
    explicit WsSessionBase(const asio::any_io_executor& executor, std::size_t index_in)
        : wake(executor)
        , read_stall(executor)
        , index(index_in) {}
    asio::steady_timer wake;       // cancelled when an action is pushed or the reader ends
    asio::steady_timer read_stall; // the reader's wait while its reads are stalled; cancelled on stop
    Clock::time_point reads_resume_at{};
    std::deque<WsAction> pushed;
    bool reader_done = false;
    bool close_recorded = false; // the client's close went through the control callback
    bool reads_given_up = false; // the player reads the socket itself now: the reader must not read again
    std::size_t index;
    std::function<void(std::size_t, const WsFrame&)> on_message;
    bool record_messages = true;
};

template <bool Tls>
struct WsSession : WsSessionBase {
    using Next = std::conditional_t<Tls, asio::ssl::stream<tcp::socket&>&, tcp::socket&>;
    explicit WsSession(std::shared_ptr<Connection> connection, std::size_t index_in)
        : WsSessionBase(connection->socket.get_executor(), index_in)
        , c(std::move(connection))
        , ws(stream_of<Tls>(*c)) {}
    std::shared_ptr<Connection> c;
    websocket::stream<Next> ws;
};

template <class Body>
void start_head(http::response<Body>& res, const Reply& reply, unsigned version, bool keep_alive) {
    res.version(version);
    res.result(reply.status);
    res.keep_alive(keep_alive);
    for (const auto& [name, value] : reply.headers) {
        res.insert(name, value);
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

} // namespace

struct FakeHttpServer::Impl {
    explicit Impl(const CertifiedKey* tls_identity)
        : acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        if (tls_identity != nullptr) {
            tls.emplace(asio::ssl::context::tls_server);
            tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
            tls->use_certificate_chain(asio::buffer(tls_identity->certificate_pem));
            tls->use_private_key(asio::buffer(tls_identity->private_key_pem), asio::ssl::context::pem);
        }
        port = acceptor.local_endpoint().port();
    }

    void start() {
        asio::co_spawn(io, accept_loop(), report_escape);
        thread = std::thread([this] { io.run(); });
    }

    // Thread: the caller's; returns once every connection has ended.
    void stop_and_join() {
        asio::post(io, [this] { stop(); });
        thread.join();
    }

    // Thread: server. Everything the coroutines wait on is closed or cancelled here, and they check
    // `stopping` before each new wait, so `io.run()` runs out of work.
    void stop() {
        stopping = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (const auto& [id, weak] : connections) {
            if (const auto c = weak.lock()) {
                c->timer.cancel();
                c->socket.close(ignored);
            }
        }
        for (const auto& [index, weak] : ws_sessions) {
            if (const auto session = weak.lock()) {
                session->read_stall.cancel();
            }
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (stopping) {
                co_return;
            }
            if (ec) {
                ADD_FAILURE() << "fake HTTP server stopped accepting: " << ec.message();
                co_return;
            }
            // Each scripted write goes out at once, as the test wrote it, not held back for a coalescing
            // peer's acknowledgement.
            boost::system::error_code no_delay_ignored;
            socket.set_option(tcp::no_delay(true), no_delay_ignored);
            const auto c =
                std::make_shared<Connection>(std::move(socket), tls ? &*tls : nullptr, next_connection++);
            connections.emplace(c->id, c);
            const std::uint64_t id = c->id;
            asio::co_spawn(io, session(c), [this, id](const std::exception_ptr& escaped) {
                connections.erase(id);
                {
                    const std::lock_guard lock(mutex);
                    ++closed;
                }
                connection_closed.notify_all();
                report_escape(escaped);
            });
        }
    }

    asio::awaitable<void> session(std::shared_ptr<Connection> c) {
        try {
            if (c->tls_stream) {
                co_await c->tls_stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
                co_await serve<true>(c);
            } else {
                co_await serve<false>(c);
            }
        } catch (const boost::system::system_error&) {
            // The client left, sent no valid request, or the server stops: the connection just ends.
        }
        boost::system::error_code ignored;
        c->socket.close(ignored);
    }

    template <bool Tls>
    asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
        auto& stream = stream_of<Tls>(*c);
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(request_body_limit);
            co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
            http::request<http::string_body> request = parser.release();
            if (websocket::is_upgrade(request)) {
                if (auto script = begin_websocket(std::string(request.target()))) {
                    co_await websocket_session<Tls>(c, std::move(request), script->first,
                                                    std::move(script->second));
                    co_return;
                }
            }

            RecordedRequest recorded{.method = std::string(request.method_string()),
                                     .target = std::string(request.target()),
                                     .headers = {},
                                     .body = request.body(),
                                     .connection = c->id};
            for (const auto& field : request) {
                recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            const Handler handler = record(recorded);
            Reply reply = handler ? handler(recorded) : Reply{.status = 404};

            const After after =
                co_await answer<Tls>(c, std::move(reply), request.version(), request.keep_alive());
            if (after == After::next_request) {
                continue;
            }
            if (after == After::close) {
                co_await close_orderly<Tls>(c);
            }
            co_return;
        }
    }

    // Stores the request, wakes the waiters and finds its route.
    Handler record(const RecordedRequest& request) {
        const std::lock_guard lock(mutex);
        requests.push_back(request);
        request_recorded.notify_all();
        const auto route = routes.find({request.method, request.target});
        return route == routes.end() ? Handler() : route->second;
    }

    template <bool Tls>
    asio::awaitable<After> answer(std::shared_ptr<Connection> c, Reply reply, unsigned version,
                                  bool keep_alive) {
        auto& stream = stream_of<Tls>(*c);
        const bool on_time = co_await pause(c, reply.head_delay);
        if (!on_time) {
            co_return After::close_hard;
        }
        if (reply.silent) {
            co_await drain<Tls>(c);
            co_return After::close_hard;
        }
        if (reply.raw) {
            co_await asio::async_write(stream, asio::buffer(*reply.raw), asio::use_awaitable);
            co_return After::close;
        }
        if (!reply.chunks.empty()) {
            http::response<http::empty_body> res;
            start_head(res, reply, version, keep_alive);
            res.chunked(true);
            http::response_serializer<http::empty_body> head(res);
            co_await http::async_write_header(stream, head, asio::use_awaitable);
            std::size_t index = 0;
            for (const std::string& piece : reply.chunks) {
                if (piece.empty()) {
                    continue; // an empty chunk would end the body
                }
                if (index > 0) {
                    const bool go_on = co_await pause(c, reply.chunk_delay);
                    if (!go_on) {
                        co_return After::close_hard;
                    }
                }
                if (reply.chunk_gate) {
                    const bool open = co_await pass_gate(c, reply.chunk_gate, index);
                    if (!open) {
                        co_return After::close_hard;
                    }
                }
                ++index;
                co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)),
                                           asio::use_awaitable);
            }
            co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
            co_return res.keep_alive() ? After::next_request : After::close;
        }
        if (reply.close_after_body_bytes || reply.stall_after_body_bytes) {
            // The whole body announced, only its first bytes sent; a cut wins over a stall.
            const bool stall = !reply.close_after_body_bytes;
            const std::size_t sent = stall ? *reply.stall_after_body_bytes : *reply.close_after_body_bytes;
            http::response<http::empty_body> res;
            start_head(res, reply, version, keep_alive);
            res.content_length(reply.body.size());
            http::response_serializer<http::empty_body> head(res);
            co_await http::async_write_header(stream, head, asio::use_awaitable);
            const std::size_t part = std::min(sent, reply.body.size());
            co_await asio::async_write(stream, asio::buffer(reply.body.data(), part), asio::use_awaitable);
            if (stall) {
                co_await drain<Tls>(c);
            }
            co_return After::close_hard;
        }
        http::response<http::string_body> res;
        start_head(res, reply, version, keep_alive);
        res.body() = std::move(reply.body);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::use_awaitable);
        co_return res.keep_alive() ? After::next_request : After::close;
    }

    // Records a new WebSocket connection and picks its script; nothing when the endpoint is off.
    std::optional<std::pair<std::size_t, WsScript>> begin_websocket(std::string target) {
        const std::lock_guard lock(mutex);
        if (ws_scripts.empty() && !ws_chooser) {
            return std::nullopt;
        }
        const std::size_t index = websockets.size();
        WsScript script =
            ws_chooser ? ws_chooser(index, target) : ws_scripts[std::min(index, ws_scripts.size() - 1)];
        websockets.push_back({.target = std::move(target), .requested_at = Clock::now()});
        ws_accepting.push_back(false);
        websocket_changed.notify_all();
        return std::pair{index, std::move(script)};
    }

    template <class Change>
    void change_websocket(std::size_t index, Change change) {
        const std::lock_guard lock(mutex);
        change(websockets.at(index));
        websocket_changed.notify_all();
    }

    void end_websocket(std::size_t index) {
        change_websocket(index, [](RecordedWebSocket& ws) {
            ws.ended = true;
            ws.ended_at = Clock::now();
        });
    }

    void add_frame(std::size_t index, WsFrame frame) {
        frame.at = Clock::now();
        change_websocket(index, [&frame](RecordedWebSocket& ws) { ws.frames.push_back(std::move(frame)); });
    }

    void set_accepting(std::size_t index, bool accepting) {
        const std::lock_guard lock(mutex);
        ws_accepting.at(index) = accepting;
    }

    template <bool Tls>
    asio::awaitable<void> websocket_session(std::shared_ptr<Connection> c,
                                            http::request<http::string_body> request, std::size_t index,
                                            WsScript script) {
        if (script.refuse_status) {
            http::response<http::string_body> res;
            res.version(request.version());
            res.result(*script.refuse_status);
            res.keep_alive(false);
            res.prepare_payload();
            co_await http::async_write(stream_of<Tls>(*c), res, asio::use_awaitable);
            co_await close_orderly<Tls>(c);
            end_websocket(index);
            co_return;
        }
        if (script.never_upgrade) {
            co_await drain<Tls>(c);
            end_websocket(index);
            co_return;
        }

        const auto session = std::make_shared<WsSession<Tls>>(c, index);
        session->on_message = std::move(script.on_message);
        session->record_messages = script.record_messages;
        // The callback lives in the session's stream, so a plain pointer to the session cannot dangle.
        session->ws.control_callback(
            [this, index, raw = session.get()](websocket::frame_type kind, beast::string_view payload) {
                WsFrame frame{.data = std::string(payload)};
                if (kind == websocket::frame_type::ping) {
                    frame.kind = WsFrame::Kind::ping;
                } else if (kind == websocket::frame_type::pong) {
                    frame.kind = WsFrame::Kind::pong;
                } else {
                    frame.kind = WsFrame::Kind::close;
                    raw->close_recorded = true;
                    const auto code = raw->ws.reason().code;
                    if (code != websocket::close_code::none) {
                        frame.code = code;
                    }
                }
                add_frame(index, std::move(frame));
            });
        auto [accept_ec] = co_await session->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (accept_ec) {
            end_websocket(index);
            co_return;
        }
        ws_sessions[index] = session;
        {
            // One step, so that whoever sees the connection upgraded can push to it.
            const std::lock_guard lock(mutex);
            websockets.at(index).upgraded = true;
            ws_accepting.at(index) = true;
            websocket_changed.notify_all();
        }

        asio::co_spawn(io, read_websocket<Tls>(session), [this, session](const std::exception_ptr& escaped) {
            session->reader_done = true;
            session->wake.cancel();
            report_escape(escaped);
        });
        std::deque<WsAction> actions(std::make_move_iterator(script.actions.begin()),
                                     std::make_move_iterator(script.actions.end()));
        for (;;) {
            if (stopping || session->reader_done) {
                break;
            }
            if (actions.empty() && session->pushed.empty()) {
                session->wake.expires_at(Clock::time_point::max());
                co_await session->wake.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            std::deque<WsAction>& from = actions.empty() ? session->pushed : actions;
            WsAction action = std::move(from.front());
            from.pop_front();
            const bool go_on = co_await play(session, std::move(action));
            if (!go_on) {
                break;
            }
        }
        set_accepting(index, false);
        while (!session->reader_done && !stopping) {
            session->wake.expires_at(Clock::time_point::max());
            co_await session->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        ws_sessions.erase(index);
        end_websocket(index);
    }

    // Records text and binary messages; control frames arrive through the control callback.
    template <bool Tls>
    asio::awaitable<void> read_websocket(std::shared_ptr<WsSession<Tls>> session) {
        beast::flat_buffer buffer;
        for (;;) {
            while (session->reads_resume_at > Clock::now() && !stopping && !session->reads_given_up) {
                session->read_stall.expires_at(session->reads_resume_at);
                co_await session->read_stall.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (stopping || session->reads_given_up) {
                co_return;
            }
            buffer.clear();
            auto [ec, size] = co_await session->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            static_cast<void>(size);
            if (ec) {
                co_return;
            }
            WsFrame frame{.kind = session->ws.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary,
                          .data = beast::buffers_to_string(buffer.data()),
                          .at = Clock::now()};
            if (session->on_message) {
                session->on_message(session->index, frame);
            }
            if (session->record_messages) {
                add_frame(session->index, std::move(frame));
            }
        }
    }

    // Plays one action; false when the connection is done (closed, reset, failed or stopping).
    template <bool Tls>
    asio::awaitable<bool> play(std::shared_ptr<WsSession<Tls>> session, WsAction action) {
        auto& ws = session->ws;
        switch (action.kind) {
        case WsAction::Kind::text:
        case WsAction::Kind::binary: {
            ws.text(action.kind == WsAction::Kind::text);
            auto [ec, size] =
                co_await ws.async_write(asio::buffer(action.data), asio::as_tuple(asio::use_awaitable));
            static_cast<void>(size);
            co_return !ec;
        }
        case WsAction::Kind::ping: {
            const websocket::ping_data payload(action.data);
            auto [ec] = co_await ws.async_ping(payload, asio::as_tuple(asio::use_awaitable));
            co_return !ec;
        }
        case WsAction::Kind::close: {
            const websocket::close_reason reason =
                action.code
                    ? websocket::close_reason(static_cast<websocket::close_code>(*action.code), action.data)
                    : websocket::close_reason();
            auto [ec] = co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
            if (!ec && !session->close_recorded) {
                // The closing handshake read the client's answer itself, past the control callback.
                const auto& answer = ws.reason();
                WsFrame frame{.kind = WsFrame::Kind::close,
                              .data = std::string(answer.reason.data(), answer.reason.size())};
                if (answer.code != websocket::close_code::none) {
                    frame.code = answer.code;
                }
                add_frame(session->index, std::move(frame));
            }
            co_return false;
        }
        case WsAction::Kind::close_and_hold: {
            // The reader ends and the WebSocket stream is given up, so that nothing answers the client's
            // close; the frame then goes out as raw bytes (a server's frames are unmasked). Two readers of
            // one socket would split the client's bytes between them, so the drain below starts only once
            // the reader has left. One cancel is not enough: when a step of Beast's read (the pong to a
            // ping, say) has just finished, its completion is already queued, the cancel finds no pending
            // operation, and the read then goes on with a fresh one. So it is cancelled until it leaves.
            session->reads_given_up = true;
            session->read_stall.cancel();
            boost::system::error_code ignored;
            while (!session->reader_done && !stopping) {
                session->c->socket.cancel(ignored);
                session->wake.expires_after(std::chrono::milliseconds(1));
                co_await session->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (stopping) {
                co_return false;
            }
            const std::uint16_t code = action.code.value_or(1000);
            const std::string reason = action.data.substr(0, 123);
            std::string frame{static_cast<char>(0x88), static_cast<char>(2 + reason.size()),
                              static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
            frame += reason;
            auto [ec, size] = co_await asio::async_write(stream_of<Tls>(*session->c), asio::buffer(frame),
                                                         asio::as_tuple(asio::use_awaitable));
            static_cast<void>(size);
            if (!ec) {
                co_await drain<Tls>(session->c);
            }
            co_return false;
        }
        case WsAction::Kind::reset: {
            boost::system::error_code ignored;
            session->c->socket.set_option(asio::socket_base::linger(true, 0), ignored);
            session->c->socket.close(ignored);
            co_return false;
        }
        case WsAction::Kind::pause: {
            const bool on_time = co_await pause(session->c, action.delay);
            co_return on_time;
        }
        case WsAction::Kind::stall_reads:
            session->reads_resume_at = Clock::now() + action.delay;
            co_return !stopping;
        }
        co_return false;
    }

    // A scripted delay: false when the server stops during it.
    asio::awaitable<bool> pause(std::shared_ptr<Connection> c, std::chrono::milliseconds delay) {
        if (stopping) {
            co_return false;
        }
        if (delay <= std::chrono::milliseconds::zero()) {
            co_return true;
        }
        c->timer.expires_after(delay);
        auto [ec] = co_await c->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return !ec && !stopping;
    }

    // Waits until `gate` lets piece `index` go: false when the server stops first.
    asio::awaitable<bool> pass_gate(std::shared_ptr<Connection> c, std::shared_ptr<ChunkGate> gate,
                                    std::size_t index) {
        for (;;) {
            if (stopping) {
                co_return false;
            }
            // The wake is posted, so it runs here only once this coroutine waits on the timer.
            const bool ready =
                gate->ready_or_notify(index, [this, c] { asio::post(io, [c] { c->timer.cancel(); }); });
            if (ready) {
                co_return true;
            }
            c->timer.expires_at(asio::steady_timer::time_point::max());
            auto [ec] = co_await c->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
            gate->forget();
        }
    }

    // Reads and drops whatever the client sends until it closes or the server stops.
    template <bool Tls>
    asio::awaitable<void> drain(std::shared_ptr<Connection> c) {
        auto& stream = stream_of<Tls>(*c);
        std::array<char, 4096> sink{};
        for (;;) {
            auto [ec, ignored] =
                co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (ec || stopping) {
                co_return;
            }
        }
    }

    template <bool Tls>
    asio::awaitable<void> close_orderly(std::shared_ptr<Connection> c) {
        if (stopping) {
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

    asio::io_context io;
    std::optional<asio::ssl::context> tls;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::thread thread;

    // Thread: server only.
    bool stopping = false;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
    std::uint64_t next_connection = 1;

    mutable std::mutex mutex;
    mutable std::condition_variable request_recorded;
    mutable std::condition_variable connection_closed;
    std::size_t closed = 0;                                        // guarded by `mutex`
    std::map<std::pair<std::string, std::string>, Handler> routes; // guarded by `mutex`
    std::vector<RecordedRequest> requests;                         // guarded by `mutex`
    mutable std::condition_variable websocket_changed;
    std::vector<WsScript> ws_scripts;          // guarded by `mutex`
    WsScriptChooser ws_chooser;                // guarded by `mutex`; set: used instead of `ws_scripts`
    std::vector<RecordedWebSocket> websockets; // guarded by `mutex`
    std::vector<bool> ws_accepting;            // guarded by `mutex`: pushes are taken
    // Thread: server only.
    std::map<std::size_t, std::weak_ptr<WsSessionBase>> ws_sessions;
};

FakeHttpServer::FakeHttpServer()
    : impl_(std::make_unique<Impl>(nullptr)) {
    impl_->start();
}

FakeHttpServer::FakeHttpServer(const CertifiedKey& tls_identity)
    : impl_(std::make_unique<Impl>(&tls_identity)) {
    impl_->start();
}

FakeHttpServer::~FakeHttpServer() {
    impl_->stop_and_join();
}

void FakeHttpServer::on(std::string method, std::string target, Reply reply) {
    on(std::move(method), std::move(target),
       [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::on(std::string method, std::string target, Handler handler) {
    const std::lock_guard lock(impl_->mutex);
    impl_->routes.insert_or_assign({std::move(method), std::move(target)}, std::move(handler));
}

void FakeHttpServer::on_websocket(std::vector<WsScript> scripts) {
    const std::lock_guard lock(impl_->mutex);
    impl_->ws_scripts = std::move(scripts);
    impl_->ws_chooser = nullptr;
}

void FakeHttpServer::on_websocket(WsScriptChooser chooser) {
    const std::lock_guard lock(impl_->mutex);
    impl_->ws_chooser = std::move(chooser);
    impl_->ws_scripts.clear();
}

std::string FakeHttpServer::ws_url() const {
    return (impl_->tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(impl_->port);
}

std::vector<RecordedWebSocket> FakeHttpServer::websocket_connections() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->websockets;
}

bool FakeHttpServer::wait_for_websocket(std::function<bool(const std::vector<RecordedWebSocket>&)> condition,
                                        std::chrono::milliseconds bound) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->websocket_changed.wait_for(lock, bound, [&] { return condition(impl_->websockets); });
}

bool FakeHttpServer::wait_for_websocket_connections(std::size_t count,
                                                    std::chrono::milliseconds bound) const {
    return wait_for_websocket([count](const auto& connections) { return connections.size() >= count; },
                              bound);
}

bool FakeHttpServer::push_websocket(std::size_t index, WsAction action) {
    {
        const std::lock_guard lock(impl_->mutex);
        if (index >= impl_->ws_accepting.size() || !impl_->ws_accepting[index]) {
            return false;
        }
    }
    asio::post(impl_->io, [impl = impl_.get(), index, action = std::move(action)]() mutable {
        const auto found = impl->ws_sessions.find(index);
        if (found == impl->ws_sessions.end()) {
            return;
        }
        if (const auto session = found->second.lock()) {
            session->pushed.push_back(std::move(action));
            session->wake.cancel();
        }
    });
    return true;
}

std::uint16_t FakeHttpServer::port() const noexcept {
    return impl_->port;
}

std::string FakeHttpServer::base_url() const {
    return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->request_recorded.wait_for(lock, bound, [&] { return impl_->requests.size() >= count; });
}

std::size_t FakeHttpServer::closed_connections() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

bool FakeHttpServer::wait_for_closed(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->connection_closed.wait_for(lock, bound, [&] { return impl_->closed >= count; });
}

} // namespace halvaro::testing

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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace halvaro::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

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
            const http::request<http::string_body> request = parser.release();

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
        if (reply.close_after_body_bytes) {
            http::response<http::empty_body> res;
            start_head(res, reply, version, keep_alive);
            res.content_length(reply.body.size());
            http::response_serializer<http::empty_body> head(res);
            co_await http::async_write_header(stream, head, asio::use_awaitable);
            const std::size_t part = std::min(*reply.close_after_body_bytes, reply.body.size());
            co_await asio::async_write(stream, asio::buffer(reply.body.data(), part), asio::use_awaitable);
            co_return After::close_hard;
        }
        if (reply.stall_after_body_bytes) {
            http::response<http::empty_body> res;
            start_head(res, reply, version, keep_alive);
            res.content_length(reply.body.size());
            http::response_serializer<http::empty_body> head(res);
            co_await http::async_write_header(stream, head, asio::use_awaitable);
            const std::size_t part = std::min(*reply.stall_after_body_bytes, reply.body.size());
            co_await asio::async_write(stream, asio::buffer(reply.body.data(), part), asio::use_awaitable);
            co_await drain<Tls>(c);
            co_return After::close_hard;
        }
        http::response<http::string_body> res;
        start_head(res, reply, version, keep_alive);
        res.body() = std::move(reply.body);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::use_awaitable);
        co_return res.keep_alive() ? After::next_request : After::close;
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

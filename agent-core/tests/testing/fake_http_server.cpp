#include "http_responder_internal.hpp"
#include "server_connection_internal.hpp"
#include "websocket_endpoint_internal.hpp"

#include <halvaro/async/executor.hpp>
#include <halvaro/testing/fake_http_server.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace halvaro::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using detail::After;
using detail::Connection;
using detail::tcp;

namespace {

constexpr std::uint64_t request_body_limit = 64ULL * 1024 * 1024;

} // namespace

// The acceptor: it accepts each connection, reads the requests it carries and hands each to the part it is
// for; the WebSocket endpoint keeps a connection whose upgrade it takes.
struct FakeHttpServer::Impl {
    explicit Impl(const CertifiedKey* tls_identity, std::uint16_t at_port = 0)
        : acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), at_port))
        , endpoint(io.get_executor()) {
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
        asio::co_spawn(io, accept_loop(), detail::report_escape);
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
        endpoint.stop();
    }

    async::Awaitable<void> accept_loop() {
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
            const auto c = std::make_shared<Connection>(std::move(socket), tls ? &*tls : nullptr,
                                                        next_connection++, &stopping);
            connections.emplace(c->id, c);
            const std::uint64_t id = c->id;
            asio::co_spawn(io, session(c), [this, id](const std::exception_ptr& escaped) {
                connections.erase(id);
                {
                    const std::lock_guard lock(mutex);
                    ++closed;
                }
                connection_closed.notify_all();
                detail::report_escape(escaped);
            });
        }
    }

    async::Awaitable<void> session(std::shared_ptr<Connection> c) {
        try {
            if (c->stream.tls() != nullptr) {
                co_await detail::accept_tls(c);
            }
            co_await serve(c);
        } catch (const boost::system::system_error&) {
            // The client left, sent no valid request, or the server stops: the connection just ends.
        }
        boost::system::error_code ignored;
        c->socket.close(ignored);
    }

    // Reads each request in full and hands it over: an upgrade the endpoint takes, with the connection for
    // good; anything else to the responder, which says how the connection goes on.
    async::Awaitable<void> serve(std::shared_ptr<Connection> c) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(request_body_limit);
            co_await http::async_read(c->stream, buffer, parser, asio::use_awaitable);
            http::request<http::string_body> request = parser.release();
            if (websocket::is_upgrade(request)) {
                if (auto upgrade = endpoint.take(std::string(request.target()))) {
                    co_await endpoint.serve(c, std::move(request), std::move(*upgrade));
                    co_return;
                }
            }
            const After after = co_await responder.answer(c, std::move(request));
            if (after == After::next_request) {
                continue;
            }
            if (after == After::close) {
                co_await detail::close_orderly(c);
            }
            co_return;
        }
    }

    asio::io_context io;
    std::optional<asio::ssl::context> tls;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::thread thread;

    detail::HttpResponder responder;
    detail::WebSocketEndpoint endpoint;

    // Thread: server only.
    bool stopping = false;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
    std::uint64_t next_connection = 1;

    mutable std::mutex mutex;
    mutable std::condition_variable connection_closed;
    std::size_t closed = 0; // guarded by `mutex`
};

FakeHttpServer::FakeHttpServer()
    : impl_(std::make_unique<Impl>(nullptr)) {
    impl_->start();
}

FakeHttpServer::FakeHttpServer(const CertifiedKey& tls_identity)
    : impl_(std::make_unique<Impl>(&tls_identity)) {
    impl_->start();
}

FakeHttpServer::FakeHttpServer(FixedPort at)
    : impl_(std::make_unique<Impl>(nullptr, at.port)) {
    impl_->start();
}

// A server thread that cannot be joined ends the test run at once, which is the right end for a test double.
// NOLINTNEXTLINE(bugprone-exception-escape)
FakeHttpServer::~FakeHttpServer() {
    impl_->stop_and_join();
}

std::uint16_t FakeHttpServer::port() const noexcept {
    return impl_->port;
}

std::string FakeHttpServer::base_url() const {
    return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::string FakeHttpServer::ws_url() const {
    return (impl_->tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(impl_->port);
}

std::size_t FakeHttpServer::closed_connections() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

bool FakeHttpServer::wait_for_closed(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->connection_closed.wait_for(lock, bound, [&] { return impl_->closed >= count; });
}

void FakeHttpServer::on(std::string method, std::string target, Reply reply) {
    on(std::move(method), std::move(target),
       [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::on(std::string method, std::string target, Handler handler) {
    impl_->responder.on(std::move(method), std::move(target), std::move(handler));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    return impl_->responder.requests();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
    return impl_->responder.wait_for_requests(count, bound);
}

void FakeHttpServer::on_websocket(std::vector<WsScript> scripts) {
    impl_->endpoint.on_websocket(std::move(scripts));
}

void FakeHttpServer::on_websocket(WsScriptChooser chooser) {
    impl_->endpoint.on_websocket(std::move(chooser));
}

std::vector<RecordedWebSocket> FakeHttpServer::websocket_connections() const {
    return impl_->endpoint.connections();
}

bool FakeHttpServer::wait_for_websocket(
    const std::function<bool(const std::vector<RecordedWebSocket>&)>& condition,
    std::chrono::milliseconds bound) const {
    return impl_->endpoint.wait_for(condition, bound);
}

bool FakeHttpServer::wait_for_websocket_connections(std::size_t count,
                                                    std::chrono::milliseconds bound) const {
    return wait_for_websocket([count](const auto& connections) { return connections.size() >= count; },
                              bound);
}

bool FakeHttpServer::push_websocket(std::size_t index, WsAction action) {
    return impl_->endpoint.push(index, std::move(action));
}

} // namespace halvaro::testing

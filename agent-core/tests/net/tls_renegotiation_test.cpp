#include <halvaro/async/executor.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/net/tls.hpp>
#include <halvaro/net/ws_transport.hpp>
#include <halvaro/testing/run_async.hpp>
#include <halvaro/testing/test_ca.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>

namespace halvaro::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// Where the server asks for a new handshake.
enum class Asks {
    after_handshake, // at once, before the request has come
    after_request,   // once the request head is read, before the reply
    mid_reply,       // after the reply's head and half of its body
};

// A TLS 1.2 server on loopback for one connection, which sends the client a HelloRequest at the point it
// `asks` and then waits for the new handshake to complete before it goes on, as a server that wants one does.
// It counts the handshakes that complete (the client's Finished messages it reads). Its thread ends by itself
// once the connection is done, failed, or at a deadline of its own.
class RenegotiatingServer {
public:
    RenegotiatingServer(const testing::CertifiedKey& identity, Asks asks)
        : tls_(asio::ssl::context::tls_server)
        , acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        tls_.use_certificate_chain(asio::buffer(identity.certificate_pem));
        tls_.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
        // TLS 1.3 has no renegotiation.
        SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(tls_.native_handle(), TLS1_2_VERSION);
        acceptor_.non_blocking(true);
        thread_ = std::thread([this, asks] { serve(asks); });
    }
    RenegotiatingServer(const RenegotiatingServer&) = delete;
    RenegotiatingServer& operator=(const RenegotiatingServer&) = delete;
    ~RenegotiatingServer() { finish(); }

    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Waits for the server to end; then the renegotiations that completed on its connection.
    [[nodiscard]] int renegotiations() {
        finish();
        return finished_read_ > 0 ? finished_read_ - 1 : 0;
    }

    // Waits for the server to end; then whether it sent the whole reply.
    [[nodiscard]] bool replied() {
        finish();
        return replied_;
    }

private:
    using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

    void finish() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Thread: the server's, to its end.
    void serve(Asks asks) {
        if (!wait_for(acceptor_.native_handle(), POLLIN)) {
            return;
        }
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) {
            return;
        }
        socket.non_blocking(true);
        fd_ = socket.native_handle();
        const SslPtr ssl(SSL_new(tls_.native_handle()), &SSL_free);
        ssl_ = ssl.get();
        SSL_set_fd(ssl_, fd_);
        SSL_set_msg_callback_arg(ssl_, this);
        SSL_set_msg_callback(
            ssl_, [](int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
                if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
                    *static_cast<const unsigned char*>(buf) == SSL3_MT_FINISHED) {
                    ++static_cast<RenegotiatingServer*>(arg)->finished_read_;
                }
            });
        if (!step([this] { return SSL_accept(ssl_); })) {
            return;
        }
        if (asks == Asks::after_handshake && !renegotiate()) {
            return;
        }
        while (request_.find("\r\n\r\n") == std::string::npos) {
            if (!read_some()) {
                return;
            }
        }
        if (asks == Asks::after_request && !renegotiate()) {
            return;
        }
        if (!write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n01234")) {
            return;
        }
        if (asks == Asks::mid_reply && !renegotiate()) {
            return;
        }
        replied_ = write("56789");
        SSL_shutdown(ssl_);
    }

    // Thread: the server's. Until the OpenSSL call `call` succeeds, waiting on the socket for what it wants:
    // false when it fails or the deadline passes.
    template <class Call>
    bool step(Call call) {
        for (;;) {
            const int done = call();
            if (done > 0) {
                return true;
            }
            if (!wait_for_wanted(done)) {
                return false;
            }
        }
    }

    // Thread: the server's. After a call that returned `result` short of success: waits for what it wants,
    // false when it failed instead or the deadline passes.
    bool wait_for_wanted(int result) {
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ) {
            return wait_for(fd_, POLLIN);
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            return wait_for(fd_, POLLOUT);
        }
        return false;
    }

    bool read_some() {
        std::array<char, 4096> buffer{};
        for (;;) {
            const int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
            if (n > 0) {
                request_.append(buffer.data(), static_cast<std::size_t>(n));
                return true;
            }
            if (!wait_for_wanted(n)) {
                return false;
            }
        }
    }

    bool write(const std::string& text) {
        return step([&] { return SSL_write(ssl_, text.data(), static_cast<int>(text.size())); });
    }

    // The HelloRequest, then reads until the new handshake has completed (what the client sends meanwhile is
    // kept as the request): false when the connection fails or the deadline passes first.
    bool renegotiate() {
        if (SSL_renegotiate(ssl_) != 1 || !step([this] { return SSL_do_handshake(ssl_); })) {
            return false;
        }
        std::array<char, 4096> buffer{};
        while (SSL_renegotiate_pending(ssl_) == 1) {
            const int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
            if (n > 0) {
                request_.append(buffer.data(), static_cast<std::size_t>(n));
            } else if (SSL_renegotiate_pending(ssl_) == 1 && !wait_for_wanted(n)) {
                return false;
            }
        }
        return true;
    }

    // Thread: the server's. False once the server's deadline has passed.
    [[nodiscard]] bool wait_for(int fd, short events) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left <= 0ms) {
            return false;
        }
        pollfd watched{.fd = fd, .events = events, .revents = 0};
        return poll(&watched, 1, static_cast<int>(left.count())) == 1;
    }

    asio::io_context io_;
    asio::ssl::context tls_;
    tcp::acceptor acceptor_;
    const Clock::time_point deadline_ = Clock::now() + 20s;
    // Thread: the server's until it has ended.
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::string request_;
    int finished_read_ = 0;
    bool replied_ = false;
    std::thread thread_;
};

class TlsRenegotiation : public ::testing::Test {
protected:
    void SetUp() override {
        auto trust = TlsTrust::from_pem(ca_.certificate_pem());
        ASSERT_TRUE(trust) << trust.error().chain();
        trust_ = *trust;
    }

    testing::TestCa ca_;
    std::shared_ptr<const TlsTrust> trust_;
};

// Regression: a server's requests for a new handshake were granted without limit (one renegotiated 185 times
// in 19 s on one connection). No peer of the node needs one, and TLS 1.3 has none: the client answers each
// with a refusal, and a server that insists ends the connection at once, which fails the request.
TEST_F(TlsRenegotiation, AServerThatAsksForANewHandshakeIsRefusedAndTheRequestFailsAtOnce) {
    struct Case {
        const char* name;
        Asks asks;
    };
    const Case cases[] = {
        {"after the handshake", Asks::after_handshake},
        {"in the middle of the reply", Asks::mid_reply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RenegotiatingServer server(ca_.issue_server_certificate(), c.asks);
        const HttpClient client({.timeout = 20s, .trust = trust_});
        const auto started = Clock::now();
        auto reply = testing::run_async(
            client.send({.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x"}), 30s);
        EXPECT_LT(Clock::now() - started, 5s) << "not at once but at a time limit";
        // Before the head the request fails; after it the body does.
        const auto* failure = !reply ? &reply.error() : !reply->body ? &reply->body.error() : nullptr;
        ASSERT_NE(failure, nullptr) << "the whole reply came";
        EXPECT_THAT(failure->chain(), HasSubstr("handshake failure"));
        EXPECT_EQ(server.renegotiations(), 0);
        EXPECT_FALSE(server.replied());
    }
}

// The WebSocket transport runs on the same connection type: its connect fails the same way.
TEST_F(TlsRenegotiation, AWebSocketServerThatAsksForANewHandshakeFailsTheConnectAtOnce) {
    RenegotiatingServer server(ca_.issue_server_certificate(), Asks::after_request);
    const std::string port = std::to_string(server.port());
    const UrlTarget target{.tls = true,
                           .host = "127.0.0.1",
                           .port = port,
                           .host_header = "127.0.0.1:" + port,
                           .path_and_query = "/ws"};
    const auto connect = [](UrlTarget to, std::shared_ptr<const TlsTrust> trust)
        -> async::Awaitable<support::Result<std::shared_ptr<WsConnection>>> {
        const async::Executor strand = asio::make_strand(co_await asio::this_coro::executor);
        auto opening = open_ws_connection(std::move(to), std::move(trust), {}, strand, Clock::now() + 20s);
        auto opened = co_await std::move(opening);
        co_return opened;
    };
    const auto started = Clock::now();
    auto opened = testing::run_async(connect(target, trust_), 30s);
    EXPECT_LT(Clock::now() - started, 5s) << "not at once but at a time limit";
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().chain(), HasSubstr("handshake failure"));
    EXPECT_EQ(server.renegotiations(), 0);
}

} // namespace
} // namespace halvaro::net

/*
 * Exercises FakeHttpServer over loopback with real clients and checks both what each client
 * received and what the server recorded. The HTTP tests use Client, which runs every operation on
 * its own io_context for at most client_bound. The WebSocket tests spawn bare Beast coroutines on
 * a local io_context instead. Each test scripts routes with on or on_websocket before any client
 * connects. Because the server answers on its own thread, a test waits with wait_for_requests,
 * wait_for_closed or wait_for_websocket before it reads the server's records.
 */
#include <halvaro/async/executor.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/socket_stream.hpp>
#include <halvaro/testing/test_ca.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvaro::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// client_bound caps each Client operation and each local io_context run; wait_bound caps each wait
// on the server's records. A hang then fails within seconds instead of stalling the suite.
constexpr auto client_bound = 5s;
constexpr auto wait_bound = 5000ms;

// Holds what receive yields. The read error is kept rather than thrown, so a test can inspect a
// message that ended early, as the partial_message case does.
struct Received {
    boost::system::error_code error;
    http::response<http::string_body> response; // as far as it was read
    // Only the chunk callbacks append here, so this stays empty for a body sent with
    // Content-Length.
    std::vector<std::string> pieces;            // the chunks, when the body was chunked
};

// A tiny client over its own io_context. Every operation gives up after `client_bound`, so a faulty server
// fails the test instead of hanging it.
class Client {
public:
    // Plain client: tls_ stays empty and stream_ wraps the socket alone. connect tests tls()
    // against null to skip the handshake.
    explicit Client(std::uint16_t port)
        : port_(port)
        , stream_(socket_) {}

    // TLS, trusting only `ca_pem` and checking that the server's certificate names `host`.
    Client(std::uint16_t port, const std::string& ca_pem, const std::string& host)
        : port_(port)
        , tls_(trusting(ca_pem))
        , stream_(socket_, *tls_) {
        // host_name_verification replaces the default verify callback and checks the leaf
        // certificate's names against `host`, which may be a DNS name or an IP address. A chain
        // that failed verify_peer is still rejected.
        stream_.tls()->set_verify_callback(asio::ssl::host_name_verification(host));
    }

    // TCP, then the TLS handshake when this is a TLS client; throws on failure.
    void connect(bool handshake = true) {
        // The coroutine takes self and the flag as parameters rather than captures. Parameters are
        // copied into the coroutine frame, while captures would live in the temporary lambda,
        // which is gone before the coroutine resumes.
        run([](Client* self, bool shake) -> async::Awaitable<void> {
            co_await self->socket_.async_connect({asio::ip::make_address_v4("127.0.0.1"), self->port_},
                                                 asio::use_awaitable);
            // With handshake false, a TLS client stops after TCP; the destruction test uses this
            // for a client that never starts TLS.
            if (self->stream_.tls() != nullptr && shake) {
                co_await self->stream_.tls()->async_handshake(asio::ssl::stream_base::client,
                                                              asio::use_awaitable);
            }
        }(this, handshake));
    }

    void send(const std::string& method, const std::string& target, const Headers& headers = {},
              const std::string& body = {}) {
        // Version 11 is HTTP/1.1, so the connection stays alive unless a Connection: close header
        // is given.
        http::request<http::string_body> request(http::string_to_verb(method), target, 11);
        // Host is set before the caller's headers, so it is recorded first. insert rather than set
        // keeps duplicates such as X-Twice and x-twice, in the order given.
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        for (const auto& [name, value] : headers) {
            request.insert(name, value);
        }
        // prepare_payload adds Content-Length after the other headers. An empty body gets no
        // length header at all.
        if (!body.empty()) {
            request.body() = body;
            request.prepare_payload();
        }
        // The request is moved into the coroutine frame, so it outlives the whole async_write.
        run([](Client* self, http::request<http::string_body> message) -> async::Awaitable<void> {
            co_await http::async_write(self->stream_, message, asio::use_awaitable);
        }(this, std::move(request)));
    }

    // `on_piece` runs as each chunk's header arrives.
    Received receive(std::function<void()> on_piece = {}) {
        // Parser callbacks split a chunked body into pieces as it arrives. A Content-Length body
        // goes only into the response body.
        return run([](Client* self, std::function<void()> piece_started) -> async::Awaitable<Received> {
            Received received;
            http::response_parser<http::string_body> parser;
            // A zero-size header is the last chunk, which ends the body, so it starts no piece.
            // piece_started runs before that chunk's data is appended, which lets the gate test
            // act between pieces.
            auto on_header = [&received, &piece_started](std::uint64_t size, std::string_view,
                                                         boost::system::error_code&) {
                if (size > 0) {
                    received.pieces.emplace_back();
                    if (piece_started) {
                        piece_started();
                    }
                }
            };
            // Beast may hand one chunk's data over in several calls, so the calls are concatenated
            // into the piece its header opened. Returning the full size consumes all of it.
            auto on_body = [&received](std::uint64_t, std::string_view data, boost::system::error_code&) {
                received.pieces.back() += data;
                return data.size();
            };
            parser.on_chunk_header(on_header);
            parser.on_chunk_body(on_body);
            // redirect_error turns a failed read into a value, so whatever was parsed can still be
            // returned.
            boost::system::error_code ec;
            co_await http::async_read(self->stream_, self->buffer_, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
            received.error = ec;
            // release hands over the message as far as it was parsed, even after an error, e.g.
            // the head and "0123" of the cut body.
            received.response = parser.release();
            co_return received;
        }(this, std::move(on_piece)));
    }

    // The plain connection's bytes until the server closes it.
    std::string read_to_end() {
        // Reads the raw socket, bypassing stream_ and buffer_, so it suits only a plain connection
        // whose bytes no earlier receive has buffered. Reading until an error, eof is the only
        // outcome that returns; any other error throws.
        return run([](Client* self) -> async::Awaitable<std::string> {
            std::string bytes;
            boost::system::error_code ec;
            co_await asio::async_read(self->socket_, asio::dynamic_buffer(bytes),
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec != asio::error::eof) {
                throw boost::system::system_error(ec, "reading to the end");
            }
            co_return bytes;
        }(this));
    }

    // How the connection ended, read beneath TLS; throws when it stays open past the bound.
    boost::system::error_code wait_for_close() {
        // Reading beneath TLS discards any close_notify bytes. The result is eof for an orderly
        // close or another error for a reset. A connection still open makes run throw the timeout.
        return run([](Client* self) -> async::Awaitable<boost::system::error_code> {
            std::string ignored;
            boost::system::error_code ec;
            co_await asio::async_read(self->socket_, asio::dynamic_buffer(ignored),
                                      asio::redirect_error(asio::use_awaitable, ec));
            co_return ec;
        }(this));
    }

private:
    // The context is complete before a stream takes it: OpenSSL copies its verify mode into each stream.
    static asio::ssl::context trusting(const std::string& ca_pem) {
        // The context trusts only the given CA, with no default paths. verify_peer makes the
        // handshake fail when the server's chain does not lead to it.
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.add_certificate_authority(asio::buffer(ca_pem));
        tls.set_verify_mode(asio::ssl::verify_peer);
        return tls;
    }

    // Spawns the operation and runs io_ until it finishes or client_bound passes. restart is
    // needed because a finished run leaves io_ stopped, and later operations would otherwise never
    // run.
    template <class T>
    T run(async::Awaitable<T> operation) {
        std::future<T> done = asio::co_spawn(io_, std::move(operation), asio::use_future);
        io_.restart();
        io_.run_for(client_bound);
        // An unfinished operation stays suspended on io_; the test fails here rather than waiting
        // any longer.
        if (done.wait_for(0s) != std::future_status::ready) {
            throw std::runtime_error("the test client timed out");
        }
        // get rethrows anything the coroutine threw, such as a failed handshake, which the TLS
        // test catches.
        return done.get();
    }

    // io_ is declared before socket_, which is built on it, so the socket is destroyed first.
    asio::io_context io_;
    std::uint16_t port_;
    // Declared before stream_, which is built from it, so it exists when stream_ is constructed.
    std::optional<asio::ssl::context> tls_;
    tcp::socket socket_{io_};
    SocketStream stream_; // over `socket_`, plain or TLS
    boost::beast::flat_buffer buffer_;
};

// A one-shot request on a fresh connection, so each call counts as a new connection on the server.
Received fetch(std::uint16_t port, const std::string& method, const std::string& target) {
    Client client(port);
    client.connect();
    client.send(method, target);
    return client.receive();
}

TEST(FakeHttpServer, RecordsARequestAndAnswersItAsScripted) {
    FakeHttpServer server;
    // The route target includes the query string and must match exactly.
    server.on("POST", "/api/v1/nodes/register?x=1", Reply::json(201, R"({"ok":true})"));
    EXPECT_THAT(server.base_url(), ::testing::StartsWith("http://127.0.0.1:"));
    EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));

    Client client(server.port());
    client.connect();
    client.send("POST", "/api/v1/nodes/register?x=1",
                {{"Authorization", "Bearer abc"},
                 {"Content-Type", "application/json"},
                 {"X-Twice", "1"},
                 {"x-twice", "2"}},
                R"({"name":"n"})");
    const Received received = client.receive();

    ASSERT_FALSE(received.error) << received.error.message();
    EXPECT_EQ(received.response.result_int(), 201U);
    EXPECT_EQ(received.response[http::field::content_type], "application/json");
    // {"ok":true} is 11 bytes.
    EXPECT_EQ(received.response[http::field::content_length], "11");
    EXPECT_EQ(received.response.body(), R"({"ok":true})");

    ASSERT_TRUE(server.wait_for_requests(1, wait_bound));
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const RecordedRequest& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/nodes/register?x=1");
    EXPECT_EQ(request.body, R"({"name":"n"})");
    // Header lookup ignores case.
    EXPECT_EQ(request.header("AUTHORIZATION"), "Bearer abc");
    // With duplicates, lookup gives the first: "1" from X-Twice, even though a header spelled
    // exactly x-twice carries "2".
    EXPECT_EQ(request.header("x-twice"), "1");
    EXPECT_EQ(request.header("X-Missing"), std::nullopt);
    // The first connection the server accepts is numbered 1.
    EXPECT_EQ(request.connection, 1U);
    // Headers are recorded in the order sent and with their spelling. Host comes first because
    // send sets it early, and Content-Length comes last from prepare_payload: {"name":"n"} is 12
    // bytes.
    const Headers expected{{"Host", "127.0.0.1:" + std::to_string(server.port())},
                           {"Authorization", "Bearer abc"},
                           {"Content-Type", "application/json"},
                           {"X-Twice", "1"},
                           {"x-twice", "2"},
                           {"Content-Length", "12"}};
    EXPECT_EQ(request.headers, expected);
}

TEST(FakeHttpServer, AnswersRequestsThatMatchNoRouteExactlyWith404AndAnEmptyBody) {
    FakeHttpServer server;
    server.on("GET", "/api/v1/health", Reply::text(200, "up"));
    const struct {
        const char* method;
        const char* target;
    } cases[] = {
        {"POST", "/api/v1/health"}, // other method
        {"GET", "/api/v1/health?"}, // the query is part of the target
        {"GET", "/api/v1/health/"}, // no prefix matching
        {"GET", "/API/v1/health"},  // targets compare with case
    };
    // Each row uses its own connection through fetch, so one 404 cannot affect the next row.
    for (const auto& row : cases) {
        const Received received = fetch(server.port(), row.method, row.target);
        ASSERT_FALSE(received.error) << row.method << ' ' << row.target;
        EXPECT_EQ(received.response.result_int(), 404U) << row.method << ' ' << row.target;
        EXPECT_EQ(received.response.body(), "") << row.method << ' ' << row.target;
    }
    // The exact route still answers after all the near misses.
    EXPECT_EQ(fetch(server.port(), "GET", "/api/v1/health").response.body(), "up");
}

TEST(FakeHttpServer, AHandlerRouteAnswersFromTheRecordedRequestAndCanBeReplaced) {
    FakeHttpServer server;
    // A handler builds its reply from the recorded request; X-Tag finds the x-tag header because
    // lookup ignores case.
    server.on("POST", "/echo", [](const RecordedRequest& request) {
        return Reply::text(200,
                           request.method + " " + request.body + " " + request.header("X-Tag").value_or("-"));
    });
    Client client(server.port());
    client.connect();
    client.send("POST", "/echo", {{"x-tag", "t1"}}, "hello");
    EXPECT_EQ(client.receive().response.body(), "POST hello t1");

    // Calling on again for the same method and target replaces the handler, with effect on the
    // connection already open. Fields not named keep their defaults.
    server.on("POST", "/echo", Reply{.status = 418});
    client.send("POST", "/echo", {}, "again");
    EXPECT_EQ(client.receive().response.result_int(), 418U);
}

TEST(FakeHttpServer, ServesSeveralRequestsOnAKeptAliveConnectionAndCountsConnections) {
    FakeHttpServer server;
    server.on("GET", "/a", Reply::text(200, "a"));
    server.on("GET", "/b", Reply::text(200, "b"));

    Client first(server.port());
    first.connect();
    first.send("GET", "/a");
    EXPECT_EQ(first.receive().response.body(), "a");
    first.send("GET", "/b");
    EXPECT_EQ(first.receive().response.body(), "b");
    EXPECT_EQ(fetch(server.port(), "GET", "/a").response.body(), "a");

    ASSERT_TRUE(server.wait_for_requests(3, wait_bound));
    const std::vector<RecordedRequest> requests = server.requests();
    // The two requests on `first` share a connection number; the fetch gets a new one.
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_NE(requests[1].connection, requests[2].connection);
}

TEST(FakeHttpServer, ClosesAfterTheReplyWhenTheClientAsksForIt) {
    FakeHttpServer server;
    server.on("GET", "/", Reply::text(200, "bye"));
    Client client(server.port());
    client.connect();
    client.send("GET", "/", {{"Connection", "close"}});
    const Received received = client.receive();
    EXPECT_EQ(received.response.body(), "bye");
    // The reply itself signals the close.
    EXPECT_FALSE(received.response.keep_alive());
    // eof on the raw socket shows the server closed after the reply.
    EXPECT_EQ(client.wait_for_close(), asio::error::eof);
}

TEST(FakeHttpServer, ASilentConnectionDoesNotHoldUpAnother) {
    FakeHttpServer server;
    server.on("GET", "/silent", Reply{.silent = true});
    server.on("GET", "/fast", Reply::text(200, "fast"));

    Client stalled(server.port());
    stalled.connect();
    stalled.send("GET", "/silent");
    // The silent request is recorded first, so the server is holding that connection while /fast
    // is served.
    ASSERT_TRUE(server.wait_for_requests(1, wait_bound));
    EXPECT_EQ(fetch(server.port(), "GET", "/fast").response.body(), "fast");
}

TEST(FakeHttpServer, SendsChunkedPiecesSeparatelyWithTheDelayBetweenThem) {
    FakeHttpServer server;
    constexpr auto delay = 20ms;
    server.on("GET", "/pull",
              Reply{.status = 200, .chunks = {"{\"a\":", "", "1", "}\n"}, .chunk_delay = delay});

    Client client(server.port());
    client.connect();
    const auto start = Clock::now();
    client.send("GET", "/pull");
    const Received received = client.receive();

    ASSERT_FALSE(received.error) << received.error.message();
    EXPECT_TRUE(received.response.chunked());
    EXPECT_EQ(received.pieces, (std::vector<std::string>{"{\"a\":", "1", "}\n"})); // the empty piece skipped
    // Three pieces with a delay between each pair take at least 2 × 20 = 40ms.
    EXPECT_GE(Clock::now() - start, 2 * delay);
}

TEST(FakeHttpServer, AGatedPieceIsWrittenOnlyOnceTheGateLetsItGo) {
    FakeHttpServer server;
    auto gate = std::make_shared<ChunkGate>();
    server.on("GET", "/pull", Reply{.status = 200, .chunks = {"a", "", "b", "c"}, .chunk_gate = gate});
    // One release before connecting lets "a" go out. Each arrival records the count and then
    // releases one more.
    gate->release();

    Client client(server.port());
    client.connect();
    client.send("GET", "/pull");
    std::vector<std::size_t> released_at_arrival;
    const Received received = client.receive([&] {
        released_at_arrival.push_back(gate->released());
        gate->release();
    });

    ASSERT_FALSE(received.error) << received.error.message();
    EXPECT_EQ(received.pieces, (std::vector<std::string>{"a", "b", "c"}));
    // Piece i arrived while exactly i + 1 pieces were let go: none went out ahead of its release.
    EXPECT_EQ(released_at_arrival, (std::vector<std::size_t>{1, 2, 3}));
}

TEST(FakeHttpServer, DelaysTheHeadAsScripted) {
    FakeHttpServer server;
    constexpr auto delay = 30ms;
    server.on("GET", "/late", Reply{.status = 204, .head_delay = delay});
    const auto start = Clock::now();
    EXPECT_EQ(fetch(server.port(), "GET", "/late").response.result_int(), 204U);
    // The 204 carries no body, so the elapsed time is the head delay.
    EXPECT_GE(Clock::now() - start, delay);
}

TEST(FakeHttpServer, RedirectCarriesOnlyStatusAndLocation) {
    FakeHttpServer server;
    server.on("GET", "/old", Reply::redirect(307, "/new"));
    const Received received = fetch(server.port(), "GET", "/old");
    EXPECT_EQ(received.response.result_int(), 307U);
    EXPECT_EQ(received.response[http::field::location], "/new");
    EXPECT_EQ(received.response.body(), "");
}

TEST(FakeHttpServer, ClosingMidBodyLeavesTheClientAPartialMessage) {
    FakeHttpServer server;
    server.on("GET", "/cut", Reply{.status = 200, .body = "0123456789", .close_after_body_bytes = 4});
    const Received received = fetch(server.port(), "GET", "/cut");
    // The head promised 10 body bytes and the connection closed after 4, so the parser reports a
    // partial message.
    EXPECT_EQ(received.error, http::error::partial_message);
    EXPECT_EQ(received.response[http::field::content_length], "10");
    EXPECT_EQ(received.response.body(), "0123");
}

TEST(FakeHttpServer, AStalledBodyHoldsTheConnectionUntilTheClientLeavesAndCountsTheClose) {
    FakeHttpServer server;
    server.on("GET", "/stall", Reply{.status = 200, .body = "0123456789", .stall_after_body_bytes = 4});
    // Held in an optional so the client can be destroyed mid-test, closing its socket.
    std::optional<Client> client(std::in_place, server.port());
    client->connect();
    client->send("GET", "/stall");
    ASSERT_TRUE(server.wait_for_requests(1, wait_bound));
    // The stalled server keeps the connection open, so no close is counted within 50ms.
    EXPECT_FALSE(server.wait_for_closed(1, 50ms));
    client.reset();
    EXPECT_TRUE(server.wait_for_closed(1, wait_bound));
    EXPECT_EQ(server.closed_connections(), 1U);
}

TEST(FakeHttpServer, WritesRawBytesVerbatimThenCloses) {
    FakeHttpServer server;
    // The length is given because the embedded null byte would end a C-string constructor early:
    // 17 + 22 + 2 + 2 bytes make 43.
    const std::string garbage("HTTP/1.1 200 OK\r\nContent-Length: nope\r\n\r\n\0\xff", 43);
    server.on("GET", "/raw", Reply{.raw = garbage});
    Client client(server.port());
    client.connect();
    client.send("GET", "/raw");
    // No receive ran before, so buffer_ holds nothing and the raw socket yields every byte.
    EXPECT_EQ(client.read_to_end(), garbage);
}

TEST(FakeHttpServer, TlsIsReachableOnlyWithTheIssuingCaAndAMatchingName) {
    const TestCa ca;
    // A second CA whose certificates the client never trusts.
    const TestCa other("Other Test CA");
    const struct {
        const char* comment;
        const TestCa& issuer;
        ServerNames names;
        const char* host; // the name the client checks
        bool reachable;
    } cases[] = {
        {"trusted CA, checked by DNS name", ca, {}, "localhost", true},
        {"trusted CA, checked by IP address", ca, {}, "127.0.0.1", true},
        {"issued by a CA the client does not trust", other, {}, "localhost", false},
        {"names that are not the host",
         ca,
         {.dns_names = {"wrong.invalid"}, .ip_addresses = {}},
         "localhost",
         false},
        {"an IP address that is not the host",
         ca,
         {.dns_names = {}, .ip_addresses = {"10.0.0.1"}},
         "127.0.0.1",
         false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.comment);
        // Empty ServerNames gives a certificate that the first two rows accept for both localhost
        // and 127.0.0.1.
        FakeHttpServer server(row.issuer.issue_server_certificate(row.names));
        server.on("GET", "/", Reply::text(200, "secure"));
        EXPECT_THAT(server.base_url(), ::testing::StartsWith("https://127.0.0.1:"));
        // The client always trusts `ca`, whichever CA issued the server's certificate.
        Client client(server.port(), ca.certificate_pem(), row.host);
        if (row.reachable) {
            client.connect();
            client.send("GET", "/");
            EXPECT_EQ(client.receive().response.body(), "secure");
        } else {
            try {
                client.connect();
                ADD_FAILURE() << "the handshake succeeded";
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code().category(), asio::error::get_ssl_category()) << e.what();
                // ERR_GET_REASON takes the reason part of the packed OpenSSL error. An untrusted
                // issuer and a name mismatch both end up as a verify failure.
                EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(e.code().value())),
                          SSL_R_CERTIFICATE_VERIFY_FAILED)
                    << e.what();
            }
            // A failed handshake records no request.
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

TEST(FakeHttpServer, DestructionEndsPromptlyWhateverTheConnectionsAreDoing) {
    const TestCa ca;
    const CertifiedKey identity = ca.issue_server_certificate();
    // How far the client goes before the server is destroyed: a request, a request answered and
    // then left idle, or only TCP under TLS.
    enum class Client_ { idle_after_a_reply, request, tcp_only };
    const struct {
        const char* comment;
        bool tls;
        Reply reply;
        Client_ client;
    } cases[] = {
        {"a silent route", false, Reply{.silent = true}, Client_::request},
        {"a silent route over TLS", true, Reply{.silent = true}, Client_::request},
        {"a head delay of an hour", false, Reply{.head_delay = 1h}, Client_::request},
        {"a chunk delay of an hour", false, Reply{.chunks = {"a", "b"}, .chunk_delay = 1h}, Client_::request},
        {"a gate that is never opened", false,
         Reply{.chunks = {"a", "b"}, .chunk_gate = std::make_shared<ChunkGate>()}, Client_::request},
        {"an endless body that the client does not read", false,
         Reply{.chunks = {std::string(65536, 'x')}, .endless_chunks = true}, Client_::request},
        {"a kept-alive client that sends nothing more", false, Reply::text(200, "ok"),
         Client_::idle_after_a_reply},
        {"a client that never starts the TLS handshake", true, Reply{}, Client_::tcp_only},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.comment);
        // Kept in an optional so reset destroys the server at a chosen moment and the destruction
        // can be timed.
        std::optional<FakeHttpServer> server;
        if (row.tls) {
            server.emplace(identity);
        } else {
            server.emplace();
        }
        server->on("GET", "/", row.reply);
        std::optional<Client> client;
        if (row.tls) {
            client.emplace(server->port(), ca.certificate_pem(), "localhost");
        } else {
            client.emplace(server->port());
        }
        client->connect(row.client != Client_::tcp_only);
        if (row.client != Client_::tcp_only) {
            client->send("GET", "/");
            // Waiting for the record ensures the server is inside the scripted reply when it is
            // destroyed.
            ASSERT_TRUE(server->wait_for_requests(1, wait_bound));
        }
        if (row.client == Client_::idle_after_a_reply) {
            ASSERT_EQ(client->receive().response.body(), "ok");
        }

        const auto start = Clock::now();
        server.reset();
        // Under a second, even with delays of an hour, a gate never opened, or writes blocked on
        // an endless body the client never reads.
        EXPECT_LT(Clock::now() - start, 1s);
        // A non-zero code is eof or a reset. A connection still open would instead make
        // wait_for_close throw.
        EXPECT_TRUE(client->wait_for_close()); // the connection ended with the server
    }
}

// A bare WebSocket client that plays against the endpoint; the whole exchange is bounded.
struct WsExchange {
    // hello holds the script's first text; ended is the error from the last read; the close code
    // and reason come from the server's close frame.
    std::string hello;
    boost::system::error_code ended;
    std::uint16_t close_code = 0;
    std::string close_reason;
};

// Blocking server calls run inside the coroutine and stall this io_context's thread, which runs
// nothing but this exchange. The server works on its own thread, so the calls can still complete.
async::Awaitable<WsExchange> exchange_with(FakeHttpServer* server) {
    namespace websocket = boost::beast::websocket;
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), server->port()},
                                  asio::use_awaitable);
    // plain and socket are declared before ws, which refers to them, so they outlive it.
    SocketStream plain(socket);
    websocket::stream<SocketStream&> ws(plain);
    // The target, including its query, is recorded verbatim.
    co_await ws.async_handshake("127.0.0.1", "/any/path?apiKey=k", asio::use_awaitable);
    WsExchange result;
    boost::beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    result.hello = boost::beast::buffers_to_string(buffer.data());
    co_await ws.async_write(asio::buffer(std::string("up")), asio::use_awaitable);
    // The ping is recorded as a frame of its own with data "p".
    co_await ws.async_ping(websocket::ping_data("p"), asio::use_awaitable);
    // Frames that cross the endpoint's close are discarded: let it read them first.
    EXPECT_TRUE(server->wait_for_websocket(
        [](const std::vector<RecordedWebSocket>& all) { return !all.empty() && all[0].frames.size() == 2; },
        wait_bound));
    // Connection index 0 is this exchange, the first upgrade the server saw.
    EXPECT_TRUE(server->push_websocket(0, WsAction::close(4001, "bye")));
    buffer.clear();
    // While reading, Beast answers the server's close; the read ends with
    // websocket::error::closed, and reason() then holds the code and reason received.
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, result.ended));
    result.close_code = ws.reason().code;
    result.close_reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
    co_return result;
}

TEST(FakeHttpServer, AWebSocketConnectionPlaysItsScriptRecordsFramesAndTakesPushes) {
    FakeHttpServer server;
    server.on("GET", "/plain", Reply::text(200, "still routed"));
    // Scripts are used in upgrade order: the first connection gets "hello" and the second is
    // refused with 401.
    server.on_websocket({WsScript{.actions = {WsAction::text("hello")}}, WsScript{.refuse_status = 401}});

    asio::io_context io;
    auto done = asio::co_spawn(io, exchange_with(&server), asio::use_future);
    io.run_for(client_bound);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    const WsExchange result = done.get();
    EXPECT_EQ(result.hello, "hello");
    EXPECT_EQ(result.ended, boost::beast::websocket::error::closed);
    EXPECT_EQ(result.close_code, 4001);
    EXPECT_EQ(result.close_reason, "bye");

    ASSERT_TRUE(server.wait_for_websocket(
        [](const std::vector<RecordedWebSocket>& all) { return all.size() == 1 && all[0].ended; },
        wait_bound));
    const auto recorded = server.websocket_connections().at(0);
    EXPECT_EQ(recorded.target, "/any/path?apiKey=k");
    EXPECT_TRUE(recorded.upgraded);
    // Three frames: the text, the ping, and the client's answer to the close.
    ASSERT_EQ(recorded.frames.size(), 3u);
    EXPECT_EQ(recorded.frames[0].kind, WsFrame::Kind::text);
    EXPECT_EQ(recorded.frames[0].data, "up");
    EXPECT_EQ(recorded.frames[1].kind, WsFrame::Kind::ping);
    EXPECT_EQ(recorded.frames[1].data, "p");
    EXPECT_EQ(recorded.frames[2].kind, WsFrame::Kind::close); // the client's answer to the close
    EXPECT_EQ(recorded.frames[2].code, 4001);
    // Pushing fails once the connection has ended, and for an index no connection has.
    EXPECT_FALSE(server.push_websocket(0, WsAction::text("too late")));
    EXPECT_FALSE(server.push_websocket(7, WsAction::text("no such connection")));

    // The second upgrade is refused; plain requests still reach the routes and upgrades stay out of them.
    Client refused(server.port());
    refused.connect();
    // A hand-made upgrade request, so Client reads the refusal as a plain HTTP response.
    refused.send("GET", "/api/v1/ws/node",
                 {{"Connection", "Upgrade"},
                  {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(refused.receive().response.result_int(), 401u);
    EXPECT_EQ(fetch(server.port(), "GET", "/plain").response.body(), "still routed");
    // Only /plain is recorded as a request, so upgrade attempts never enter the request log.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/plain");
}

// Sends each of `texts` and reads one answer per message.
async::Awaitable<std::vector<std::string>> answers_from(FakeHttpServer* server,
                                                        std::vector<std::string> texts) {
    namespace websocket = boost::beast::websocket;
    // Each write waits for its answer before the next, so the listener sees one message at a time.
    // The final normal close lets the server record the connection as ended.
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), server->port()},
                                  asio::use_awaitable);
    SocketStream plain(socket);
    websocket::stream<SocketStream&> ws(plain);
    co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    std::vector<std::string> answers;
    for (const auto& text : texts) {
        co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);
        answers.push_back(boost::beast::buffers_to_string(buffer.data()));
    }
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    co_return answers;
}

TEST(FakeHttpServer, AMessageListenerAnswersEachMessageAndCanKeepItOutOfTheRecord) {
    for (const bool record : {true, false}) {
        FakeHttpServer server;
        // Both iterations rely on it being read only after the exchange is over.
        std::vector<std::size_t> seen_on; // server thread only until the exchange has ended
        server.on_websocket(
            {WsScript{.on_message =
                          [&server, &seen_on](std::size_t index, const WsFrame& frame) {
                              seen_on.push_back(index);
                              // The listener pushes its answer to the connection it was called
                              // for, from the server's side.
                              EXPECT_TRUE(server.push_websocket(index, WsAction::text("re: " + frame.data)));
                          },
                      .record_messages = record}});

        asio::io_context io;
        auto done = asio::co_spawn(io, answers_from(&server, {"one", "two"}), asio::use_future);
        io.run_for(client_bound);
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << record;
        EXPECT_EQ(done.get(), (std::vector<std::string>{"re: one", "re: two"})) << record;

        ASSERT_TRUE(server.wait_for_websocket(
            [](const std::vector<RecordedWebSocket>& all) { return all.size() == 1 && all[0].ended; },
            wait_bound));
        // Both messages came on the one connection, index 0.
        EXPECT_EQ(seen_on, (std::vector<std::size_t>{0, 0})) << record;
        const auto texts = server.websocket_connections().at(0).frames_of(WsFrame::Kind::text);
        // With record_messages false, the listener still answered, but no text frame was kept.
        EXPECT_EQ(texts.size(), record ? 2u : 0u);
    }
}

} // namespace
// The client's side of a connection whose reads stall and whose close is left half done.
struct HeldExchange {
    std::string hello;
    // The count from a single raw read, taken as the whole close frame.
    std::size_t close_bytes = 0;
    // The frame's first byte: the FIN bit plus the close opcode, 0x88.
    unsigned char opcode = 0;
    // Read big-endian from bytes 2 and 3. Server frames are unmasked, and a 6-byte payload fits
    // the 7-bit length, so the payload starts at byte 2.
    std::uint16_t close_code = 0;
    // True when the server has not ended the connection 300ms after sending its close.
    bool open_after_close = false;
};

// This upgrade is the chooser's index 1, because the refused /refused attempt took index 0. That
// is why the hello is "n1" and the pushes target index 1.
async::Awaitable<HeldExchange> held_exchange(FakeHttpServer* server) {
    namespace websocket = boost::beast::websocket;
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), server->port()},
                                  asio::use_awaitable);
    SocketStream plain(socket);
    websocket::stream<SocketStream&> ws(plain);
    co_await ws.async_handshake("127.0.0.1", "/held", asio::use_awaitable);
    HeldExchange result;
    boost::beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    result.hello = boost::beast::buffers_to_string(buffer.data());
    co_await ws.async_write(asio::buffer(std::string("a")), asio::use_awaitable);
    co_await ws.async_write(asio::buffer(std::string("b")), asio::use_awaitable);
    // The script's opening stall has run out by the time both "a" and "b" are recorded.
    EXPECT_TRUE(server->wait_for_websocket(
        [](const std::vector<RecordedWebSocket>& all) {
            return all.size() == 2 && all[1].frames.size() == 2;
        },
        wait_bound));
    // A held close goes out at once even while the reader waits out a stall: the read under way takes "c"
    // and the reader then waits an hour before its next read.
    EXPECT_TRUE(server->push_websocket(1, WsAction::stall_reads(1h)));
    // "c" is taken by the read already waiting. The hour-long stall only delays the reads after
    // it.
    co_await ws.async_write(asio::buffer(std::string("c")), asio::use_awaitable);
    EXPECT_TRUE(server->wait_for_websocket(
        [](const std::vector<RecordedWebSocket>& all) { return all[1].frames.size() == 3; }, wait_bound));
    EXPECT_TRUE(server->push_websocket(1, WsAction::close_and_hold(4002, "hold")));
    // The close frame's bytes, and then neither an answer nor the end of the connection.
    std::array<unsigned char, 64> bytes{};
    // The raw socket is read beneath the WebSocket stream, since ws.async_read would answer the
    // close and complete it.
    result.close_bytes = co_await socket.async_read_some(asio::buffer(bytes), asio::use_awaitable);
    result.opcode = bytes[0];
    result.close_code = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
    result.open_after_close = !server->wait_for_websocket(
        [](const std::vector<RecordedWebSocket>& all) { return all[1].ended; }, 300ms);
    // Closing the socket ends the connection, which the test then waits for the server to record.
    socket.close();
    co_return result;
}

TEST(FakeHttpServer, AChooserPicksEachScriptAndAStalledReadOrAHalfDoneCloseHoldsTheClient) {
    FakeHttpServer server;
    // index counts every upgrade attempt, refused ones included.
    server.on_websocket([](std::size_t index, const std::string& target) {
        if (target == "/refused") {
            return WsScript{.refuse_status = 503};
        }
        return WsScript{
            .actions = {WsAction::stall_reads(300ms), WsAction::text("n" + std::to_string(index))}};
    });
    Client refused(server.port());
    refused.connect();
    refused.send("GET", "/refused",
                 {{"Connection", "Upgrade"},
                  {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(refused.receive().response.result_int(), 503u);

    asio::io_context io;
    auto done = asio::co_spawn(io, held_exchange(&server), asio::use_future);
    io.run_for(client_bound);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    const HeldExchange result = done.get();
    EXPECT_EQ(result.hello, "n1");
    EXPECT_EQ(result.close_bytes, 8u); // a close frame: two bytes of head, the status and "hold"
    EXPECT_EQ(result.opcode, 0x88);
    EXPECT_EQ(result.close_code, 4002);
    EXPECT_TRUE(result.open_after_close);

    ASSERT_TRUE(server.wait_for_websocket(
        [](const std::vector<RecordedWebSocket>& all) { return all.size() == 2 && all[1].ended; },
        wait_bound));
    const auto recorded = server.websocket_connections().at(1);
    EXPECT_EQ(recorded.target, "/held");
    // The read that was waiting when the stall began took "a"; "b" waited for the stall's end.
    ASSERT_EQ(recorded.frames.size(), 3u);
    EXPECT_EQ(recorded.frames[1].data, "b");
    // "b" waited out the 300ms stall that opened the script.
    EXPECT_GE(recorded.frames[1].at - recorded.requested_at, 300ms);
    EXPECT_GE(recorded.ended_at, recorded.frames[1].at);
}

} // namespace halvaro::testing

#include <halvaro/async/executor.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/async/with_deadline.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/net/url.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_name_server.hpp>
#include <halvaro/testing/run_async.hpp>
#include <halvaro/testing/test_ca.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

namespace halvaro::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::Reply;
using testing::run_async;

support::Result<HttpResponse> send(const HttpClient& client, HttpRequest request) {
    return run_async(client.send(std::move(request)));
}

TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheReply) {
    FakeHttpServer server;
    server.on("POST", "/api/v1/x?k=1", Reply::json(201, R"({"a":1})"));
    HttpClient client;
    auto reply = send(client, {.method = "POST",
                               .url = server.base_url() + "/api/v1/x?k=1",
                               .headers = {{"Content-Type", "application/json"}, {"x-api-key", "key"}},
                               .body = R"({"b":2})"});
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->status, 201U);
    EXPECT_EQ(reply->body.value(), R"({"a":1})");
    EXPECT_EQ(*find_header(reply->headers, "content-type"), "application/json");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/x?k=1");
    EXPECT_EQ(requests[0].body, R"({"b":2})");
    EXPECT_EQ(requests[0].header("x-api-key"), "key");
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

TEST(HttpClient, RefusesHeaderValuesWithControlCharactersBeforeSending) {
    FakeHttpServer server;
    HttpClient client;
    for (const std::string& value :
         {std::string("a\r\nInjected: 1"), std::string("a\nb"), std::string("nul\0x", 5)}) {
        auto reply = send(client, {.url = server.base_url() + "/", .headers = {{"x-api-key", value}}});
        ASSERT_FALSE(reply) << value;
        EXPECT_THAT(reply.error().top(), HasSubstr("control character"));
    }
    auto bad_name = send(client, {.url = server.base_url() + "/", .headers = {{"Bad Name", "v"}}});
    EXPECT_FALSE(bad_name);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RefusesAddressesItCannotUse) {
    HttpClient client;
    for (const char* url :
         {"localhost:1/api", "/relative", "ftp://127.0.0.1/x", "http://", "http://u:p@127.0.0.1/"}) {
        auto reply = send(client, {.url = url});
        ASSERT_FALSE(reply) << url;
        EXPECT_THAT(reply.error().top(), HasSubstr("builder error")) << url;
        EXPECT_THAT(reply.error().chain(), ::testing::Not(HasSubstr("u:p"))) << url;
    }
}

// The rules themselves are the redirect rules' table; these cases show the client sending the next request
// they make, on the connection to the next origin, and failing with the refusal after the refused hop.
TEST(HttpClient, SendsEachRedirectHopAsTheRulesMakeIt) {
    FakeHttpServer other;
    other.on("GET", "/landed", Reply::text(200, "other"));
    FakeHttpServer server;
    server.on("POST", "/away", Reply::redirect(303, other.base_url() + "/landed"));
    server.on("POST", "/temporary", Reply::redirect(307, "landed"));
    server.on("POST", "/landed", Reply::text(200, "same-post"));
    HttpClient client;
    const Headers sent{{"Content-Type", "text/plain"}, {"Authorization", "Bearer t"}, {"x-api-key", "k"}};

    auto away =
        send(client, {.method = "POST", .url = server.base_url() + "/away", .headers = sent, .body = "x"});
    ASSERT_TRUE(away) << away.error().chain();
    EXPECT_EQ(away->body.value(), "other");
    const auto elsewhere = other.requests();
    ASSERT_EQ(elsewhere.size(), 1U);
    EXPECT_EQ(elsewhere[0].method, "GET");
    EXPECT_TRUE(elsewhere[0].body.empty());
    EXPECT_EQ(elsewhere[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(elsewhere[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(elsewhere[0].header("x-api-key"), std::nullopt);

    auto kept =
        send(client,
             {.method = "POST", .url = server.base_url() + "/temporary", .headers = sent, .body = "payload"});
    ASSERT_TRUE(kept) << kept.error().chain();
    EXPECT_EQ(kept->body.value(), "same-post");
    const auto here = server.requests();
    ASSERT_EQ(here.size(), 3U);
    EXPECT_EQ(here[2].target, "/landed");
    EXPECT_EQ(here[2].body, "payload");
    EXPECT_EQ(here[2].header("Authorization"), "Bearer t");
}

TEST(HttpClient, FailsWithTheRefusalOnceTheRefusedHopHasBeenAnswered) {
    FakeHttpServer server;
    server.on("GET", "/loop", Reply::redirect(302, "/loop"));
    server.on("GET", "/by-name",
              Reply::redirect(302, "http://localhost:" + std::to_string(server.port()) + "/landed"));
    server.on("GET", "/landed", Reply::text(200, "landed"));

    auto looping = send(HttpClient({.max_redirects = 3}), {.url = server.base_url() + "/loop"});
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().top(), "too many redirects");
    EXPECT_EQ(server.requests().size(), 4U) << "the first request and the three redirects it may follow";

    auto off_list =
        send(HttpClient({.redirect_hosts = {"127.0.0.1"}}), {.url = server.base_url() + "/by-name"});
    ASSERT_FALSE(off_list);
    EXPECT_EQ(off_list.error().top(), "redirect to host localhost refused");
    EXPECT_EQ(server.requests().size(), 5U) << "the refused hop was requested";
}

TEST(HttpClient, OneDeadlineCoversTheWholeExchange) {
    FakeHttpServer server;
    server.on("GET", "/silent", Reply{.silent = true});
    server.on("GET", "/slow-body", Reply{.status = 200, .chunks = {"a", "b", "c"}, .chunk_delay = 150ms});
    server.on("GET", "/hop", Reply::redirect(302, "/silent"));
    HttpClient client({.timeout = 200ms});

    for (const char* path : {"/silent", "/hop"}) {
        const auto started = std::chrono::steady_clock::now();
        auto reply = send(client, {.url = server.base_url() + path});
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(reply) << path;
        EXPECT_THAT(reply.error().chain(), HasSubstr("timed out")) << path;
        EXPECT_GE(took, 190ms) << path;
        EXPECT_LT(took, 2s) << path;
    }

    // The head arrived in time; the body did not.
    auto slow = send(client, {.url = server.base_url() + "/slow-body"});
    ASSERT_TRUE(slow) << slow.error().chain();
    EXPECT_EQ(slow->status, 200U);
    ASSERT_FALSE(slow->body);
    EXPECT_THAT(slow->body.error().top(), HasSubstr("timed out"));
}

TEST(HttpClient, AHostNameGoesToTheClientsLookupAndTheRequestToTheAddressItGives) {
    FakeHttpServer server;
    server.on("GET", "/named", Reply::text(200, "found"));
    testing::FakeNameServer names;
    names.fail("missing.test", "no such host");
    HttpClient client({.name_lookup = names.lookup()});
    const std::string port = std::to_string(server.port());

    auto reply = send(client, {.url = "http://backend.test:" + port + "/named"});
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->body.value(), "found");
    EXPECT_EQ(server.requests().at(0).header("Host"), "backend.test:" + port);

    auto missing = send(client, {.url = "http://missing.test:" + port + "/named"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "dns error: no such host");
    EXPECT_EQ(names.asked(), (std::vector<std::string>{"backend.test", "missing.test"}));
}

TEST(HttpClient, ReportsAnUnfinishedOrOversizedBodyInTheResponse) {
    FakeHttpServer server;
    server.on("GET", "/cut", Reply{.status = 200, .body = "0123456789", .close_after_body_bytes = 4});
    server.on("GET", "/big", Reply::text(200, std::string(100, 'x')));
    server.on("GET", "/refused", Reply::json(500, R"({"e":1})"));
    HttpClient client({.max_body_bytes = 64});

    auto cut = send(client, {.url = server.base_url() + "/cut"});
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->body);
    auto big = send(client, {.url = server.base_url() + "/big"});
    ASSERT_TRUE(big);
    ASSERT_FALSE(big->body);
    EXPECT_EQ(big->body.error().top(), "response body exceeds 64 bytes");
    auto refused = send(client, {.url = server.base_url() + "/refused"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500U);
    EXPECT_EQ(refused->body.value(), R"({"e":1})");
}

TEST(HttpClient, StreamsTheBodyPieceByPiece) {
    FakeHttpServer server;
    server.on("POST", "/pull",
              Reply{.status = 200, .chunks = {"{\"a\":1}\n{\"b\"", ":2}\n"}, .chunk_delay = 300ms});
    HttpClient client;
    auto pieces = run_async([&]() -> async::Awaitable<support::Result<std::vector<std::string>>> {
        // A named request: GCC 12 mishandles braced temporaries inside a co_await expression.
        HttpRequest request{.method = "POST", .url = server.base_url() + "/pull", .body = "{}"};
        auto stream = co_await client.open(std::move(request));
        if (!stream) {
            co_return std::unexpected(stream.error());
        }
        std::vector<std::string> seen;
        for (;;) {
            auto piece = co_await stream->read_some();
            if (!piece) {
                co_return std::unexpected(piece.error());
            }
            if (!*piece) {
                co_return seen;
            }
            seen.push_back(**piece);
        }
    }());
    ASSERT_TRUE(pieces) << pieces.error().chain();
    EXPECT_EQ(*pieces, (std::vector<std::string>{"{\"a\":1}\n{\"b\"", ":2}\n"}));
}

// The sizes of the pieces that `read_some` hands out for a GET of `url`, to the body's end.
async::Awaitable<support::Result<std::vector<std::size_t>>> piece_sizes(const HttpClient* client,
                                                                        std::string url) {
    HttpRequest request{.url = std::move(url)};
    auto stream = co_await client->open(std::move(request));
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    std::vector<std::size_t> sizes;
    for (;;) {
        auto piece = co_await stream->read_some();
        if (!piece) {
            co_return std::unexpected(piece.error());
        }
        if (!*piece) {
            co_return sizes;
        }
        sizes.push_back((*piece)->size());
    }
}

// Regression: Beast reads from the socket only as much as the read buffer's capacity holds, and that stayed
// at what the reply's head had needed: a body came in reads of about 512 bytes (130,000 for 64 MiB, which
// a debug build read at 20 MB/s and the sanitizer build at 6 MB/s).
TEST(HttpClient, ReadsABodyInLargePiecesNotInTheRoomTheHeadLeft) {
    FakeHttpServer server;
    constexpr std::size_t size = std::size_t{1} << 20;
    server.on("GET", "/big", Reply::json(200, std::string(size, 'x')));
    const HttpClient client;
    const auto sizes = run_async(piece_sizes(&client, server.base_url() + "/big"));
    ASSERT_TRUE(sizes) << sizes.error().chain();
    EXPECT_EQ(std::accumulate(sizes->begin(), sizes->end(), std::size_t{0}), size);
    // However the bytes happen to arrive, reads of 512 bytes make 2,048 pieces of this body.
    EXPECT_LT(sizes->size(), 512U);
    EXPECT_GT(*std::max_element(sizes->begin(), sizes->end()), 512U);
}

// A reply whose framing never ends (a peer that sends it as fast as loopback carries it), or whose framing
// comes just within the limit. Each row's reply is raw bytes, then `repeat` without end: far past the limit,
// and then the connection closes (so that a client without the limit fails too, with another error, instead
// of reading until the request's time limit).
struct FramingRow {
    const char* shape;
    std::string raw;
    std::string repeat;
    // Set: the body that reads; otherwise the framing limit's error, in the head's or the body's read.
    std::optional<std::string> body;
    bool fails_in_head = false;
};

TEST(HttpClient, EveryPartOfAReplysFramingIsReadWithinOneLimit) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // What each part of a framing within the limit takes, leaving room for the rest of its line.
    const std::string within(max_reply_framing_bytes - 1024, 'x');
    const std::vector<FramingRow> rows{
        // A chunk's size line whose extension never ends.
        {.shape = "chunk extension", .raw = chunked + "1;", .repeat = "x", .body = {}},
        // A trailer field that never ends, after the last chunk.
        {.shape = "trailer field", .raw = chunked + "1\r\na\r\n0\r\nX-Trailer: ", .repeat = "x", .body = {}},
        // A head field that never ends.
        {.shape = "head field",
         .raw = "HTTP/1.1 200 OK\r\nX-Pad: ",
         .repeat = "x",
         .body = {},
         .fails_in_head = true},
        // A head of short fields without end: the limit is on the head, not on each field.
        {.shape = "head of fields",
         .raw = "HTTP/1.1 200 OK\r\n",
         .repeat = "X-Pad: x\r\n",
         .body = {},
         .fails_in_head = true},
        // The edge: a head field, a chunk extension and a trailer field, each just within the limit, read.
        {.shape = "within the limit",
         .raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Pad: " + within + "\r\n\r\n1;" + within +
                "\r\na\r\n0\r\nX-Trailer: " + within + "\r\n\r\n",
         .repeat = "",
         .body = "a"},
    };
    const std::string limit_error =
        "reply framing exceeds " + std::to_string(max_reply_framing_bytes) + " bytes";
    FakeHttpServer server;
    // A time limit far beyond what reading up to the limit takes: the error says which one ended the read.
    const HttpClient client({.timeout = 60s});
    for (const FramingRow& row : rows) {
        SCOPED_TRACE(row.shape);
        server.on("GET", "/framing",
                  Reply{.raw = row.raw, .raw_repeat = row.repeat, .raw_repeat_bytes = std::size_t{16} << 20});
        auto reply = send(client, {.url = server.base_url() + "/framing"});
        if (row.fails_in_head) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().chain(), "error reading the reply head: " + limit_error);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error().chain();
        if (row.body) {
            ASSERT_TRUE(reply->body) << reply->body.error().chain();
            EXPECT_EQ(*reply->body, *row.body);
            continue;
        }
        ASSERT_FALSE(reply->body);
        EXPECT_EQ(reply->body.error().chain(), limit_error);
    }
}

// Idle connections live in the run time they were opened on: a reusing client's requests are played one
// after another on one io_context. Each step makes its coroutine from values, so nothing it awaits can
// dangle.
using Step = std::function<async::Awaitable<void>(const HttpClient*)>;

async::Awaitable<void> play_steps(const HttpClient* client, std::vector<Step> steps) {
    for (const Step& step : steps) {
        co_await step(client);
    }
}

void play(const HttpClient& client, std::vector<Step> steps) {
    run_async(play_steps(&client, std::move(steps)));
}

async::Awaitable<void> get_expecting(const HttpClient* client, std::string url, std::string body) {
    HttpRequest request{.url = url};
    auto reply = co_await client->send(std::move(request));
    EXPECT_TRUE(reply && reply->body && *reply->body == body)
        << url << ": "
        << (reply ? (reply->body ? *reply->body : reply->body.error().chain()) : reply.error().chain());
}

// A request whose reply body must arrive whole.
Step expect_body(const std::string& url, const std::string& body) {
    return [url, body](const HttpClient* client) { return get_expecting(client, url, body); };
}

async::Awaitable<void> get_failing(const HttpClient* client, std::string url) {
    HttpRequest request{.url = url};
    auto reply = co_await client->send(std::move(request));
    EXPECT_FALSE(reply && reply->body) << url << ": the exchange went through";
}

async::Awaitable<void> get_cancelled(const HttpClient* client, std::string url) {
    HttpRequest request{.url = url};
    auto sending = client->send(std::move(request));
    auto raced = co_await async::with_deadline(std::move(sending), 50ms);
    EXPECT_FALSE(raced) << url << ": the exchange was not cancelled";
}

async::Awaitable<void> get_head_only(const HttpClient* client, std::string url) {
    HttpRequest request{.url = url};
    auto stream = co_await client->open(std::move(request));
    EXPECT_TRUE(stream) << url;
}

async::Awaitable<void> get_two_at_once(const HttpClient* client, std::string url, std::string body) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto one = async::spawn(executor, get_expecting(client, url, body));
    auto two = async::spawn(executor, get_expecting(client, url, body));
    (void)co_await one.join();
    (void)co_await two.join();
}

// Waits on the run time's own timer: for the idle limit to pass, which is the behaviour under test.
async::Awaitable<void> pause_for(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

std::vector<std::uint64_t> connections_of(const FakeHttpServer& server) {
    std::vector<std::uint64_t> seen;
    for (const auto& request : server.requests()) {
        seen.push_back(request.connection);
    }
    return seen;
}

constexpr ConnectionReuse reuse_on{.max_idle = 4, .idle_limit = 10s};

TEST(HttpConnectionReuse, AConnectionCarriesTheNextRequestsAfterCompleteExchanges) {
    FakeHttpServer server;
    server.on("GET", "/plain", Reply::text(200, "plain"));
    server.on("GET", "/chunked", Reply{.status = 200, .chunks = {"chu", "nked"}});
    server.on("GET", "/empty", Reply{.status = 204});
    const std::string base = server.base_url();
    const std::vector<Step> steps{expect_body(base + "/plain", "plain"),
                                  expect_body(base + "/chunked", "chunked"), expect_body(base + "/empty", ""),
                                  expect_body(base + "/plain", "plain")};

    play(HttpClient({.reuse = reuse_on}), steps);
    EXPECT_EQ(connections_of(server), (std::vector<std::uint64_t>{1, 1, 1, 1}));

    // Without reuse every request has a connection of its own.
    play(HttpClient(), {steps[0], steps[1]});
    EXPECT_EQ(connections_of(server), (std::vector<std::uint64_t>{1, 1, 1, 1, 2, 3}));
}

TEST(HttpConnectionReuse, AnExchangeThatDidNotEndCompleteClosesItsConnection) {
    FakeHttpServer server;
    const std::string first = server.base_url() + "/first";
    struct Case {
        const char* comment;
        Reply reply;
        Step first;
        // Short only where the row waits it out: on a loaded machine a sanitizer build's exchange can take
        // longer than that.
        std::chrono::milliseconds timeout = 10s;
    };
    const Case cases[] = {
        {"the reply says Connection: close",
         Reply{.status = 200, .headers = {{"Connection", "close"}}, .body = "x", .ignore_own_close = true},
         expect_body(first, "x")},
        {"the body did not come within the time-out",
         Reply{.status = 200, .body = "0123456789", .stall_after_body_bytes = 2},
         [first](const HttpClient* client) { return get_failing(client, first); }, 300ms},
        {"the exchange was cancelled while the reply was awaited", Reply{.silent = true},
         [first](const HttpClient* client) { return get_cancelled(client, first); }},
        {"the caller dropped the reply before its body", Reply::text(200, std::string(100'000, 'b')),
         [first](const HttpClient* client) { return get_head_only(client, first); }},
    };
    server.on("GET", "/next", Reply::text(200, "next"));
    for (const auto& row : cases) {
        SCOPED_TRACE(row.comment);
        server.on("GET", "/first", row.reply);
        const auto before = server.requests().size();
        const auto closed = server.closed_connections();
        play(HttpClient({.timeout = row.timeout, .reuse = reuse_on}),
             {row.first, expect_body(server.base_url() + "/next", "next")});
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_NE(requests[before].connection, requests[before + 1].connection);
        EXPECT_TRUE(server.wait_for_closed(closed + 1, 2s)) << "the first connection was left open";
    }
}

TEST(HttpConnectionReuse, IdleConnectionsAreCappedAndNotReusedPastTheIdleLimit) {
    FakeHttpServer server;
    server.on("GET", "/a", Reply::text(200, "a"));
    server.on("GET", "/slow", Reply{.status = 200, .body = "slow", .head_delay = 100ms});
    const std::string base = server.base_url();

    play(HttpClient({.reuse = {.max_idle = 4, .idle_limit = 50ms}}),
         {expect_body(base + "/a", "a"), [](const HttpClient*) { return pause_for(100ms); },
          expect_body(base + "/a", "a")});
    EXPECT_EQ(connections_of(server), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(server.wait_for_closed(1, 2s)) << "the connection past the idle limit was left open";

    // Two requests at once open two connections; with room for one idle connection, one of them goes.
    const auto closed = server.closed_connections();
    play(HttpClient({.reuse = {.max_idle = 1, .idle_limit = 10s}}),
         {[base](const HttpClient* client) { return get_two_at_once(client, base + "/slow", "slow"); },
          expect_body(base + "/a", "a")});
    const auto seen = connections_of(server);
    ASSERT_EQ(seen.size(), 5U);
    EXPECT_NE(seen[2], seen[3]);
    EXPECT_TRUE(seen[4] == seen[2] || seen[4] == seen[3]) << "the kept connection was not reused";
    EXPECT_TRUE(server.wait_for_closed(closed + 1, 2s));
}

async::Awaitable<void> wait_until_closed(const FakeHttpServer* server, std::size_t count) {
    // The server runs its own thread; this one has nothing else to do meanwhile.
    EXPECT_TRUE(server->wait_for_closed(count, 2s));
    co_return;
}

TEST(HttpConnectionReuse, ARequestForAnIdleConnectionThePeerClosedGoesOutOnceOnAFreshOne) {
    FakeHttpServer server;
    // A complete keep-alive reply, after which the server drops the connection all the same.
    server.on("GET", "/then-close", Reply{.status = 200, .body = "ok", .close_after_body_bytes = 2});
    server.on("GET", "/next", Reply::text(200, "next"));
    const std::string base = server.base_url();

    play(HttpClient({.reuse = reuse_on}),
         {expect_body(base + "/then-close", "ok"),
          [&server](const HttpClient*) { return wait_until_closed(&server, 1); },
          expect_body(base + "/next", "next")});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U) << "the request was lost or sent twice";
    EXPECT_EQ(requests[1].target, "/next");
    EXPECT_EQ(requests[1].connection, 2U);
}

class HttpsClient : public ::testing::Test {
protected:
    testing::TestCa ca_;
    testing::TestCa stranger_{"Someone Else"};
};

TEST_F(HttpsClient, TrustsOnlyItsRootsAndChecksTheHostName) {
    auto trust = TlsTrust::from_pem(ca_.certificate_pem());
    ASSERT_TRUE(trust) << trust.error().chain();
    HttpClient client({.timeout = 5s, .trust = *trust});

    FakeHttpServer good(ca_.issue_server_certificate());
    good.on("GET", "/ok", Reply::text(200, "secure"));
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto reply = send(client, {.url = "https://" + host + ":" + std::to_string(good.port()) + "/ok"});
        ASSERT_TRUE(reply) << host << ": " << reply.error().chain();
        EXPECT_EQ(reply->body.value(), "secure");
    }

    FakeHttpServer untrusted(stranger_.issue_server_certificate());
    FakeHttpServer wrong_host(
        ca_.issue_server_certificate({.dns_names = {"wrong.invalid"}, .ip_addresses = {}}));
    for (const FakeHttpServer* server : {&untrusted, &wrong_host}) {
        auto reply = send(client, {.url = server->base_url() + "/ok"});
        ASSERT_FALSE(reply);
        EXPECT_THAT(reply.error().top(), HasSubstr("certificate verify failed"));
    }

    // The shipped public roots do not know the test CA.
    auto with_public_roots = send(HttpClient({.timeout = 5s}), {.url = good.base_url() + "/ok"});
    EXPECT_FALSE(with_public_roots);
}

TEST_F(HttpsClient, ReusesATlsConnectionForTheNextRequest) {
    auto trust = TlsTrust::from_pem(ca_.certificate_pem());
    ASSERT_TRUE(trust);
    FakeHttpServer secure(ca_.issue_server_certificate());
    secure.on("GET", "/ok", Reply::text(200, "secure"));
    play(
        HttpClient({.timeout = 5s, .trust = *trust, .reuse = reuse_on}),
        {expect_body(secure.base_url() + "/ok", "secure"), expect_body(secure.base_url() + "/ok", "secure")});
    EXPECT_EQ(connections_of(secure), (std::vector<std::uint64_t>{1, 1}));
}

TEST(Urls, RedactionDropsUserInfoQueryAndFragment) {
    EXPECT_EQ(redact_url("ws://127.0.0.1:6000/api/v1/ws/node?apiKey=secret"),
              "ws://127.0.0.1:6000/api/v1/ws/node");
    EXPECT_EQ(redact_url("https://user:pw@host/path#frag"), "https://host/path");
    EXPECT_EQ(redact_url("not a url?key=1"), "not a url");
    EXPECT_EQ(redact_url("http://host/a@b"), "http://host/a@b");
}

TEST(Urls, QueryValuesKeepOnlyUnreservedCharacters) {
    EXPECT_EQ(encode_query_value("abc-XYZ_0.9~"), "abc-XYZ_0.9~");
    EXPECT_EQ(encode_query_value("a&b=c#d e+f/"), "a%26b%3Dc%23d%20e%2Bf%2F");
    EXPECT_EQ(encode_query_value("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(encode_query_value(""), "");
}

} // namespace
} // namespace halvaro::net

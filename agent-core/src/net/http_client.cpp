#include "connection.hpp"
#include "http_target.hpp"
#include "idle_connections.hpp"

#include <halvaro/net/cancellation.hpp>
#include <halvaro/net/header_fields.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/net/redirect_rules.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdint>
#include <variant>

namespace halvaro::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::Connection;
using detail::HttpTarget;
using detail::IdleConnections;
using detail::use_tuple;
using support::Result;
using Clock = std::chrono::steady_clock;

namespace {

// The most that one read from the socket takes in: Beast's own upper bound for a read of a message.
constexpr std::size_t socket_read_bytes = 65536;
// The read buffer holds at most the framing limit, and a body goes through it in reads of a full size.
static_assert(max_reply_framing_bytes >= socket_read_bytes);

// What an exchange reports once its deadline has passed, whichever step it stopped.
constexpr std::string_view timed_out_text = "operation timed out";

std::string transport_text(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) {
        return std::string(timed_out_text);
    }
    // The read buffer full of a chunk line or trailer that has not ended, or a head past the parser's limit.
    if (ec == http::error::buffer_overflow || ec == http::error::header_limit) {
        return "reply framing exceeds " + std::to_string(max_reply_framing_bytes) + " bytes";
    }
    return ec.message();
}

} // namespace

struct HttpStream::State {
    Connection stream;
    // Beast reads into it only as far as its maximum leaves room, and fails the read with `buffer_overflow`
    // once framing that has not ended fills it: the parser puts no bound of its own on a chunk line or the
    // trailer.
    beast::flat_buffer buffer{max_reply_framing_bytes};
    http::response_parser<http::buffer_body> parser;
    Clock::time_point deadline;
    unsigned status = 0;
    Headers headers;
    std::array<char, 16384> chunk{};
    // Set when the connection may go back after this exchange: where to, for whom, under which limits.
    IdleConnections* idle = nullptr;
    std::shared_ptr<const HttpClient::Owner> owner;
    std::string origin;
    ConnectionReuse reuse;

    // The body has been read to its end: the connection goes back when both sides keep it open and
    // nothing beyond this reply has arrived on it.
    void release() {
        if (idle == nullptr || stream.empty()) {
            return;
        }
        if (parser.keep_alive() && buffer.size() == 0) {
            idle->give(owner, std::move(origin), std::move(stream), reuse.max_idle, reuse.idle_limit);
        }
        stream.reset();
        idle = nullptr;
    }

    // The connection, with the exchange's deadline on its next step.
    Connection& stream_until_deadline() {
        stream.lowest().expires_at(deadline);
        return stream;
    }
};

HttpStream::HttpStream(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

unsigned HttpStream::status() const noexcept {
    return state_->status;
}
const Headers& HttpStream::headers() const noexcept {
    return state_->headers;
}

async::Awaitable<Result<std::optional<std::string>>> HttpStream::read_some() {
    State& s = *state_;
    while (!s.parser.is_done()) {
        s.parser.get().body().data = s.chunk.data();
        s.parser.get().body().size = s.chunk.size();
        // read_some returns as soon as some of the body has arrived, so pieces reach the caller as they come.
        auto reading = http::async_read_some(s.stream_until_deadline(), s.buffer, s.parser, use_tuple);
        auto [ec, n] = co_await std::move(reading);
        (void)n;
        co_await stop_if_aborted();
        if (ec && ec != http::error::need_buffer) {
            co_return support::fail(transport_text(ec));
        }
        const std::size_t produced = s.chunk.size() - s.parser.get().body().size;
        if (produced > 0) {
            if (s.parser.is_done()) {
                s.release();
            }
            co_return std::optional<std::string>(std::in_place, s.chunk.data(), produced);
        }
    }
    s.release();
    co_return std::optional<std::string>();
}

async::Awaitable<Result<std::string>> HttpStream::read_all(std::size_t limit) {
    // The whole body is wanted, not each piece as soon as it comes: the parser may go on through every
    // chunk it has (of a body sent in many small chunks) instead of stopping after each one.
    state_->parser.eager(true);
    std::string body;
    for (;;) {
        auto piece = co_await read_some();
        if (!piece) {
            co_return std::unexpected(std::move(piece.error()));
        }
        if (!*piece) {
            co_return body;
        }
        if ((*piece)->size() > limit - body.size()) {
            co_return support::fail("response body exceeds " + std::to_string(limit) + " bytes");
        }
        body += **piece;
    }
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)) {
    if (!options_.trust) {
        options_.trust = TlsTrust::public_roots();
    }
}

namespace {

// Resolution, TCP and TLS: a fresh connection, or the client's error text for the step that failed.
async::Awaitable<Result<Connection>> connect(detail::ConnectionRequest request) {
    namespace open_failure = detail::open_failure;
    auto opening = detail::open_connection(std::move(request));
    auto opened = co_await std::move(opening);
    if (opened) {
        co_return std::move(*opened);
    }
    detail::OpenFailure& failure = opened.error();
    if (auto* lookup = std::get_if<open_failure::Lookup>(&failure)) {
        co_return std::unexpected(std::move(lookup->error));
    }
    if (std::holds_alternative<open_failure::LookupTimedOut>(failure)) {
        co_return support::fail(std::string(timed_out_text));
    }
    if (const auto* tcp = std::get_if<open_failure::Connect>(&failure)) {
        co_return support::fail("error trying to connect: " + transport_text(tcp->ec));
    }
    const auto& tls = std::get<open_failure::TlsHandshake>(failure);
    co_return support::fail("error trying to connect: " + transport_text(tls.ec));
}

// What reuse needs of the client for one exchange; null `idle`: no reuse.
struct Reuse {
    IdleConnections* idle = nullptr;
    std::shared_ptr<const HttpClient::Owner> owner;
    ConnectionReuse limits;
};

// One hop of a request: what goes to which target, under the request's deadline and the client's reuse.
struct Hop {
    HttpTarget target;
    std::string method;
    Headers headers;
    std::optional<std::string> body;
    std::shared_ptr<const TlsTrust> trust;
    NameLookup lookup;
    Clock::time_point deadline;
    Reuse reuse;
};

// Sends one hop's request on an idle connection of the client's or a fresh one; returns with the reply head
// read. The hop is a copy: a coroutine keeps its parameters in its frame, where a reference could dangle
// once the caller's statement ends.
async::Awaitable<Result<std::unique_ptr<HttpStream::State>>> exchange(Hop hop) {
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_unique<HttpStream::State>();
    state->deadline = hop.deadline;
    state->parser.body_limit(boost::none);
    // The head under the same limit as the rest of the framing (Beast's own default would be 8 KiB).
    state->parser.header_limit(static_cast<std::uint32_t>(max_reply_framing_bytes));
    // Beast reads from the socket only as much as the buffer's capacity holds beyond what it has (at least
    // 512 bytes, at most 64 KiB), and the buffer grows no further than a reply's head needs: without room
    // made here, a body came in reads of about 512 bytes, 130,000 of them for 64 MiB (boostorg/beast#1345).
    state->buffer.reserve(socket_read_bytes);

    http::request<http::string_body> request;
    request.method_string(hop.method);
    request.target(hop.target.path_and_query);
    request.version(11);
    request.set(http::field::host, hop.target.host_header);
    request.set(http::field::accept, "*/*");
    for (const auto& [name, value] : hop.headers) {
        request.insert(name, value);
    }
    if (hop.body) {
        request.body() = std::move(*hop.body);
        request.prepare_payload();
    }

    // An idle connection found closed is dropped, and the request goes out on a fresh one.
    bool reused = false;
    if (hop.reuse.idle != nullptr) {
        if (auto idle = hop.reuse.idle->take(hop.reuse.owner, hop.target.origin, hop.reuse.limits.idle_limit);
            idle && detail::still_open(*idle)) {
            state->stream.take_over(std::move(*idle));
            reused = true;
        }
    }
    for (;;) {
        if (!reused) {
            detail::ConnectionRequest fresh{
                .target = hop.target,
                .trust = hop.trust,
                .lookup = hop.lookup,
                .executor = executor,
                .deadline = hop.deadline,
                // One deadline for the whole exchange: the lookup's too.
                .lookup_under_deadline = true,
            };
            auto connecting = connect(std::move(fresh));
            auto connected = co_await std::move(connecting);
            if (!connected) {
                co_return std::unexpected(std::move(connected.error()));
            }
            state->stream.take_over(std::move(*connected));
        }
        auto writing = http::async_write(state->stream_until_deadline(), request, use_tuple);
        auto [write_ec, written] = co_await std::move(writing);
        co_await stop_if_aborted();
        // An idle connection that the peer closed in the moment before the request went out: not a byte of
        // the request has reached the peer, so it goes out once more, on a fresh connection.
        if (write_ec && reused && written == 0) {
            state->stream.reset();
            reused = false;
            continue;
        }
        if (write_ec) {
            co_return support::fail("error sending request: " + transport_text(write_ec));
        }
        break;
    }
    auto reading =
        http::async_read_header(state->stream_until_deadline(), state->buffer, state->parser, use_tuple);
    auto [head_ec, read] = co_await std::move(reading);
    (void)read;
    co_await stop_if_aborted();
    if (head_ec) {
        co_return support::fail("error reading the reply head: " + transport_text(head_ec));
    }
    state->status = state->parser.get().result_int();
    for (const auto& field : state->parser.get()) {
        state->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (hop.reuse.idle != nullptr && !asks_to_close(hop.headers)) {
        state->idle = hop.reuse.idle;
        state->owner = hop.reuse.owner;
        state->origin = hop.target.origin;
        state->reuse = hop.reuse.limits;
    }
    co_return state;
}

} // namespace

async::Awaitable<Result<HttpStream>> HttpClient::open(HttpRequest request) const {
    for (const auto& [name, value] : request.headers) {
        if (auto valid = check_header_field(name, value); !valid) {
            co_return std::unexpected(std::move(valid.error()));
        }
    }
    const auto deadline = Clock::now() + options_.timeout;
    Reuse reuse;
    if (options_.reuse.max_idle > 0) {
        const auto executor = co_await asio::this_coro::executor;
        reuse = Reuse{
            .idle = &asio::use_service<IdleConnections>(asio::query(executor, asio::execution::context)),
            .owner = owner_,
            .limits = options_.reuse};
    }
    for (unsigned followed = 0;; ++followed) {
        auto target = detail::parse_http_target(request.url);
        if (!target) {
            co_return std::unexpected(std::move(target.error()));
        }
        Hop hop{
            .target = std::move(*target),
            .method = request.method,
            .headers = request.headers,
            .body = request.body,
            .trust = options_.trust,
            .lookup = options_.name_lookup,
            .deadline = deadline,
            .reuse = reuse,
        };
        auto exchanging = exchange(std::move(hop));
        auto state = co_await std::move(exchanging);
        if (!state) {
            co_return std::unexpected(std::move(state.error()));
        }
        auto step = next_hop(request, (*state)->status, (*state)->headers, followed, options_);
        if (auto* follow = std::get_if<redirect_step::Follow>(&step)) {
            request = std::move(follow->next);
        } else if (auto* refuse = std::get_if<redirect_step::Refuse>(&step)) {
            co_return support::fail(std::move(refuse->error));
        } else {
            co_return HttpStream(std::move(*state));
        }
    }
}

async::Awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
    auto stream = co_await open(std::move(request));
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    HttpResponse response;
    response.status = stream->status();
    response.headers = stream->headers();
    response.body = co_await stream->read_all(options_.max_body_bytes);
    co_return response;
}

} // namespace halvaro::net

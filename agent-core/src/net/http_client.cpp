#include <halvaro/async/with_deadline.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/net/url.hpp>
#include <halvaro/net/url_target.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <list>
#include <mutex>
#include <variant>
#include <vector>

namespace halvaro::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using support::Result;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

std::string transport_text(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) {
        return "operation timed out";
    }
    return ec.message();
}

// A cancelled exchange (the caller's deadline or abort) ends by exception, as Asio's own operations do, so
// that the canceller sees its cancellation and not an ordinary failed request.
void throw_if_aborted(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
        throw boost::system::system_error(ec);
    }
}

// Whether the request's own Connection field holds the "close" option.
bool asks_to_close(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "Connection")) {
            continue;
        }
        for (std::size_t start = 0; start <= value.size();) {
            const std::size_t comma = std::min(value.find(',', start), value.size());
            std::string_view option(value.data() + start, comma - start);
            while (!option.empty() && (option.front() == ' ' || option.front() == '\t')) {
                option.remove_prefix(1);
            }
            while (!option.empty() && (option.back() == ' ' || option.back() == '\t')) {
                option.remove_suffix(1);
            }
            if (iequals(option, "close")) {
                return true;
            }
            start = comma + 1;
        }
    }
    return false;
}

bool is_token_char(char c) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
}

support::Status check_header(const std::string& name, const std::string& value) {
    if (name.empty() || !std::ranges::all_of(name, is_token_char)) {
        return support::fail("invalid header name");
    }
    const bool has_control = std::ranges::any_of(value, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
    });
    if (has_control) {
        return support::fail("invalid value for header " + name + ": control character");
    }
    return {};
}

constexpr UrlTargetRules http_rules{
    .plain_scheme = "http",
    .tls_scheme = "https",
    .not_absolute = "builder error: relative URL without a base",
    .wrong_scheme = "builder error: URL scheme is not allowed",
    .empty_host = "builder error: empty host",
    .user_info = "builder error: user info in the address is not supported",
};

struct Target : UrlTarget {
    std::string origin;
};

Result<Target> parse_target(const std::string& address) {
    auto parsed = parse_url_target(address, http_rules);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    Target t{std::move(*parsed), {}};
    t.origin = std::string(t.tls ? "https://" : "http://") + t.host + ":" + t.port;
    return t;
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Connection = std::variant<std::monostate, PlainStream, TlsStream>;

// Streams can be moved, not assigned: `to` takes over the stream of `from`.
void move_connection(Connection& to, Connection&& from) {
    if (auto* plain = std::get_if<PlainStream>(&from)) {
        to.emplace<PlainStream>(std::move(*plain));
    } else if (auto* tls = std::get_if<TlsStream>(&from)) {
        to.emplace<TlsStream>(std::move(*tls));
    } else {
        to.emplace<std::monostate>();
    }
    from.emplace<std::monostate>();
}

beast::tcp_stream& lowest_layer(Connection& connection) {
    if (auto* plain = std::get_if<PlainStream>(&connection)) {
        return *plain;
    }
    return beast::get_lowest_layer(std::get<TlsStream>(connection));
}

// Whether an idle connection is still open with nothing unread on it. An HTTP/1.1 peer sends nothing
// unasked, so a readable byte (a late reply, a TLS alert) or the end of the stream means that the peer has
// closed it or is closing it. One non-blocking peek; the socket stays non-blocking for the synchronous
// calls, which only this check makes.
bool still_open(Connection& connection) {
    auto& socket = lowest_layer(connection).socket();
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
        return false;
    }
    std::array<char, 1> byte{};
    (void)socket.receive(asio::buffer(byte), tcp::socket::message_peek, ec);
    return ec == asio::error::would_block;
}

// The idle connections of every reusing client on one `io_context`. They belong to the context, not to
// the client: a socket must not outlive the context it is registered with, and the context closes them
// when it shuts down. A client that is gone leaves its idle connections until the next take or return
// sweeps them.
// Thread safety: every member locks; sockets are closed outside the lock.
class IdleConnections : public asio::execution_context::service {
public:
    using Owner = HttpClient::Owner;
    using key_type = IdleConnections; // NOLINT(readability-identifier-naming): the name Asio looks for

    explicit IdleConnections(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    // The connection to `origin` that `owner` returned last, if one is open, idle for less than `limit`.
    // Older ones, and those of clients that are gone, are closed on the way.
    std::optional<Connection> take(const std::shared_ptr<const Owner>& owner, const std::string& origin,
                                   Clock::duration limit) {
        std::list<Entry> closing;
        std::optional<Connection> found;
        {
            const std::lock_guard lock(mutex_);
            sweep(Clock::now() - limit, closing);
            for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
                if (entry->owner == owner.get() && entry->origin == origin) {
                    found.emplace();
                    move_connection(*found, std::move(entry->connection));
                    entries_.erase(std::next(entry).base());
                    break;
                }
            }
        }
        return found;
    }

    // Keeps `connection` for `owner`'s next request to `origin`; closes `owner`'s oldest idle connection
    // when it would keep more than `most`.
    void give(const std::shared_ptr<const Owner>& owner, std::string origin, Connection connection,
              std::size_t most, Clock::duration limit) {
        std::list<Entry> closing;
        const std::lock_guard lock(mutex_);
        sweep(Clock::now() - limit, closing);
        const auto owned =
            std::ranges::count_if(entries_, [&](const Entry& e) { return e.owner == owner.get(); });
        if (static_cast<std::size_t>(owned) >= most) {
            const auto oldest =
                std::ranges::find_if(entries_, [&](const Entry& e) { return e.owner == owner.get(); });
            closing.splice(closing.end(), entries_, oldest);
        }
        Entry& kept = entries_.emplace_back();
        kept.weak_owner = owner;
        kept.owner = owner.get();
        kept.origin = std::move(origin);
        move_connection(kept.connection, std::move(connection));
        kept.since = Clock::now();
    }

private:
    struct Entry {
        std::weak_ptr<const Owner> weak_owner;
        const Owner* owner = nullptr; // compared only while `weak_owner` lives
        std::string origin;
        Connection connection;
        Clock::time_point since;
    };

    void shutdown() override {
        std::list<Entry> closing;
        const std::lock_guard lock(mutex_);
        closing.swap(entries_);
    }

    // Moves the entries idle since before `oldest` and those of clients that are gone into `closing`.
    void sweep(Clock::time_point oldest, std::list<Entry>& closing) {
        for (auto entry = entries_.begin(); entry != entries_.end();) {
            const auto next = std::next(entry);
            if (entry->since < oldest || entry->weak_owner.expired()) {
                closing.splice(closing.end(), entries_, entry);
            }
            entry = next;
        }
    }

    std::mutex mutex_;
    std::list<Entry> entries_; // oldest first
};

} // namespace

struct HttpStream::State {
    Connection stream;
    beast::flat_buffer buffer;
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
        if (idle == nullptr || std::holds_alternative<std::monostate>(stream)) {
            return;
        }
        if (parser.keep_alive() && buffer.size() == 0) {
            Connection kept;
            move_connection(kept, std::move(stream));
            idle->give(owner, std::move(origin), std::move(kept), reuse.max_idle, reuse.idle_limit);
        }
        stream.emplace<std::monostate>();
        idle = nullptr;
    }

    beast::tcp_stream& lowest() { return lowest_layer(stream); }

    template <class Op>
    auto visit(Op&& op) {
        lowest().expires_at(deadline);
        if (auto* plain = std::get_if<PlainStream>(&stream)) {
            return op(*plain);
        }
        return op(std::get<TlsStream>(stream));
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
        auto [ec, n] = co_await s.visit(
            [&](auto& stream) { return http::async_read_some(stream, s.buffer, s.parser, use_tuple); });
        (void)n;
        throw_if_aborted(ec);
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

const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)) {
    if (!options_.trust) {
        options_.trust = TlsTrust::public_roots();
    }
}

namespace {

// Resolution, TCP and TLS: a fresh connection to `target` in `state`. A coroutine keeps its parameters in its
// frame, so they are copies: references could dangle once the caller's statement ends.
// NOLINTBEGIN(performance-unnecessary-value-param)
async::Awaitable<support::Status> connect(HttpStream::State* const connecting, const Target target,
                                          const std::shared_ptr<const TlsTrust> trust, NameLookup lookup) {
    // NOLINTEND(performance-unnecessary-value-param)
    const auto executor = co_await asio::this_coro::executor;
    HttpStream::State& state = *connecting;
    const Clock::time_point deadline = state.deadline;
    auto resolving = resolve(target.host, target.port, std::move(lookup));
    auto endpoints = co_await async::with_deadline(std::move(resolving), deadline - Clock::now());
    if (!endpoints) {
        co_return support::fail("operation timed out");
    }
    if (!*endpoints) {
        co_return std::unexpected(std::move(endpoints->error()));
    }

    if (target.tls) {
        state.stream.emplace<TlsStream>(executor, trust->context());
        auto& tls = std::get<TlsStream>(state.stream);
        expect_peer_host(tls.native_handle(), target.host);
    } else {
        state.stream.emplace<PlainStream>(executor);
    }

    state.lowest().expires_at(deadline);
    auto [connect_ec, endpoint] = co_await state.lowest().async_connect(**endpoints, use_tuple);
    (void)endpoint;
    throw_if_aborted(connect_ec);
    if (connect_ec) {
        co_return support::fail("error trying to connect: " + transport_text(connect_ec));
    }
    if (auto* tls = std::get_if<TlsStream>(&state.stream)) {
        state.lowest().expires_at(deadline);
        auto [handshake_ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
        throw_if_aborted(handshake_ec);
        if (handshake_ec) {
            co_return support::fail("error trying to connect: " + transport_text(handshake_ec));
        }
    }
    co_return support::Status{};
}

// What reuse needs of the client for one exchange; null `idle`: no reuse.
struct Reuse {
    IdleConnections* idle = nullptr;
    std::shared_ptr<const HttpClient::Owner> owner;
    ConnectionReuse limits;
};

// Sends one request to `target` on an idle connection of the client's or a fresh one; returns with the
// reply head read. Its parameters are copies for the same reason as connect's.
// NOLINTBEGIN(performance-unnecessary-value-param)
async::Awaitable<Result<std::unique_ptr<HttpStream::State>>>
exchange(const Target target, const std::string method, const Headers headers,
         const std::optional<std::string> body, const std::shared_ptr<const TlsTrust> trust,
         const NameLookup lookup, const Clock::time_point deadline, const Reuse reuse) {
    // NOLINTEND(performance-unnecessary-value-param)
    auto state = std::make_unique<HttpStream::State>();
    state->deadline = deadline;
    state->parser.body_limit(boost::none);

    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target.path_and_query);
    request.version(11);
    request.set(http::field::host, target.host_header);
    request.set(http::field::accept, "*/*");
    for (const auto& [name, value] : headers) {
        request.insert(name, value);
    }
    if (body) {
        request.body() = *body;
        request.prepare_payload();
    }

    // An idle connection found closed is dropped, and the request goes out on a fresh one.
    bool reused = false;
    if (reuse.idle != nullptr) {
        if (auto idle = reuse.idle->take(reuse.owner, target.origin, reuse.limits.idle_limit);
            idle && still_open(*idle)) {
            move_connection(state->stream, std::move(*idle));
            reused = true;
        }
    }
    for (;;) {
        if (!reused) {
            auto connected = co_await connect(state.get(), target, trust, lookup);
            if (!connected) {
                co_return std::unexpected(std::move(connected.error()));
            }
        }
        auto [write_ec, written] = co_await state->visit(
            [&](auto& stream) { return http::async_write(stream, request, use_tuple); });
        throw_if_aborted(write_ec);
        // An idle connection that the peer closed in the moment before the request went out: not a byte of
        // the request has reached the peer, so it goes out once more, on a fresh connection.
        if (write_ec && reused && written == 0) {
            state->stream.emplace<std::monostate>();
            reused = false;
            continue;
        }
        if (write_ec) {
            co_return support::fail("error sending request: " + transport_text(write_ec));
        }
        break;
    }
    auto [head_ec, read] = co_await state->visit([&](auto& stream) {
        return http::async_read_header(stream, state->buffer, state->parser, use_tuple);
    });
    (void)read;
    throw_if_aborted(head_ec);
    if (head_ec) {
        co_return support::fail("error reading the reply head: " + transport_text(head_ec));
    }
    state->status = state->parser.get().result_int();
    for (const auto& field : state->parser.get()) {
        state->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (reuse.idle != nullptr && !asks_to_close(headers)) {
        state->idle = reuse.idle;
        state->owner = reuse.owner;
        state->origin = target.origin;
        state->reuse = reuse.limits;
    }
    co_return state;
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

async::Awaitable<Result<HttpStream>> HttpClient::open(HttpRequest request) const {
    for (const auto& [name, value] : request.headers) {
        if (auto valid = check_header(name, value); !valid) {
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
    std::string address = request.url;
    unsigned redirects = 0;
    std::optional<std::string> first_origin;
    for (;;) {
        auto target = parse_target(address);
        if (!target) {
            co_return std::unexpected(std::move(target.error()));
        }
        if (!first_origin) {
            first_origin = target->origin;
        }
        auto state = co_await exchange(*target, request.method, request.headers, request.body, options_.trust,
                                       options_.name_lookup, deadline, reuse);
        if (!state) {
            co_return std::unexpected(std::move(state.error()));
        }
        const unsigned status = (*state)->status;
        const std::string* location = find_header((*state)->headers, "Location");
        if (!is_redirect(status) || location == nullptr) {
            co_return HttpStream(std::move(*state));
        }
        if (++redirects > options_.max_redirects) {
            co_return support::fail("too many redirects");
        }
        auto base = urls::parse_absolute_uri(address);
        auto reference = urls::parse_uri_reference(*location);
        if (!base || !reference) {
            co_return support::fail("invalid redirect location");
        }
        urls::url next;
        if (auto resolved = urls::resolve(*base, *reference, next); !resolved) {
            co_return support::fail("invalid redirect location");
        }
        next.remove_fragment();
        auto next_target = parse_target(std::string(next.buffer()));
        if (!next_target) {
            co_return std::unexpected(std::move(next_target.error()));
        }
        if (target->tls && !next_target->tls) {
            co_return support::fail("redirect from https to http refused");
        }
        if (!options_.redirect_hosts.empty() &&
            std::ranges::none_of(options_.redirect_hosts,
                                 [&](const std::string& host) { return iequals(host, next_target->host); })) {
            co_return support::fail("redirect to host " + next_target->host + " refused");
        }
        if ((status == 301 || status == 302 || status == 303) && request.method == "POST") {
            request.method = "GET";
            request.body.reset();
            std::erase_if(request.headers, [](const auto& h) { return iequals(h.first, "Content-Type"); });
        }
        if (next_target->origin != target->origin) {
            std::erase_if(request.headers, [](const auto& h) {
                return iequals(h.first, "Authorization") || iequals(h.first, "x-api-key") ||
                       iequals(h.first, "Cookie");
            });
        }
        address = std::string(next.buffer());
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

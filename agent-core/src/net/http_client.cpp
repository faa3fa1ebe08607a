#include <halvaro/async/with_deadline.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/net/url.hpp>
#include <halvaro/net/url_target.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include <variant>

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

} // namespace

struct HttpStream::State {
    std::variant<std::monostate, PlainStream, TlsStream> stream;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    Clock::time_point deadline;
    unsigned status = 0;
    Headers headers;
    std::array<char, 16384> chunk{};

    beast::tcp_stream& lowest() {
        if (auto* plain = std::get_if<PlainStream>(&stream)) {
            return *plain;
        }
        return beast::get_lowest_layer(std::get<TlsStream>(stream));
    }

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

asio::awaitable<Result<std::optional<std::string>>> HttpStream::read_some() {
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
            co_return std::optional<std::string>(std::in_place, s.chunk.data(), produced);
        }
    }
    co_return std::optional<std::string>();
}

asio::awaitable<Result<std::string>> HttpStream::read_all(std::size_t limit) {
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

// Opens a connection to `target` and sends one request; returns with the reply head read. A coroutine keeps
// its parameters in its frame, so they are copies: references could dangle once the caller's statement ends.
// NOLINTBEGIN(performance-unnecessary-value-param)
asio::awaitable<Result<std::unique_ptr<HttpStream::State>>>
exchange(const Target target, const std::string method, const Headers headers,
         const std::optional<std::string> body, const std::shared_ptr<const TlsTrust> trust,
         const NameLookup lookup, const Clock::time_point deadline) {
    // NOLINTEND(performance-unnecessary-value-param)
    const auto executor = co_await asio::this_coro::executor;

    auto resolving = resolve(target.host, target.port, lookup);
    auto endpoints = co_await async::with_deadline(std::move(resolving), deadline - Clock::now());
    if (!endpoints) {
        co_return support::fail("operation timed out");
    }
    if (!*endpoints) {
        co_return std::unexpected(std::move(endpoints->error()));
    }

    auto state = std::make_unique<HttpStream::State>();
    state->deadline = deadline;
    state->parser.body_limit(boost::none);
    if (target.tls) {
        state->stream.emplace<TlsStream>(executor, trust->context());
        auto& tls = std::get<TlsStream>(state->stream);
        expect_peer_host(tls.native_handle(), target.host);
    } else {
        state->stream.emplace<PlainStream>(executor);
    }

    state->lowest().expires_at(deadline);
    auto [connect_ec, endpoint] = co_await state->lowest().async_connect(**endpoints, use_tuple);
    (void)endpoint;
    throw_if_aborted(connect_ec);
    if (connect_ec) {
        co_return support::fail("error trying to connect: " + transport_text(connect_ec));
    }
    if (auto* tls = std::get_if<TlsStream>(&state->stream)) {
        state->lowest().expires_at(deadline);
        auto [handshake_ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
        throw_if_aborted(handshake_ec);
        if (handshake_ec) {
            co_return support::fail("error trying to connect: " + transport_text(handshake_ec));
        }
    }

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
    auto [write_ec, written] =
        co_await state->visit([&](auto& stream) { return http::async_write(stream, request, use_tuple); });
    (void)written;
    throw_if_aborted(write_ec);
    if (write_ec) {
        co_return support::fail("error sending request: " + transport_text(write_ec));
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
    co_return state;
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

asio::awaitable<Result<HttpStream>> HttpClient::open(HttpRequest request) const {
    for (const auto& [name, value] : request.headers) {
        if (auto valid = check_header(name, value); !valid) {
            co_return std::unexpected(std::move(valid.error()));
        }
    }
    const auto deadline = Clock::now() + options_.timeout;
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
                                       options_.name_lookup, deadline);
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

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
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

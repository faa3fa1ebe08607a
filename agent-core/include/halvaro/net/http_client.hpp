#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/net/header_fields.hpp>
#include <halvaro/net/name_lookup.hpp>
#include <halvaro/net/tls.hpp>
#include <halvaro/support/error.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvaro::net {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
};

// Keeping connections open between requests. A connection goes back for reuse only after a complete
// exchange: the whole body read, neither side asking to close, nothing unread after the reply. A failed,
// timed-out or cancelled exchange closes its connection. An idle connection that the peer has closed (or
// sent anything on) is found before the next request is written and closed; that request then goes out on a
// fresh connection, once, since nothing of it has reached the peer.
struct ConnectionReuse {
    // Idle connections kept at most (over every origin); 0: each request opens and closes its own.
    std::size_t max_idle = 0;
    // An idle connection older than this is not reused; it is closed at the next request that looks for one
    // (or when the run time ends).
    std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(4);
};

// The size at which whole-body reads stop unless a client is given another: far above any reply the
// program expects (a backend's record, an engine's answer), far below what would exhaust the memory of the
// machine when a peer sends a body without end.
inline constexpr std::size_t default_max_body_bytes = std::size_t{64} << 20;

// The most that a reply's framing may take in the client's read buffer: the head (its status line and
// fields together), each chunk's size line with its extensions, and the trailer. Past it a read fails with
// "reply framing exceeds 65536 bytes"; the body is read through the buffer in pieces and is bounded by
// `max_body_bytes` (or by its reader) instead. A real peer never comes near it: heads are a few hundred bytes
// to a few KiB (the HTTP library's own default refuses more than 8 KiB), a size line is a few hex digits,
// and engines, the backend and release hosts send neither extensions nor trailers. It is also the size of
// one read from the socket, so the buffer never needs more room than that.
inline constexpr std::size_t max_reply_framing_bytes = std::size_t{64} << 10;

struct HttpClientOptions {
    // One deadline for the whole exchange: resolution, connect, TLS, every redirect hop, head and body.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
    // Whole-body reads stop with an error beyond this size.
    std::size_t max_body_bytes = default_max_body_bytes;
    unsigned max_redirects = 10;
    // Non-empty: a redirect is followed only to one of these hosts (compared ASCII-case-insensitively; an
    // IPv6 address without brackets), so that every hop of a download stays with its publisher.
    std::vector<std::string> redirect_hosts;
    // Null: the public roots that ship with the program.
    std::shared_ptr<const TlsTrust> trust;
    // How host names become addresses (see `resolve`); empty: the system's lookup.
    NameLookup name_lookup;
    // Off by default.
    ConnectionReuse reuse;
};

struct HttpResponse {
    unsigned status = 0;
    Headers headers;
    // Failed when the body could not be read whole (connection lost, deadline passed, size cap).
    support::Result<std::string> body = std::string();
};

// A reply whose head has arrived and whose body is read piece by piece. It owns its connection; the
// deadline of the request that opened it still applies. With reuse on, the connection goes back to its
// client's idle connections as soon as the body has been read to its end; dropped before that, the stream
// closes it.
class HttpStream {
public:
    HttpStream(HttpStream&&) noexcept;
    HttpStream& operator=(HttpStream&&) noexcept;
    ~HttpStream();

    [[nodiscard]] unsigned status() const noexcept;
    [[nodiscard]] const Headers& headers() const noexcept;

    // The next piece of the body as it arrives; nothing once the body is complete.
    async::Awaitable<support::Result<std::optional<std::string>>> read_some();
    // The rest of the body, up to `limit` bytes.
    async::Awaitable<support::Result<std::string>> read_all(std::size_t limit);

    struct State;
    explicit HttpStream(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// An HTTP/1.1 client for http and https. Redirects are followed like a standard client (301/302/303 turn a
// POST into a GET), but never from https to http, and credential headers (Authorization, x-api-key) are
// dropped when the origin changes. No proxy is used. Header values with control characters are refused
// before anything is sent. Error texts never carry an address's query or user info.
//
// Thread safety: read-only after construction; requests may run concurrently from any executor. Without
// reuse each request opens its own connection on the executor of the awaiting coroutine. With reuse, copies
// of a client share its idle connections; those live in the run time (the `io_context`) they were opened on
// and are used only by requests on that same run time, so a client may outlive the run time.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});

    // Fails only when no reply head arrived; a failure to read the body is reported in the response.
    async::Awaitable<support::Result<HttpResponse>> send(HttpRequest request) const;
    // Fails only when no reply head arrived.
    async::Awaitable<support::Result<HttpStream>> open(HttpRequest request) const;

    [[nodiscard]] const HttpClientOptions& options() const noexcept { return options_; }

    // Stands for this client (and its copies) among the idle connections of a run time.
    struct Owner {};

private:
    HttpClientOptions options_;
    std::shared_ptr<const Owner> owner_ = std::make_shared<const Owner>();
};

} // namespace halvaro::net

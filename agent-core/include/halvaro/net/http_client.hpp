#pragma once

#include <halvaro/async/executor.hpp>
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

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared ASCII-case-insensitively), or null.
[[nodiscard]] const std::string* find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
};

struct HttpClientOptions {
    // One deadline for the whole exchange: resolution, connect, TLS, every redirect hop, head and body.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
    // Whole-body reads stop with an error beyond this size.
    std::size_t max_body_bytes = std::size_t{64} << 20;
    unsigned max_redirects = 10;
    // Non-empty: a redirect is followed only to one of these hosts (compared ASCII-case-insensitively; an
    // IPv6 address without brackets), so that every hop of a download stays with its publisher.
    std::vector<std::string> redirect_hosts;
    // Null: the public roots that ship with the program.
    std::shared_ptr<const TlsTrust> trust;
    // How host names become addresses (see `resolve`); empty: the system's lookup.
    NameLookup name_lookup;
};

struct HttpResponse {
    unsigned status = 0;
    Headers headers;
    // Failed when the body could not be read whole (connection lost, deadline passed, size cap).
    support::Result<std::string> body = std::string();
};

// A reply whose head has arrived and whose body is read piece by piece. It owns its connection; the
// deadline of the request that opened it still applies.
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
// Thread safety: read-only after construction; requests may run concurrently from any executor. Each
// request opens its own connection on the executor of the awaiting coroutine.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});

    // Fails only when no reply head arrived; a failure to read the body is reported in the response.
    async::Awaitable<support::Result<HttpResponse>> send(HttpRequest request) const;
    // Fails only when no reply head arrived.
    async::Awaitable<support::Result<HttpStream>> open(HttpRequest request) const;

    [[nodiscard]] const HttpClientOptions& options() const noexcept { return options_; }

private:
    HttpClientOptions options_;
};

} // namespace halvaro::net

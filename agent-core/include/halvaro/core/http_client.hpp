#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace halvaro::core {

// A reply from the backend. A status outside 2xx is no error here: callers read the body and decide.
struct ApiResponse {
    support::Json body; // null when the body is empty, not JSON, or could not be read
    std::uint16_t status = 0;
    bool ok = false; // status 200 to 299
};

// The agent's client for the backend's REST interface.
//
// Thread safety: read-only after construction; requests may run concurrently.
class HttpClient {
public:
    static constexpr auto default_timeout = std::chrono::seconds(30);
    // How much of a body `request_status` reads, only to keep the connection for the next request; a
    // longer body closes the connection instead. The backend's status replies (its health) are a few bytes.
    static constexpr std::size_t max_dropped_body_bytes = std::size_t{64} << 10;

    // `backend_url` loses every trailing "/"; nothing else is normalised or checked.
    explicit HttpClient(std::string_view backend_url,
                        net::HttpClientOptions options = {.timeout = default_timeout});

    [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }

    // Sends `method` to the base address followed by `path`, with "Authorization: Bearer {token}" when a
    // token is given and the body as JSON when one is given. Fails only when no reply head arrived: the
    // error's top message is the method and the address (without its query), over the transport error.
    async::Awaitable<support::Result<ApiResponse>> send_request(std::string method, std::string path,
                                                                std::optional<std::string> token,
                                                                std::optional<support::Json> body) const;
    // Sends `method` to the base address followed by `path`, without a token or a body, and reads only the
    // reply's status: its body is read no further than `max_dropped_body_bytes` and dropped, whatever it
    // holds. Fails as `send_request` does.
    async::Awaitable<support::Result<std::uint16_t>> request_status(std::string method,
                                                                    std::string path) const;
    async::Awaitable<support::Result<ApiResponse>> post_json(std::string path, support::Json body,
                                                             std::optional<std::string> token) const;

private:
    std::string base_url_;
    net::HttpClient client_;
};

} // namespace halvaro::core

#include <halvaro/async/executor.hpp>
#include <halvaro/core/http_client.hpp>
#include <halvaro/net/url.hpp>

namespace halvaro::core {

namespace asio = boost::asio;

HttpClient::HttpClient(std::string_view backend_url, net::HttpClientOptions options)
    : client_(std::move(options)) {
    while (backend_url.ends_with('/')) {
        backend_url.remove_suffix(1);
    }
    base_url_ = std::string(backend_url);
}

async::Awaitable<support::Result<ApiResponse>>
HttpClient::send_request(std::string method, std::string path, std::optional<std::string> token,
                         std::optional<support::Json> body) const {
    net::HttpRequest request{.method = method, .url = base_url_ + path};
    if (token) {
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = support::dump_json(*body);
    }
    auto reply = co_await client_.send(std::move(request));
    if (!reply) {
        co_return std::unexpected(
            std::move(reply.error()).with_context(method + " " + net::redact_url(base_url_ + path)));
    }
    ApiResponse response;
    response.status = static_cast<std::uint16_t>(reply->status);
    response.ok = reply->status >= 200 && reply->status <= 299;
    if (reply->body) {
        if (auto json = support::parse_json(*reply->body)) {
            response.body = std::move(*json);
        }
    }
    co_return response;
}

async::Awaitable<support::Result<std::uint16_t>> HttpClient::request_status(std::string method,
                                                                            std::string path) const {
    net::HttpRequest request{.method = method, .url = base_url_ + path};
    auto stream = co_await client_.open(std::move(request));
    if (!stream) {
        co_return std::unexpected(
            std::move(stream.error()).with_context(method + " " + net::redact_url(base_url_ + path)));
    }
    // Past the limit (or on a failed read) the stream closes its connection as it goes.
    auto dropped = co_await stream->read_all(max_dropped_body_bytes);
    static_cast<void>(dropped);
    co_return static_cast<std::uint16_t>(stream->status());
}

async::Awaitable<support::Result<ApiResponse>> HttpClient::post_json(std::string path, support::Json body,
                                                                     std::optional<std::string> token) const {
    auto response = co_await send_request("POST", std::move(path), std::move(token), std::move(body));
    co_return response;
}

} // namespace halvaro::core

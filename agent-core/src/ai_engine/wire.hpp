#pragma once

// What both providers share: their HTTP client, request bodies written in their declared key order and one
// POST exchange with the status rule of the engines.

#include <halvaro/async/executor.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvaro::ai_engine::detail {

// A provider's default client options: one total deadline of `timeout` per request, a reply body of at most
// `net::default_max_body_bytes`, idle connections kept for the next requests.
[[nodiscard]] net::HttpClientOptions provider_client_options(std::chrono::seconds timeout);

// A provider's client. Throws std::runtime_error("failed to build HTTP client") when the HTTP stack cannot
// start, whatever the client threw.
[[nodiscard]] net::HttpClient build_provider_client(net::HttpClientOptions options);

// A base address without the "/"s it ends with, so that paths can be appended to it.
[[nodiscard]] std::string without_trailing_slashes(std::string_view base_url);

// The shortest text that reads back as the same float, with ".0" on a whole value (0.7 gives "0.7", 1
// gives "1.0"); "null" for a value that is not finite, as JSON has no such numbers.
[[nodiscard]] std::string format_f32(float value);

// Compact JSON written in the order of the calls, so that a body's keys go out as its record declares them
// and a float keeps its own shortest text (a JSON value would widen it to a double).
class BodyWriter {
public:
    BodyWriter& begin_object();
    BodyWriter& end_object();
    BodyWriter& begin_array();
    BodyWriter& end_array();
    BodyWriter& key(std::string_view name);
    BodyWriter& string(std::string_view value);
    BodyWriter& boolean(bool value);
    BodyWriter& unsigned_number(std::uint32_t value);
    BodyWriter& f32(float value);
    // A value already written as compact JSON.
    BodyWriter& raw(std::string_view json);

    [[nodiscard]] std::string take() && { return std::move(out_); }

private:
    void start_value();

    std::string out_;
    std::vector<bool> first_; // per open container: nothing written into it yet
    bool after_key_ = false;
};

// The three error texts of one operation.
struct OperationTexts {
    std::string_view request_failed;
    std::string_view non_2xx;
    std::string_view parse_failed;
};

// POSTs `body` as application/json to `url` with `headers` and reads the whole reply as one strict JSON
// value, duplicates marked (DuplicateKeys::mark). No reply head: `request_failed`; a status from 400 to 599:
// `non_2xx` over a text naming the status and the address (without its query), the body unread; a body
// that cannot be read whole or parsed: `parse_failed`. Every other status goes on to the body. `client`
// must outlive the call.
async::Awaitable<support::Result<support::Json>> post_json(const net::HttpClient* client, std::string url,
                                                           net::Headers headers, std::string body,
                                                           OperationTexts texts);

// post_json, then `decode` of the reply; a reply that does not decode fails with `parse_failed`.
template <class T>
async::Awaitable<support::Result<T>>
post_and_decode(const net::HttpClient* client, std::string url, net::Headers headers, std::string body,
                OperationTexts texts, support::Result<T> (*decode)(const support::Json&)) {
    auto reply = co_await post_json(client, std::move(url), std::move(headers), std::move(body), texts);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return support::with_context(decode(*reply), std::string(texts.parse_failed));
}

} // namespace halvaro::ai_engine::detail

/*
 * Sets up the HTTP client the providers share, trims base addresses, formats floats for JSON,
 * builds compact request bodies and runs one JSON POST exchange. BodyWriter appends to one string
 * and keeps a flag for each open container, so that every value after the first in a container is
 * preceded by a comma. post_json opens the request and refuses a 4xx or 5xx status before reading
 * anything more. Only then does it read the body, up to the client's byte limit, and parse it.
 */
#include "wire.hpp"

#include <halvaro/async/executor.hpp>
#include <halvaro/net/url.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace halvaro::ai_engine::detail {

using support::Json;
using support::Result;

namespace asio = boost::asio;

net::HttpClientOptions provider_client_options(std::chrono::seconds timeout) {
    // Every task is one request to the same engine: its connections are kept for the next tasks. A reply is
    // held whole in memory, so an engine that sends without end must not take it all.
    return {.timeout = timeout, .max_body_bytes = net::default_max_body_bytes, .reuse = {.max_idle = 16}};
}

net::HttpClient build_provider_client(net::HttpClientOptions options) {
    try {
        return net::HttpClient(std::move(options));
    } catch (const std::exception&) {
        throw std::runtime_error("failed to build HTTP client");
    }
}

std::string without_trailing_slashes(std::string_view base_url) {
    while (base_url.ends_with('/')) {
        base_url.remove_suffix(1);
    }
    return std::string(base_url);
}

std::string format_f32(float value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    std::array<char, 32> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), written.ptr);
    // to_chars writes 1.0f as "1" and 100.0f as "100", but 1e20f as "1e+20". Only a form with
    // neither '.' nor 'e' gets ".0", so 100.0f becomes "100.0".
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

void BodyWriter::start_value() {
    // The value that follows key() takes no comma of its own: key() already placed the comma
    // before the whole pair.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // At top level no container is open, so nothing is separated there.
    if (!first_.empty()) {
        if (!first_.back()) {
            out_ += ',';
        }
        first_.back() = false;
    }
}

BodyWriter& BodyWriter::begin_object() {
    start_value();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

// A closing bracket is not a value, so it skips start_value and only drops the innermost
// container's flag.
BodyWriter& BodyWriter::end_object() {
    out_ += '}';
    first_.pop_back();
    return *this;
}

BodyWriter& BodyWriter::begin_array() {
    start_value();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

BodyWriter& BodyWriter::end_array() {
    out_ += ']';
    first_.pop_back();
    return *this;
}

BodyWriter& BodyWriter::key(std::string_view name) {
    start_value();
    // The name is serialised as a JSON string, so quotes and control characters in it come out
    // escaped.
    out_ += support::dump_json(Json(name));
    out_ += ':';
    after_key_ = true;
    return *this;
}

BodyWriter& BodyWriter::string(std::string_view value) {
    start_value();
    out_ += support::dump_json(Json(value));
    return *this;
}

BodyWriter& BodyWriter::boolean(bool value) {
    start_value();
    out_ += value ? "true" : "false";
    return *this;
}

BodyWriter& BodyWriter::unsigned_number(std::uint32_t value) {
    start_value();
    out_ += std::to_string(value);
    return *this;
}

BodyWriter& BodyWriter::f32(float value) {
    start_value();
    out_ += format_f32(value);
    return *this;
}

BodyWriter& BodyWriter::raw(std::string_view json) {
    start_value();
    // The text is appended as it is; the caller must pass exactly one complete value.
    out_ += json;
    return *this;
}

async::Awaitable<Result<Json>> post_json(const net::HttpClient* client, std::string url, net::Headers headers,
                                         std::string body, OperationTexts texts) {
    // The address is redacted before the request takes ownership of url, and only this form
    // reaches error messages.
    const std::string shown_url = net::redact_url(url);
    headers.emplace_back("Content-Type", "application/json");
    net::HttpRequest request{
        .method = "POST", .url = std::move(url), .headers = std::move(headers), .body = std::move(body)};
    auto stream = co_await client->open(std::move(request));
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()).with_context(std::string(texts.request_failed)));
    }
    const unsigned status = stream->status();
    if (status >= 400 && status <= 599) {
        co_return std::unexpected(
            support::Error("HTTP status " + std::to_string(status) + " for " + shown_url)
                .with_context(std::string(texts.non_2xx)));
    }
    // A body larger than the client's max_body_bytes fails here and is reported with parse_failed.
    auto text = co_await stream->read_all(client->options().max_body_bytes);
    if (!text) {
        co_return std::unexpected(std::move(text.error()).with_context(std::string(texts.parse_failed)));
    }
    auto json = support::parse_json(*text, support::DuplicateKeys::mark);
    if (!json) {
        co_return std::unexpected(std::move(json.error()).with_context(std::string(texts.parse_failed)));
    }
    co_return std::move(*json);
}

} // namespace halvaro::ai_engine::detail

#pragma once

#include <halvaro/net/url.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>

#include <expected>
#include <string>
#include <string_view>

// What the account commands and the node task queries share about one request to the backend.
namespace halvaro::app::backend_request {

// The text a failed exchange is answered with: the method and the address without its query (where no key
// travels, but a page's own parameters might), over the whole cause.
[[nodiscard]] inline std::string failure_text(std::string_view method, std::string_view url,
                                              const support::Error& error) {
    return std::string(method) + " " + net::redact_url(url) + ": " + error.chain();
}

// The reply body as JSON, or the text its failure is answered with.
[[nodiscard]] inline std::expected<support::Json, std::string>
json_body(std::string_view method, std::string_view url, const support::Result<std::string>& body) {
    if (!body) {
        return std::unexpected(failure_text(method, url, body.error()));
    }
    auto json = support::parse_json(*body);
    if (!json) {
        return std::unexpected(
            failure_text(method, url, std::move(json.error()).with_context("reply body is not JSON")));
    }
    return std::move(*json);
}

// `json`'s member `key` when `json` is an object that has it, else null.
[[nodiscard]] inline const support::Json* member(const support::Json& json, std::string_view key) {
    if (!json.is_object()) {
        return nullptr;
    }
    const auto found = json.find(key);
    return found == json.end() ? nullptr : &*found;
}

} // namespace halvaro::app::backend_request

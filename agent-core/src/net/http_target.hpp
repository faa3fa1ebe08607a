#pragma once

#include <halvaro/net/url_target.hpp>
#include <halvaro/support/error.hpp>

#include <string>

// Shared by the HTTP client's source files only.
namespace halvaro::net::detail {

// Where one hop of a request goes, with the origin that idle connections and credentials belong to.
struct HttpTarget : UrlTarget {
    std::string origin; // scheme, host and port, the port always written
};

// Fails with one of the client's "builder error" texts.
[[nodiscard]] support::Result<HttpTarget> parse_http_target(const std::string& address);

} // namespace halvaro::net::detail

#pragma once

#include <halvaro/support/error.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The page the window shows, compiled into the program: each file of the page build is stored
// brotli-compressed and decompressed again for each request. Thread-safe: the table is constant data.
namespace halvaro::app {

// One entry of the build-generated table.
struct PageAsset {
    std::string_view path; // as the page's origin sees it: "/index.html", "/assets/main-<hash>.js", ...
    std::span<const unsigned char> brotli;
    std::size_t size; // decompressed size
};

// Every file of the page build, sorted by path; generated at build time.
[[nodiscard]] std::span<const PageAsset> page_assets();

struct PageResponse {
    std::string body;                                         // decompressed bytes
    std::string content_type;                                 // from the *requested* path's extension
    std::vector<std::pair<std::string, std::string>> headers; // includes Content-Type and the CSP
};

// The policy sent with every answer: the page's own script and style sheet, inline styles, the fonts that
// the style sheet carries as data: addresses, and the page's own requests to the local engine.
inline constexpr std::string_view page_content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src data:; "
    "img-src data:; connect-src http://127.0.0.1:11434; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The entry a request path is answered with: the exact path, else (without its leading "/") the path
// followed by ".html", then by "/index.html", and last "/index.html" itself. "" and "/" ask for
// "/index.html". Letter case matters. Null only when `table` lacks "/index.html".
[[nodiscard]] const PageAsset* find_page_asset(std::string_view request_path,
                                               std::span<const PageAsset> table);

// The content type named by the extension of the last segment of `request_path` (letter case ignored);
// "text/html" for none, "application/octet-stream" for one it does not know.
[[nodiscard]] std::string page_content_type(std::string_view request_path);

// The entry's bytes. Fails when the stream is damaged or does not decompress to exactly `size` bytes.
[[nodiscard]] support::Result<std::string> decompress_page_asset(const PageAsset& asset);

// Looks a request path up with the fallbacks and answers it; never fails for a path outside the table.
// Fails only for a damaged entry (which a correct build never produces).
[[nodiscard]] support::Result<PageResponse> serve_page_asset(std::string_view request_path);
[[nodiscard]] support::Result<PageResponse> serve_page_asset(std::string_view request_path,
                                                             std::span<const PageAsset> table);

} // namespace halvaro::app

#pragma once
// Temporary stand-in with the agreed declarations, until the embedded page table lands.

#include <halvaro/support/error.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvaro::app {
struct PageAsset {
    std::string_view path;
    std::span<const unsigned char> brotli;
    std::size_t size;
};
std::span<const PageAsset> page_assets();
struct PageResponse {
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
};
support::Result<PageResponse> serve_page_asset(std::string_view request_path);
} // namespace halvaro::app

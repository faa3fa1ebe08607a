#include "halvaro/app/page_assets.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <memory>

namespace halvaro::app {
namespace {

constexpr std::string_view document_path = "/index.html";

const PageAsset* exact(std::string_view path, std::span<const PageAsset> table) {
    const auto it = std::ranges::find(table, path, &PageAsset::path);
    return it == table.end() ? nullptr : &*it;
}

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

// The kinds of file a page build can produce.
constexpr std::array content_types{
    ContentType{"html", "text/html"},        ContentType{"htm", "text/html"},
    ContentType{"js", "text/javascript"},    ContentType{"mjs", "text/javascript"},
    ContentType{"css", "text/css"},          ContentType{"json", "application/json"},
    ContentType{"map", "application/json"},  ContentType{"svg", "image/svg+xml"},
    ContentType{"png", "image/png"},         ContentType{"jpg", "image/jpeg"},
    ContentType{"jpeg", "image/jpeg"},       ContentType{"gif", "image/gif"},
    ContentType{"webp", "image/webp"},       ContentType{"ico", "image/vnd.microsoft.icon"},
    ContentType{"woff", "font/woff"},        ContentType{"woff2", "font/woff2"},
    ContentType{"ttf", "font/ttf"},          ContentType{"otf", "font/otf"},
    ContentType{"wasm", "application/wasm"}, ContentType{"txt", "text/plain"},
};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

} // namespace

const PageAsset* find_page_asset(std::string_view request_path, std::span<const PageAsset> table) {
    std::string candidate =
        request_path.empty() || request_path == "/"
            ? std::string("index.html")
            : std::string(request_path.starts_with('/') ? request_path.substr(1) : request_path);
    for (const std::string& path :
         {"/" + candidate, "/" + candidate + ".html", "/" + candidate + "/index.html"}) {
        if (const PageAsset* hit = exact(path, table)) {
            return hit;
        }
    }
    return exact(document_path, table);
}

std::string page_content_type(std::string_view request_path) {
    const std::string_view segment = request_path.substr(request_path.rfind('/') + 1);
    const auto dot = segment.rfind('.');
    if (dot == std::string_view::npos) {
        return "text/html";
    }
    const std::string extension = lower_ascii(segment.substr(dot + 1));
    const auto it = std::ranges::find(content_types, extension, &ContentType::extension);
    return std::string(it == content_types.end() ? "application/octet-stream" : it->type);
}

support::Result<std::string> decompress_page_asset(const PageAsset& asset) {
    const std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) {
        return support::fail("decompressing page file " + std::string(asset.path) + ": out of memory");
    }
    std::string body(asset.size, '\0');
    std::size_t available_in = asset.brotli.size();
    const std::uint8_t* next_in = asset.brotli.data();
    std::size_t available_out = body.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(body.data());
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_out != 0) {
            return support::fail("page file " + std::string(asset.path) + " decompresses to " +
                                 std::to_string(asset.size - available_out) + " bytes, not the recorded " +
                                 std::to_string(asset.size));
        }
        if (available_in != 0) {
            return support::fail("page file " + std::string(asset.path) + " has " +
                                 std::to_string(available_in) + " bytes after its compressed stream");
        }
        return body;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        return support::fail("page file " + std::string(asset.path) +
                             " decompresses to more than the recorded " + std::to_string(asset.size) +
                             " bytes");
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return support::fail("page file " + std::string(asset.path) + " ends inside its compressed stream");
    case BROTLI_DECODER_RESULT_ERROR:
        break;
    }
    return support::fail("page file " + std::string(asset.path) + " does not decompress: " +
                         BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
}

support::Result<PageResponse> serve_page_asset(std::string_view request_path) {
    return serve_page_asset(request_path, page_assets());
}

support::Result<PageResponse> serve_page_asset(std::string_view request_path,
                                               std::span<const PageAsset> table) {
    const PageAsset* asset = find_page_asset(request_path, table);
    if (asset == nullptr) {
        return support::fail("the page has no /index.html");
    }
    PageResponse response;
    HALVARO_ASSIGN_OR_RETURN(response.body, decompress_page_asset(*asset));
    response.content_type = page_content_type(request_path);
    response.headers = {
        {"Content-Type", response.content_type},
        {"Content-Security-Policy", std::string(page_content_security_policy)},
    };
    return response;
}

} // namespace halvaro::app

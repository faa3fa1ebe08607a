#include "halvaro/app/page_assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <vector>

namespace halvaro::app {
namespace {

using ::testing::Contains;
using ::testing::Pair;

// The table's entries are found by kind, never by the names the page build happened to give them.
const PageAsset& entry_ending_in(std::string_view suffix) {
    const auto assets = page_assets();
    const auto it =
        std::ranges::find_if(assets, [&](const PageAsset& a) { return a.path.ends_with(suffix); });
    if (it == assets.end()) {
        throw std::runtime_error("the page build has no " + std::string(suffix) + " file");
    }
    return *it;
}
const PageAsset& document() {
    return entry_ending_in("/index.html");
}
const PageAsset& script() {
    return entry_ending_in(".js");
}
const PageAsset& style_sheet() {
    return entry_ending_in(".css");
}

std::string bytes_of(const PageAsset& asset) {
    return decompress_page_asset(asset).value();
}

std::string swap_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

TEST(PageAssets, EveryEntryDecompressesToItsRecordedSize) {
    ASSERT_FALSE(page_assets().empty());
    for (const PageAsset& asset : page_assets()) {
        SCOPED_TRACE(asset.path);
        EXPECT_TRUE(asset.path.starts_with('/'));
        const auto body = decompress_page_asset(asset);
        ASSERT_TRUE(body.has_value()) << body.error().chain();
        EXPECT_EQ(body->size(), asset.size);
        EXPECT_LT(asset.brotli.size(), asset.size) << "stored compressed";
    }
}

TEST(PageAssets, RequestsAreAnsweredByLookupWithTheTypeOfTheRequestedPath) {
    const std::string script_path(script().path);
    const std::string style_path(style_sheet().path);
    struct Case {
        std::string request;
        const PageAsset& answer;
        std::string content_type;
    };
    const std::vector<Case> cases{
        {"", document(), "text/html"},
        {"/", document(), "text/html"},
        {"/index.html", document(), "text/html"},
        {"/index", document(), "text/html"},           // the candidate followed by ".html"
        {"/settings", document(), "text/html"},        // a route name
        {"/favicon.svg", document(), "image/svg+xml"}, // labelled after the request, not the answer
        {swap_case("/index.html"), document(), "text/html"},
        {script_path, script(), "text/javascript"},
        {swap_case(script_path), document(), "text/javascript"}, // no exact entry: the document
        {style_path, style_sheet(), "text/css"},
        {"/assets/missing.js", document(), "text/javascript"},
        {"/assets/", document(), "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto response = serve_page_asset(c.request);
        ASSERT_TRUE(response.has_value()) << response.error().chain();
        EXPECT_TRUE(response->body == bytes_of(c.answer))
            << "answered by another entry than " << c.answer.path;
        EXPECT_EQ(response->content_type, c.content_type);
        EXPECT_THAT(response->headers, Contains(Pair("Content-Type", c.content_type)));
        EXPECT_THAT(response->headers,
                    Contains(Pair("Content-Security-Policy", std::string(page_content_security_policy))));
    }
}

TEST(PageAssets, FallbacksAreTriedInTheirOrder) {
    // Entries under made-up names, carrying the real streams so that each answer shows which one it was.
    const PageAsset index{"/index.html", document().brotli, document().size};
    const PageAsset guide_page{"/guide.html", style_sheet().brotli, style_sheet().size};
    const PageAsset guide_folder{"/guide/index.html", script().brotli, script().size};
    const PageAsset docs_folder{"/docs/index.html", script().brotli, script().size};
    const std::vector<PageAsset> table{docs_folder, guide_folder, guide_page, index};
    struct Case {
        std::string_view request;
        std::string_view answered_by;
    };
    for (const Case c : {Case{"/guide", "/guide.html"}, Case{"/guide.html", "/guide.html"},
                         Case{"/docs", "/docs/index.html"}, Case{"/docs/", "/index.html"},
                         Case{"/elsewhere", "/index.html"}, Case{"guide", "/guide.html"}}) {
        SCOPED_TRACE(c.request);
        const PageAsset* found = find_page_asset(c.request, table);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->path, c.answered_by);
    }
    EXPECT_EQ(find_page_asset("/elsewhere", std::vector<PageAsset>{guide_page}), nullptr);
    EXPECT_FALSE(serve_page_asset("/elsewhere", std::vector<PageAsset>{guide_page}).has_value());
}

TEST(PageAssets, ADamagedEntryIsAnErrorInsteadOfAWrongBody) {
    const PageAsset& real = script();
    std::vector<unsigned char> trailing(real.brotli.begin(), real.brotli.end());
    trailing.push_back(0);
    const std::vector<unsigned char> garbage(64, 0xAB);
    struct Case {
        const char* what;
        PageAsset asset;
    };
    const Case cases[] = {
        {"recorded size one short", {real.path, real.brotli, real.size - 1}},
        {"recorded size one over", {real.path, real.brotli, real.size + 1}},
        {"stream cut short", {real.path, real.brotli.first(real.brotli.size() / 2), real.size}},
        {"bytes after the stream", {real.path, trailing, real.size}},
        {"not a brotli stream", {real.path, garbage, real.size}},
    };
    ASSERT_TRUE(decompress_page_asset(real).has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto body = decompress_page_asset(c.asset);
        ASSERT_FALSE(body.has_value());
        EXPECT_NE(body.error().top().find(real.path), std::string::npos) << body.error().top();
    }
}

TEST(PageAssets, EveryReferenceOfTheDocumentIsAnEntryOfTheTable) {
    const std::string html = bytes_of(document());
    const std::regex reference(R"re((?:src|href)\s*=\s*"([^"]*)")re");
    int resolved = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), reference); it != std::sregex_iterator();
         ++it) {
        std::string target = (*it)[1];
        SCOPED_TRACE(target);
        if (target.starts_with("data:")) {
            continue; // carried by the document itself
        }
        ASSERT_FALSE(target.starts_with("http:") || target.starts_with("https:") || target.starts_with("//"))
            << "the page must not load anything from elsewhere";
        // Relative to "/index.html".
        if (target.starts_with("./")) {
            target.erase(0, 2);
        }
        if (!target.starts_with('/')) {
            target.insert(0, "/");
        }
        const auto assets = page_assets();
        EXPECT_TRUE(std::ranges::find(assets, target, &PageAsset::path) != assets.end());
        ++resolved;
    }
    EXPECT_GE(resolved, 2) << "the script and the style sheet";
}

TEST(PageAssets, ThePolicyAllowsWhatThePageLoads) {
    // Fonts (and any other resource of the style sheet) must be carried inline: the policy allows data:
    // fonts and nothing from elsewhere.
    // (Found by hand: libstdc++'s std::regex recurses per character and overflows on the long font data.)
    const std::string css = bytes_of(style_sheet());
    int fonts = 0;
    for (auto at = css.find("url("); at != std::string::npos; at = css.find("url(", at + 4)) {
        std::string_view target = std::string_view(css).substr(at + 4, 80);
        while (!target.empty() &&
               (target.front() == ' ' || target.front() == '"' || target.front() == '\'')) {
            target.remove_prefix(1);
        }
        EXPECT_TRUE(target.starts_with("data:")) << target;
        fonts += target.starts_with("data:font/") ? 1 : 0;
    }
    EXPECT_GE(fonts, 1);
    EXPECT_NE(page_content_security_policy.find("font-src data:"), std::string_view::npos);
    // The page's own request to the local engine.
    EXPECT_NE(bytes_of(script()).find("http://127.0.0.1:11434/"), std::string::npos);
    EXPECT_NE(page_content_security_policy.find("connect-src http://127.0.0.1:11434"),
              std::string_view::npos);
}

} // namespace
} // namespace halvaro::app

#include <halvaro/core/model_pull.hpp>
#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/testing/closed_port.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/run_async.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using testing::ChunkGate;
using testing::ClosedPort;
using testing::FakeHttpServer;
using testing::Reply;
using testing::run_async;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

TEST(PullProgress, PercentDividesFirstInFloatingPointCutsAndSaturates) {
    struct Case {
        std::uint64_t completed;
        std::uint64_t total;
        std::uint64_t percent;
    };
    const Case cases[] = {
        {29, 100, 28},         // 0.29 * 100.0 is 28.999...: division first, then the cut
        {1000, 4000, 25},      // exact
        {5000, 4000, 125},     // more than the total is not capped at 100
        {7, 0, 0},             // no total
        {0, 0, 0},             // nothing at all
        {u64_max, 1, u64_max}, // 2^64 * 100 does not fit: the largest value
        {u64_max, u64_max, 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pull_percent(c.completed, c.total), c.percent) << c.completed << " of " << c.total;
    }
}

TEST(PullProgress, ALineGivesItsStatusAndCountsWithZerosForAnythingElse) {
    struct Case {
        const char* line;
        std::optional<PullProgress> progress; // null: skipped
        std::optional<std::string> error = std::nullopt;
    };
    const Case cases[] = {
        {R"({"status":"pulling manifest"})", PullProgress{"pulling manifest", 0, 0, 0}},
        {R"({"status":"pulling","digest":"sha256:1","total":4000,"completed":1000})",
         PullProgress{"pulling", 4000, 1000, 25}},
        // Negative, fractional and exponent counts, and a status of another kind, read as missing.
        {R"({"status":5,"total":-4,"completed":1.5})", PullProgress{"", 0, 0, 0}},
        {R"({"total":1e3,"completed":10})", PullProgress{"", 0, 10, 0}},
        {R"({"total":18446744073709551616,"completed":1})", PullProgress{"", 0, 1, 0}}, // beyond u64
        {R"([1,2])", PullProgress{"", 0, 0, 0}},                                        // not an object
        {R"("text")", PullProgress{"", 0, 0, 0}},
        {R"({"error":"pull model manifest: file does not exist"})", PullProgress{"", 0, 0, 0},
         "pull model manifest: file does not exist"},
        {R"({"status":"x","error":{"code":1}})", PullProgress{"x", 0, 0, 0}}, // only a string error counts
        {R"({"status":"a","status":"b"})", PullProgress{"b", 0, 0, 0}},       // the last of a key wins
        {"not json", std::nullopt},
        {R"({"status":"x"} trailing)", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = read_pull_line(c.line);
        ASSERT_EQ(read.has_value(), c.progress.has_value()) << c.line;
        if (read) {
            EXPECT_EQ(read->progress, *c.progress) << c.line;
            EXPECT_EQ(read->error, c.error) << c.line;
        }
    }
}

std::vector<std::string> split_stream(const std::vector<std::string_view>& pieces) {
    PullStreamSplitter splitter;
    std::vector<std::string> lines;
    for (const auto piece : pieces) {
        for (auto& line : splitter.feed(piece)) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

TEST(PullStreamSplitter, GivesTheSameLinesWhereverTheStreamIsCut) {
    // Multibyte characters, CRLF, blank and white-space lines, Unicode white space, an invalid byte, and a
    // last line without a line feed.
    const std::string stream = "{\"status\":\"caf\xC3\xA9 \xE2\x82\xAC\"}\r\n"
                               "\n"
                               "  \t \r\n"
                               "\xC2\xA0{\"status\":\"\xF0\x9F\x98\x80\"}\xE3\x80\x80\n"
                               "bad \xFF byte\n"
                               "{\"status\":\"tail\"}";
    const std::vector<std::string> expected = {
        "{\"status\":\"caf\xC3\xA9 \xE2\x82\xAC\"}",
        "{\"status\":\"\xF0\x9F\x98\x80\"}",
        "bad \xEF\xBF\xBD byte",
    };
    EXPECT_EQ(split_stream({stream}), expected);
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        const std::string_view all(stream);
        EXPECT_EQ(split_stream({all.substr(0, cut), all.substr(cut)}), expected) << "cut at " << cut;
    }
    for (std::size_t first = 0; first <= stream.size(); ++first) {
        for (std::size_t second = first; second <= stream.size(); second += 7) {
            const std::string_view all(stream);
            ASSERT_EQ(
                split_stream({all.substr(0, first), all.substr(first, second - first), all.substr(second)}),
                expected)
                << "cuts at " << first << " and " << second;
        }
    }
}

TEST(PullStreamSplitter, DropsALineLongerThanTheLimitAndGoesOnWithTheNext) {
    const std::size_t limit = PullStreamSplitter::max_line_bytes;
    const std::string at_limit(limit, 'a');
    const std::string over_limit(limit + 1, 'b');
    EXPECT_EQ(split_stream({at_limit, "\n"}), std::vector<std::string>{at_limit});
    EXPECT_EQ(split_stream({over_limit, "\nnext\n"}), std::vector<std::string>{"next"});
    // Passing the limit over several pieces, with the line feed arriving much later.
    EXPECT_EQ(split_stream({std::string(limit / 2, 'c'), std::string(limit / 2, 'c'), "cc",
                            std::string(limit, 'c'), "c\nafter\n"}),
              std::vector<std::string>{"after"});
}

// A pull reply whose pieces go out only as the callbacks show that the earlier ones were handled.
struct GatedPull {
    std::vector<std::string> pieces;
    // For each expected record: its status and the piece that completes its line.
    std::vector<std::pair<std::string, std::size_t>> records;
};

TEST(OllamaSetupPull, ReportsEachLineAsItCompletesBeforeTheNextPieceIsWritten) {
    const GatedPull cases[] = {
        // A line split across pieces is reported once, whole, when its end arrives.
        {{"{\"status\":\"pull", "ing manifest\"}\n"}, {{"pulling manifest", 1}}},
        // Three lines in one piece: three calls before the next piece.
        {{"{\"status\":\"a\"}\n{\"status\":\"b\"}\n{\"status\":\"c\"}\n", "{\"status\":\"d\"}\n"},
         {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 1}}},
        // Carriage returns before the line feeds.
        {{"{\"status\":\"a\"}\r\n", "{\"status\":\"b\"}\r", "\n"}, {{"a", 0}, {"b", 2}}},
        // Blank and white-space lines are skipped.
        {{"\n \t\n", "{\"status\":\"x\"}\n", "\r\n"}, {{"x", 1}}},
        // A line that is not JSON is skipped and the pull goes on.
        {{"not json\n", "{\"status\":\"after\"}\n"}, {{"after", 1}}},
        // A last line without a line feed is never reported.
        {{"{\"status\":\"a\"}\n{\"status\":\"tail\"}"}, {{"a", 0}}},
        // A character split between two pieces arrives whole.
        {{"{\"status\":\"caf\xC3", "\xA9\"}\n"}, {{"caf\xC3\xA9", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pieces.front());
        FakeHttpServer engine;
        auto gate = std::make_shared<ChunkGate>();
        engine.on("POST", "/api/pull", Reply{.status = 200, .chunks = c.pieces, .chunk_gate = gate});

        // expected_by[i]: how many records pieces 0 to i give.
        std::vector<std::size_t> expected_by(c.pieces.size(), 0);
        for (const auto& [status, piece] : c.records) {
            for (std::size_t i = piece; i < expected_by.size(); ++i) {
                ++expected_by[i];
            }
        }
        std::vector<std::pair<std::string, std::size_t>> seen; // status, the last piece let go then
        // Lets the next piece go once every record of the pieces already out has been reported.
        const auto release_when_handled = [&] {
            while (gate->released() < c.pieces.size() &&
                   (gate->released() == 0 || expected_by[gate->released() - 1] == seen.size())) {
                gate->release();
            }
        };
        release_when_handled();
        const OllamaSetup setup(engine.base_url());
        auto pulled = run_async(setup.pull_model("qwen2.5:7b",
                                                 [&](const PullProgress& progress) {
                                                     seen.emplace_back(progress.status, gate->released() - 1);
                                                     release_when_handled();
                                                 }),
                                5s);
        ASSERT_TRUE(pulled) << pulled.error().chain();
        EXPECT_EQ(seen, c.records);
    }
}

TEST(OllamaSetupPull, PostsTheNameWithStreamTrueAsJson) {
    FakeHttpServer engine;
    engine.on("POST", "/api/pull", Reply{.status = 200, .chunks = {"{\"status\":\"success\"}\n"}});
    for (const std::string name : {"qwen2.5:7b", ""}) {
        std::vector<PullProgress> seen;
        auto pulled = run_async(
            OllamaSetup(engine.base_url() + "/").pull_model(name, [&](const PullProgress& progress) {
                seen.push_back(progress);
            }));
        ASSERT_TRUE(pulled) << pulled.error().chain();
        EXPECT_EQ(seen, (std::vector<PullProgress>{{"success", 0, 0, 0}}));
    }
    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target, "/api/pull");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[0].body, R"({"name":"qwen2.5:7b","stream":true})");
    EXPECT_EQ(requests[1].body, R"({"name":"","stream":true})"); // sent unchecked
}

TEST(OllamaSetupPull, AnErrorLineIsReportedAndThenFailsThePull) {
    FakeHttpServer engine;
    engine.on("POST", "/api/pull",
              Reply{.status = 200,
                    .chunks = {"{\"status\":\"pulling\",\"total\":10,\"completed\":5}\n"
                               "{\"error\":\"pull model manifest: file does not exist\"}\n",
                               "{\"status\":\"never\"}\n"}});
    std::vector<PullProgress> seen;
    auto pulled =
        run_async(OllamaSetup(engine.base_url()).pull_model("nope", [&](const PullProgress& progress) {
            seen.push_back(progress);
        }));
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().top(), "pull stream reported an error");
    EXPECT_EQ(pulled.error().chain(),
              "pull stream reported an error: pull model manifest: file does not exist");
    EXPECT_EQ(seen, (std::vector<PullProgress>{{"pulling", 10, 5, 50}, {"", 0, 0, 0}}));
}

TEST(OllamaSetupPull, FailuresBeforeAndDuringTheStreamKeepTheirCauses) {
    FakeHttpServer engine;
    const ClosedPort closed;
    struct Case {
        const char* comment;
        std::string base_url;
        Reply reply;
        const char* top;
        const char* cause;
        std::vector<std::string> statuses; // reported before the failure
    };
    const Case cases[] = {
        {"the engine refuses the name",
         engine.base_url(),
         Reply::json(404, R"({"error":"not found"})"),
         "pull returned non-2xx",
         "HTTP status 404",
         {}},
        {"500", engine.base_url(), Reply::text(500, "boom"), "pull returned non-2xx", "HTTP status 500", {}},
        {"no engine listening",
         closed.base_url(),
         Reply{},
         "pull request failed",
         "error trying to connect",
         {}},
        {"the stream breaks off",
         engine.base_url(),
         Reply{.status = 200,
               .body = "{\"status\":\"pulling\"}\n{\"status\":\"cut off",
               .close_after_body_bytes = 30},
         "error reading pull stream",
         "",
         {"pulling"}},
    };
    for (const auto& c : cases) {
        engine.on("POST", "/api/pull", c.reply);
        std::vector<std::string> seen;
        auto pulled = run_async(OllamaSetup(c.base_url).pull_model("m", [&](const PullProgress& progress) {
            seen.push_back(progress.status);
        }));
        ASSERT_FALSE(pulled) << c.comment;
        EXPECT_EQ(pulled.error().top(), c.top) << c.comment;
        EXPECT_GE(pulled.error().depth(), 2U) << c.comment;
        EXPECT_THAT(pulled.error().chain(), ::testing::HasSubstr(c.cause)) << c.comment;
        EXPECT_EQ(seen, c.statuses) << c.comment;
    }
}

} // namespace
} // namespace halvaro::core

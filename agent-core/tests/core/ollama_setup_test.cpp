/*
 * Tests the manager of a local Ollama engine against a fake HTTP server, a closed port and fake
 * `ollama` programs in temporary folders. list_models fetches /api/tags, keeps the engine's order
 * and fills missing members with defaults. Each of its failures is a named top error over the
 * cause that produced it. check_ollama reports running whenever the engine answers 2xx. Otherwise
 * it runs `ollama --version` under a time limit to tell installed from not installed. The engine
 * program inside the data folder is used only when its owners and permissions rule out another
 * user having put it there.
 */
#include "ollama_setup_fixture.hpp"

#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/testing/closed_port.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/run_async.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ClosedPort;
using testing::FakeHttpServer;
using testing::FakePrograms;
using ::testing::HasSubstr;
using testing::Reply;
using testing::run_async;
using testing::setup_for;
using testing::TempDir;

// The first entry has every member that is read plus an unread digest, and the second has only a
// name. There is also an unread top-level member. The expected lists below rely on the second
// entry getting size 0 and an empty modified_at.
constexpr const char* two_models =
    R"({"models":[{"name":"qwen2.5:7b","size":4683087332,"modified_at":"2024-09-20T10:00:00Z","digest":"x"},)"
    R"({"name":"llama3"}],"other":1})";

TEST(OllamaSetup, DropsEveryTrailingSlashAndAsksForTheTagsWithoutAuthentication) {
    FakeHttpServer engine;
    engine.on("GET", "/api/tags", Reply::json(200, two_models));
    FakePrograms programs;
    TempDir data;
    // Three slashes are appended to show that all of them are stripped, not just one. base_url
    // then equals the server's own address.
    const auto setup = setup_for(engine.base_url() + "///", programs, data);
    EXPECT_EQ(setup.base_url(), engine.base_url());
    auto models = run_async(setup.list_models());
    ASSERT_TRUE(models) << models.error().chain();
    const auto request = engine.requests().at(0);
    EXPECT_EQ(request.target, "/api/tags");
    // No Authorization header and an empty body: the tags are fetched with a bare GET.
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.body, "");
}

TEST(OllamaSetup, ListsTheModelsInTheEnginesOrderWithDefaultsForMissingMembers) {
    FakeHttpServer engine;
    engine.on("GET", "/api/tags", Reply::json(200, two_models));
    FakePrograms programs;
    TempDir data;
    auto models = run_async(setup_for(engine.base_url(), programs, data).list_models());
    ASSERT_TRUE(models) << models.error().chain();
    EXPECT_EQ(*models, (std::vector<ModelInfo>{{"qwen2.5:7b", 4683087332, "2024-09-20T10:00:00Z"},
                                               {"llama3", 0, ""}}));
    // The dumped object lists modified_at, name and size in that order, and size stays a number.
    EXPECT_EQ(support::dump_json(model_info_json(models->at(0))),
              R"({"modified_at":"2024-09-20T10:00:00Z","name":"qwen2.5:7b","size":4683087332})");
}

TEST(OllamaSetup, ListModelsReadsAnyStatusBelow400AndNamesEachFailure) {
    FakeHttpServer engine;
    const ClosedPort closed;
    struct Case {
        const char* comment;
        Reply reply;
        std::optional<std::size_t> listed; // null: fails
        const char* top = "";
        const char* cause = "";
    };
    // Each row either gives how many models are listed, or gives the top error and a fragment of
    // the cause chain. An empty cause fragment matches any chain, so those rows check only the top
    // error and the depth.
    const Case cases[] = {
        {"200 without `models` is an empty list", Reply::json(200, R"({"other":[]})"), 0},
        {"a 3xx without a location is read like 2xx", Reply::json(300, two_models), 2},
        {"404", Reply::json(404, two_models), {}, "list_models non-2xx", "HTTP status 404"},
        {"500", Reply::text(500, "boom"), {}, "list_models non-2xx", "HTTP status 500"},
        {"599, the last failing status", Reply::text(599, ""), {}, "list_models non-2xx", "HTTP status 599"},
        {"a body that is not JSON", Reply::text(200, "<html>"), {}, "list_models parse failed", ""},
        {"an empty body", Reply{.status = 204}, {}, "list_models parse failed", ""},
        {"`models` that is not an array",
         Reply::json(200, R"({"models":{}})"),
         {},
         "list_models parse failed",
         "expected a sequence"},
        {"`models` null", Reply::json(200, R"({"models":null})"), {}, "list_models parse failed", ""},
        {"an entry without a name",
         Reply::json(200, R"({"models":[{"size":1}]})"),
         {},
         "list_models parse failed",
         "missing field `name`"},
        {"a negative size",
         Reply::json(200, R"({"models":[{"name":"a","size":-1}]})"),
         {},
         "list_models parse failed",
         "size"},
        {"a key given twice",
         Reply::json(200, R"({"models":[{"name":"a","name":"b"}]})"),
         {},
         "list_models parse failed",
         "duplicate field `name`"},
        {"a body cut short",
         Reply{.status = 200, .body = two_models, .close_after_body_bytes = 10},
         {},
         "list_models parse failed",
         ""},
    };
    FakePrograms programs;
    TempDir data;
    // One server serves every row. Each row replaces the /api/tags handler and builds a fresh
    // manager, so no row sees another's reply.
    for (const auto& c : cases) {
        engine.on("GET", "/api/tags", c.reply);
        auto models = run_async(setup_for(engine.base_url(), programs, data).list_models());
        if (c.listed) {
            ASSERT_TRUE(models) << c.comment << ": " << models.error().chain();
            EXPECT_EQ(models->size(), *c.listed) << c.comment;
            continue;
        }
        // A failure keeps at least two layers, the named top and its cause. The cause text must
        // appear somewhere in the whole chain.
        ASSERT_FALSE(models) << c.comment;
        EXPECT_EQ(models.error().top(), c.top) << c.comment;
        EXPECT_GE(models.error().depth(), 2U) << c.comment << ": the cause is kept";
        EXPECT_THAT(models.error().chain(), HasSubstr(c.cause)) << c.comment;
    }

    // A closed port fails before any status or body exists, so the top names the request and the
    // cause comes from the connect attempt.
    auto unreachable = run_async(setup_for(closed.base_url(), programs, data).list_models());
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().top(), "list_models request failed");
    EXPECT_THAT(unreachable.error().chain(), HasSubstr("error trying to connect"));
}

// Regression: a key repeated anywhere, even inside an entry's `details`, which nothing reads, made the
// whole list unreadable, so the node reported no models at all.
TEST(OllamaSetup, TheModelListSkipsRepeatedKeysItDoesNotReadAndRefusesARepeatedKnownOne) {
    FakeHttpServer engine;
    FakePrograms programs;
    TempDir data;
    // One entry as the engine lists it, with `details` (and the rest of the entry) spliced in.
    const auto reply_with = [](std::string_view details, std::string_view entry_tail = "",
                               std::string_view reply_tail = "") {
        // Splices details after the members that are read. entry_tail goes just before the entry's
        // closing brace and reply_tail just before the reply's, so a repeated key can be placed at
        // entry level or at top level.
        return std::string(R"({"models":[{"name":"llama3:8b","model":"llama3:8b",)") +
               R"("modified_at":"2024-05-01T10:00:00Z","size":4661224676,"digest":"365c",)" +
               R"("details":)" + std::string(details) + std::string(entry_tail) + "}]" +
               std::string(reply_tail) + "}";
    };
    // Shaped like what the engine reports and free of repeated keys. Rows that repeat a key
    // elsewhere use it.
    constexpr std::string_view details =
        R"({"parent_model":"","format":"gguf","family":"llama","families":["llama"],)"
        R"("parameter_size":"8.0B","quantization_level":"Q4_0"})";
    struct Case {
        const char* comment;
        std::string body;
        const char* refused = nullptr; // null: the one model is listed
    };
    // Repeats in members nothing reads are accepted, at any depth and even when details itself
    // repeats. A repeat of name, size, modified_at or models is refused, even with the same value.
    const Case cases[] = {
        {"no key repeated", reply_with(details)},
        {"`family` twice in `details`",
         reply_with(R"({"format":"gguf","family":"llama","families":["llama"],"family":"llama"})")},
        {"a key twice in an object inside an array inside `details`",
         reply_with(R"({"adapters":[{"id":1,"id":2}],"format":"gguf"})")},
        {"`details` twice, each with a repeated key",
         reply_with(R"({"a":1,"a":2})", R"(,"details":{"b":1,"b":2})")},
        {"an unread key of the entry twice", reply_with(details, R"(,"digest":"other")")},
        {"an unread key of the reply twice", reply_with(details, "", R"(,"x":{"y":1,"y":1},"x":2)")},
        {"`name` twice", reply_with(details, R"(,"name":"mistral")"), "duplicate field `name`"},
        {"`size` twice, with the same value", reply_with(details, R"(,"size":4661224676)"),
         "duplicate field `size`"},
        {"`modified_at` twice", reply_with(details, R"(,"modified_at":"")"), "duplicate field `modified_at`"},
        {"`models` twice", reply_with(details, "", R"(,"models":[])"), "duplicate field `models`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        engine.on("GET", "/api/tags", Reply::json(200, c.body));
        const auto setup = setup_for(engine.base_url(), programs, data);
        auto models = run_async(setup.list_models());
        // Asked of the same manager, to show how a refused list affects the status.
        const OllamaStatus status = run_async(setup.check_ollama());
        if (c.refused == nullptr) {
            ASSERT_TRUE(models) << models.error().chain();
            EXPECT_EQ(*models, (std::vector<ModelInfo>{{"llama3:8b", 4661224676, "2024-05-01T10:00:00Z"}}));
            EXPECT_TRUE(status == OllamaStatus{OllamaStatus::Running{{"llama3:8b"}}});
            continue;
        }
        ASSERT_FALSE(models);
        EXPECT_EQ(models.error().top(), "list_models parse failed");
        EXPECT_EQ(models.error().root(), c.refused);
        // A refused list still reads as running, because the engine answered 2xx. It just carries
        // no model names.
        EXPECT_TRUE(status == OllamaStatus{OllamaStatus::Running{}});
    }
}

// What the engine does, and what the `ollama` program does, for the status matrix.
enum class Engine { answers_2xx, answers_500, down };
// With missing no program is added at all. hangs writes its mark and then sleeps far past the
// version time limit.
enum class Program { exits_0, exits_1, missing, hangs };

TEST(OllamaSetup, StatusCheckRunsTheVersionQueryOnlyWhenTheEngineDoesNotAnswer2xx) {
    FakeHttpServer engine;
    const ClosedPort closed;
    TempDir data;
    TempDir marks;
    // Each fake program appends its arguments to this file, which shows whether the version query
    // ran and with what.
    const auto ran = marks / "ran";
    constexpr auto version_limit = 300ms;
    for (const Engine e : {Engine::answers_2xx, Engine::answers_500, Engine::down}) {
        for (const Program p : {Program::exits_0, Program::exits_1, Program::missing, Program::hangs}) {
            SCOPED_TRACE("engine " + std::to_string(static_cast<int>(e)) + ", program " +
                         std::to_string(static_cast<int>(p)));
            // Cleared before each combination, so a mark left by the previous one cannot pass for
            // a query.
            std::filesystem::remove(ran);
            engine.on("GET", "/api/tags",
                      e == Engine::answers_2xx ? Reply::json(200, two_models) : Reply::text(500, "down"));
            // A fresh set per combination; for missing nothing is added, so no ollama can be found
            // on the search path.
            FakePrograms programs;
            const std::string mark = "echo \"$@\" >> '" + ran.string() + "'\n";
            if (p == Program::exits_0) {
                programs.add("ollama", mark + "echo 'ollama version is 0.1.0'\nexit 0\n");
            } else if (p == Program::exits_1) {
                programs.add("ollama", mark + "echo failing >&2\nexit 1\n");
            } else if (p == Program::hangs) {
                // exec makes sleep the program's own process, and the check must stop waiting for
                // it long before the 30 seconds pass.
                programs.add("ollama", mark + "exec sleep 30\n");
            }
            const auto setup = setup_for(e == Engine::down ? closed.base_url() : engine.base_url(), programs,
                                         data, {.version_time_limit = version_limit});

            const auto started = Clock::now();
            const OllamaStatus status = run_async(setup.check_ollama());
            const auto took = Clock::now() - started;

            // Running with both names whenever the engine answers 2xx. Otherwise the status is
            // installed-not-running only if the version query exits 0. A failing, missing or
            // hanging program gives not installed.
            OllamaStatus expected{OllamaStatus::NotInstalled{}};
            if (e == Engine::answers_2xx) {
                expected = OllamaStatus{OllamaStatus::Running{{"qwen2.5:7b", "llama3"}}};
            } else if (p == Program::exits_0) {
                expected = OllamaStatus{OllamaStatus::InstalledNotRunning{}};
            }
            EXPECT_TRUE(status == expected) << "state " << status.state.index();
            // The query runs only when the engine does not answer 2xx and a program exists. A
            // hanging program counts, because it writes its mark before sleeping.
            const bool queried = e != Engine::answers_2xx && p != Program::missing;
            EXPECT_EQ(std::filesystem::exists(ran), queried);
            if (queried) {
                // A single line reading --version shows one call with exactly that argument.
                EXPECT_EQ(testing::read_file(ran), "--version\n");
            }
            // Only the limit ends a hang, so the check cannot finish sooner than 300 ms.
            if (p == Program::hangs && queried) {
                EXPECT_GE(took, version_limit);
            }
            // 5 s is far under the 30 s sleep, which shows that every hang was cut short.
            EXPECT_LT(took, 5s);
        }
    }
}

// Regression: the engine folder's program ran as this user whoever had put it there: with a data folder
// that others may write to, a program that another user planted ran as this one.
TEST(OllamaSetup, TheInstalledProgramRunsOnlyWhenNoOneElseCanHavePutItThere) {
    namespace fs = std::filesystem;
    using P = fs::perms;
    const P wide = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec; // 0755
    const ClosedPort closed;
    TempDir marks;
    // Changes what an installation left, or says that it cannot (handing a file to another user needs root).
    using Spoil = std::function<bool(const fs::path& data)>;
    // Sets the permissions of a path relative to the data folder and always reports success.
    const auto mode = [](const char* relative, P perms) -> Spoil {
        return [=](const fs::path& data) {
            fs::permissions(data / relative, perms);
            return true;
        };
    };
    // Returns false when the handover is impossible, and that turns the row into a skipped one.
    const auto stranger = [](const char* relative) -> Spoil {
        return [=](const fs::path& data) { return testing::give_to_another_user(data / relative); };
    };
    struct Case {
        const char* comment;
        Spoil spoil;
        bool used;
    };
    // used says whether the data folder's program is expected to run. Only the untouched layout
    // and the one readable by all keep it.
    const Case cases[] = {
        {"as an installation leaves it", [](const fs::path&) { return true; }, true},
        {"others may read and run all of it", mode("engine", wide), true},
        {"the program is group-writable", mode("engine/bin/ollama", wide | P::group_write), false},
        {"others may write to the program", mode("engine/bin/ollama", wide | P::others_write), false},
        {"its folder is group-writable", mode("engine/bin", wide | P::group_write), false},
        {"others may write to the engine folder", mode("engine", P::owner_all | P::others_all), false},
        {"the data folder is group-writable", mode(".", P::owner_all | P::group_all), false},
        {"the program is a link to one of this user's",
         [](const fs::path& data) {
             // The program moves up a level and a link takes its place. The path becomes a link
             // even though the target is this user's and keeps its permissions.
             fs::rename(data / "engine/bin/ollama", data / "engine/ollama");
             fs::create_symlink(data / "engine/ollama", data / "engine/bin/ollama");
             return true;
         },
         false},
        {"the program is another user's", stranger("engine/bin/ollama"), false},
        {"its folder is another user's", stranger("engine/bin"), false},
        {"the engine folder is another user's", stranger("engine"), false},
    };
    std::vector<std::string> skipped;
    int run = 0;
    for (const auto& c : cases) {
        // Each row runs with and without a PATH program. A refused installed program falls back to
        // the PATH one, and the expected mark shows that a trusted installed one is preferred over
        // it.
        for (const bool on_path : {true, false}) {
            SCOPED_TRACE(std::string(c.comment) + (on_path ? ", one on the PATH" : ", none on the PATH"));
            // A mark file numbered per run, so marks never leak between runs.
            const fs::path ran = marks / std::to_string(++run);
            TempDir data;
            fs::create_directories(data / "engine/bin");
            // The layout an installation leaves: the engine folder owner-only, and bin and the
            // program 0755.
            fs::permissions(data / "engine", P::owner_all);
            fs::permissions(data / "engine/bin", wide);
            testing::write_fake_program(data / "engine/bin", "ollama",
                                        "echo installed \"$@\" >> '" + ran.string() + "'\nexit 0\n");
            fs::permissions(data / "engine/bin/ollama", wide);
            // A false return means this layout could not be made. The row is recorded for the
            // closing skip and not tested.
            if (!c.spoil(data.path())) {
                skipped.emplace_back(c.comment);
                continue;
            }
            FakePrograms programs;
            if (on_path) {
                programs.add("ollama", "echo path \"$@\" >> '" + ran.string() + "'\nexit 0\n");
            }
            // The closed port never answers, which forces the version query. Readiness is given
            // zero attempts for the start.
            const auto setup = setup_for(closed.base_url(), programs, data, {.readiness = {.attempts = 0}});

            const OllamaStatus status = run_async(setup.check_ollama());
            // Read before the start, because the started server appends more lines to the same
            // mark.
            const std::string queried = fs::exists(ran) ? testing::read_file(ran) : "";
            // The server that the start runs goes on on its own (and writes to another line of the mark).
            const auto started = run_async(setup.start_ollama_server());
            // Some program runs whenever the installed one is kept or one is on the PATH. With
            // neither, nothing runs and the spawn fails.
            if (c.used || on_path) {
                EXPECT_TRUE(status == OllamaStatus{OllamaStatus::InstalledNotRunning{}});
                EXPECT_EQ(queried, c.used ? "installed --version\n" : "path --version\n");
                EXPECT_TRUE(started) << started.error().chain();
            } else {
                EXPECT_TRUE(status == OllamaStatus{OllamaStatus::NotInstalled{}});
                EXPECT_EQ(queried, "");
                EXPECT_FALSE(started);
                // Guarded so that a start that wrongly succeeds does not read error() from a
                // value.
                if (!started) {
                    EXPECT_EQ(started.error().top(), "failed to spawn `ollama serve`");
                }
            }
        }
    }
    // The skip comes only after every row ran, so rows that need no root are still checked without
    // it.
    if (!skipped.empty()) {
        GTEST_SKIP() << "handing a file to another user needs root; skipped " << skipped.size()
                     << " rows, the first: " << skipped.front();
    }
}

// A 2xx answer alone means running. With no ollama program, bodies that lack models, lack a name
// or are not JSON still give running with no names.
TEST(OllamaSetup, AnEngineAnswering2xxRunsEvenWhenItsListCannotBeRead) {
    FakeHttpServer engine;
    FakePrograms programs; // holds no `ollama`
    TempDir data;
    // The three bodies fail in different ways: no models member, an entry without a name, and text
    // that is not JSON.
    for (const char* body : {R"({"other":1})", R"({"models":[{"size":1}]})", "not json"}) {
        engine.on("GET", "/api/tags", Reply::json(200, body));
        const OllamaStatus status = run_async(setup_for(engine.base_url(), programs, data).check_ollama());
        EXPECT_TRUE(status == OllamaStatus{OllamaStatus::Running{}}) << body;
    }
}

} // namespace
} // namespace halvaro::core

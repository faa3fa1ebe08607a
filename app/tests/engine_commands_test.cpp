/*
 * Tests the desktop app's engine commands end to end through the dispatcher: status checks, model
 * pulls, engine installation and the model list, plus the size formatter they share. Each fixture
 * points the engine URL, the program search path and the data folder at the test's own fake HTTP
 * servers, fake shell programs and temporary folders, so every answer comes from the fakes. The
 * base fixture also puts a decoy engine into the configuration and fails in TearDown if any
 * command asked it. Most tests run a table of cases in one fixture, so each case first clears or
 * replaces the files, routes and engine settings it reads.
 */
#include "desktop_fixture.hpp"
#include "halvaro/app/engine_commands.hpp"

#include <halvaro/net/tls.hpp>
#include <halvaro/platform/process.hpp>
#include <halvaro/support/json.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/running_program.hpp>
#include <halvaro/testing/tar_archive.hpp>
#include <halvaro/testing/temp_dir.hpp>
#include <halvaro/testing/test_ca.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>

namespace halvaro::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Json;
using ::testing::ElementsAre;
using testing::Reply;
using testing::TempDir;
using testing_support::DesktopTest;

// One gibibyte, 2^30 bytes. The size cases below are written as fractions of it so that exact ties
// are easy to see.
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// size_human divides by 2^30 and rounds to one decimal, with ties going to the even digit. gib/4
// is exactly 0.25 and prints 0.2, and gib + gib/4 is 1.25 and prints 1.2, while one more byte
// breaks the tie and gives 1.3. A size of 0 prints an em dash, but a single byte prints 0.0 GB.
TEST(SizeHuman, GivesTheNearestTenthOfAGibibyteWithTiesToEven) {
    struct Case {
        const char* comment;
        std::uint64_t bytes;
        const char* text;
    };
    // 4683087332 / 1073741824 is about 4.36, hence 4.4 GB. The largest uint64, 2^64 - 1, is just
    // under 2^34 GiB and must print as 17179869184.0, so the integer part can neither overflow nor
    // lose digits.
    const Case cases[] = {
        {"nothing", 0, "\u2014"},
        {"one byte", 1, "0.0 GB"},
        {"just under a twentieth: down", gib / 20 - 1, "0.0 GB"},
        {"exactly a quarter, a tie: to the even 2", gib / 4, "0.2 GB"},
        {"exactly three quarters, a tie: to the even 8", gib / 4 * 3, "0.8 GB"},
        {"exactly 1 GiB", gib, "1.0 GB"},
        {"exactly 1.25 GiB, a tie: down to 1.2", gib + gib / 4, "1.2 GB"},
        {"one byte past 1.25 GiB: up", gib + gib / 4 + 1, "1.3 GB"},
        {"exactly 2.75 GiB, a tie: up to 2.8", 2 * gib + gib / 4 * 3, "2.8 GB"},
        {"4.34 GiB", 4660039516, "4.3 GB"},
        {"a 4.7 GB model as the engine lists it", 4683087332, "4.4 GB"},
        {"the largest size", std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"},
    };
    // The case comment is streamed with each failure, so the failing row is named.
    for (const auto& c : cases) {
        EXPECT_EQ(size_human(c.bytes), c.text) << c.comment;
    }
}

// A numeric locale whose decimal separator is a comma, for the scope, as GTK sets the C library's locale from
// the environment (C++'s global locale stays as it is). The system's own is used when it has one; otherwise
// one is generated into a folder of its own.
class DecimalCommaLocale {
public:
    // Tries the system's de_DE.UTF-8 first. If that fails, it compiles one with localedef into
    // dir_, points LOCPATH at that folder, and tries again. On either failure active_ stays false
    // and reason_ says why, and the caller uses that to skip.
    DecimalCommaLocale() {
        // A null name only queries the locale. The result is copied into a string because the
        // pointer that setlocale returns may be overwritten by its next call.
        previous_ = std::setlocale(LC_NUMERIC, nullptr);
        if (!activate()) {
            auto made = platform::run_process(
                platform::Command{.program = "localedef",
                                  .args = {"-i", "de_DE", "-f", "UTF-8", (dir_ / name).string()},
                                  .search_path = std::nullopt},
                60s);
            // made is empty only when localedef could not be started. A localedef that runs but
            // fails shows up as the second activate failing.
            if (!made) {
                reason_ = "localedef could not run: " + made.error().chain();
                return;
            }
            // Held in path_ so that LOCPATH stays set for as long as the object lives.
            path_.emplace("LOCPATH", dir_.path().string());
            if (!activate()) {
                reason_ = "no de_DE locale could be made (is the package locales installed?)";
            }
        }
    }
    // Restores the locale only if this object changed it, because activate already puts back any
    // locale it rejects.
    ~DecimalCommaLocale() {
        if (active_) {
            std::setlocale(LC_NUMERIC, previous_.c_str());
        }
    }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    [[nodiscard]] bool active() const noexcept { return active_; }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

private:
    static constexpr const char* name = "de_DE.UTF-8";

    // A locale that loads but does not use a comma as its decimal point would test nothing. It is
    // put back at once and counted as a failure.
    bool activate() {
        if (std::setlocale(LC_NUMERIC, name) == nullptr) {
            return false;
        }
        if (std::string(std::localeconv()->decimal_point) != ",") {
            std::setlocale(LC_NUMERIC, previous_.c_str());
            return false;
        }
        active_ = true;
        return true;
    }

    // Receives a locale made by localedef; LOCPATH names this folder.
    TempDir dir_;
    // Empty unless a locale had to be generated.
    std::optional<testing::ScopedEnv> path_;
    // The LC_NUMERIC name in force before construction, restored by activate and the destructor.
    std::string previous_;
    bool active_ = false;
    // Why no comma locale could be activated; empty when one is active.
    std::string reason_;
};

// The engine's list as the fake engine serves it: one full entry, one of size 0 and one of a
// single byte, so formatting covers 4.4 GB, the em dash and 0.0 GB. The second and third entries
// have no modified_at.
const char* const engine_tags =
    R"({"models":[{"name":"qwen2.5:7b","size":4683087332,"modified_at":"2024-09-20T10:00:00Z","digest":"x"},)"
    R"({"name":"llama3:8b","size":0},{"name":"tiny:1b","size":1}]})";
// Served only by the decoy, so a decoy name in any answer would show that the configured URL was
// asked.
const char* const decoy_tags = R"({"models":[{"name":"decoy:1b","size":5}]})";

// The engine commands through the dispatcher, with the local engine's address, its programs and its data
// folder pointed at the test's own. The configuration's `ollamaUrl` names a serving decoy that must never
// be asked.
class EngineCommandsTest : public DesktopTest {
protected:
    // The order is needed. The decoy route is set and its URL is written into the configuration
    // before make_context builds the context from it. Only after that can use_engine redirect the
    // context's engine to engine_.
    EngineCommandsTest() {
        decoy_.on("GET", "/api/tags", Reply::json(200, decoy_tags));
        core::AgentConfig c = config();
        c.ai_engine.ollama_url = decoy_.base_url();
        make_context(c);
        use_engine(engine_.base_url());
    }

    // Checked in TearDown so that the check covers every test of this fixture and the derived one,
    // after all of the test's calls.
    void TearDown() override {
        EXPECT_TRUE(decoy_.requests().empty()) << "a command asked the configured engine";
        DesktopTest::TearDown();
    }

    // Replaces the whole setup on each call, so no options carry over from an earlier case. The
    // search path and data folder are always forced to the test's own, whatever the caller passed.
    void use_engine(std::string url, core::OllamaSetupOptions setup = {}) {
        setup.search_path = programs_.search_path();
        setup.data_dir = data_.path();
        context_->engine.engine_url = std::move(url);
        context_->engine.setup = std::move(setup);
    }

    // The events sent since `from` (an earlier `shell_.emitted().size()`).
    [[nodiscard]] std::vector<std::string> events_since(std::size_t from) const {
        // min clamps the start, so a from larger than the list gives an empty result instead of an
        // iterator past the end.
        auto all = shell_.emitted();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    // The engine the commands are pointed at; each test or case adds its own routes.
    testing::FakeHttpServer engine_;
    testing::FakeHttpServer decoy_;
    // Data folder handed to the engine setup by use_engine.
    TempDir data_;
};

// ---- engine status ---------------------------------------------------------------------------------------

TEST_F(EngineCommandsTest, BothStatusCommandsReadTheEngineAndItsProgramAsEachSays) {
    // Each run of the fake program appends one line here, so the line count is the number of
    // version queries over both commands.
    const fs::path runs = dir_ / "version-runs";
    const std::string log = "echo run >> '" + runs.string() + "'\n";
    // The program exits 0, exits 1, is absent from the search path, or sleeps well past the 200 ms
    // version limit.
    enum class Program { exits_0, exits_1, missing, hangs };
    // lists_then_fails answers the first two list requests and gives a 500 to every later one.
    enum class Engine { serving, down, not_found, lists_then_fails };
    struct Case {
        const char* comment;
        Engine engine;
        Program program;
        const char* onboarding;
        const char* dashboard;
        std::size_t runs; // of `ollama --version`, over both commands
    };
    // Onboarding reports each model with size 0, while the dashboard keeps the engine's sizes and
    // adds sizeHuman.
    const char* const serving_onboarding =
        R"({"installed":true,"models":[{"name":"qwen2.5:7b","size":0},{"name":"llama3:8b","size":0},)"
        R"({"name":"tiny:1b","size":0}],"running":true})";
    const char* const serving_dashboard =
        R"({"installed":true,"models":[{"name":"qwen2.5:7b","size":4683087332,"sizeHuman":"4.4 GB"},)"
        R"({"name":"llama3:8b","size":0,"sizeHuman":"—"},{"name":"tiny:1b","size":1,"sizeHuman":"0.0 GB"}],)"
        R"("running":true})";
    const char* const installed_only = R"({"installed":true,"models":[],"running":false})";
    const char* const nothing = R"({"installed":false,"models":[],"running":false})";
    // A serving engine is reported as installed without ever running the program, whatever the
    // program does. When the engine is down and the program exits 0, onboarding counts it as
    // installed while the dashboard reports nothing. Each command runs the program once, giving 2
    // runs, and a hanging program still gives 2 because the limit bounds each run. A 404 on the
    // list counts as not serving.
    const Case cases[] = {
        {"serving, program fine: the program is not run", Engine::serving, Program::exits_0,
         serving_onboarding, serving_dashboard, 0},
        {"serving, program fails", Engine::serving, Program::exits_1, serving_onboarding, serving_dashboard,
         0},
        {"serving, no program: a serving engine is installed", Engine::serving, Program::missing,
         serving_onboarding, serving_dashboard, 0},
        {"serving, program hangs", Engine::serving, Program::hangs, serving_onboarding, serving_dashboard, 0},
        {"down, program fine: installed for onboarding only", Engine::down, Program::exits_0, installed_only,
         nothing, 2},
        {"down, program fails", Engine::down, Program::exits_1, nothing, nothing, 2},
        {"down, no program", Engine::down, Program::missing, nothing, nothing, 0},
        {"down, program hangs past its bound", Engine::down, Program::hangs, nothing, nothing, 2},
        {"answering 404 is not serving", Engine::not_found, Program::exits_0, installed_only, nothing, 2},
        {"the second list fails: the names of the first with size 0", Engine::lists_then_fails,
         Program::exits_0, serving_onboarding,
         R"({"installed":true,"models":[{"name":"qwen2.5:7b","size":0,"sizeHuman":"—"},)"
         R"({"name":"llama3:8b","size":0,"sizeHuman":"—"},{"name":"tiny:1b","size":0,"sizeHuman":"—"}],)"
         R"("running":true})",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        // Removing the previous case's log and program first makes counts start at zero and makes
        // a missing program really missing.
        fs::remove(runs);
        fs::remove(programs_.dir() / "ollama");
        switch (c.program) {
        case Program::exits_0:
            programs_.add("ollama", log + "exit 0\n");
            break;
        case Program::exits_1:
            programs_.add("ollama", log + "exit 1\n");
            break;
        case Program::hangs:
            // exec turns the shell into sleep, so the run lasts 30 s unless the 200 ms version
            // limit ends it.
            programs_.add("ollama", log + "exec sleep 30\n");
            break;
        case Program::missing:
            break;
        }
        // The onboarding check and the dashboard's status request are answered, the dashboard's list is not.
        auto asked = std::make_shared<std::atomic<int>>(0);
        switch (c.engine) {
        case Engine::serving:
            engine_.on("GET", "/api/tags", Reply::json(200, engine_tags));
            break;
        case Engine::not_found:
            engine_.on("GET", "/api/tags", Reply::text(404, "404 page not found"));
            break;
        case Engine::lists_then_fails:
            engine_.on("GET", "/api/tags", [asked](const testing::RecordedRequest&) {
                // fetch_add returns the previous count, so requests 0 and 1 get the list and later
                // ones get a 500.
                return asked->fetch_add(1) < 2 ? Reply::json(200, engine_tags) : Reply::text(500, "stopped");
            });
            break;
        case Engine::down:
            break;
        }
        // A down engine is the no_engine_ address. The 200 ms limit keeps the hanging case short.
        use_engine(c.engine == Engine::down ? no_engine_.base_url() : engine_.base_url(),
                   {.version_time_limit = 200ms});

        // The extra argument shows that the command ignores arguments it does not use.
        EXPECT_EQ(call("onboarding_check_ollama", Json{{"ignored", 1}}), std::string("ok:") + c.onboarding);
        EXPECT_EQ(call("dashboard_get_ollama_status"), std::string("ok:") + c.dashboard);
        // An absent log means the program never ran.
        const std::string ran = fs::exists(runs) ? testing::read_file(runs) : "";
        EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), static_cast<std::ptrdiff_t>(c.runs));
    }
    // The status commands emit no events in any case.
    EXPECT_TRUE(shell_.emitted().empty());
}

// Regression: with the engine down, every status call of a page that polls started a version query of its
// own, however many were still running.
TEST_F(EngineCommandsTest, StatusCallsThatOverlapShareOneCheckOfTheEngine) {
    const fs::path runs = dir_ / "version-runs";
    // The gate holds every run of the program at wait_lines until it is opened, so the first
    // version query is still running when all six calls arrive.
    testing::ProgramGate gate;
    programs_.add("ollama", "echo run >> '" + runs.string() + "'\n" + gate.wait_lines() + "exit 0\n");
    // The limit is three times the test's patience, so the query ends through the gate and not by
    // time.
    use_engine(no_engine_.base_url(), {.version_time_limit = 3 * testing_support::patience});

    std::vector<std::pair<std::future<IpcAnswer>, const char*>> answers;
    // Three rounds of both commands give six overlapping calls. Onboarding reports installed
    // because the program exits 0, while the dashboard does not because the engine is down.
    for (int i = 0; i < 3; ++i) {
        for (const auto& [command, answer] :
             {std::pair{"onboarding_check_ollama", R"(ok:{"installed":true,"models":[],"running":false})"},
              std::pair{"dashboard_get_ollama_status",
                        R"(ok:{"installed":false,"models":[],"running":false})"}}) {
            auto future = invoke(command, Json::object());
            ASSERT_TRUE(future);
            answers.emplace_back(std::move(*future), answer);
        }
    }
    // Waits for the first run to reach the gate, then for all six calls to be waiting on the
    // shared check. Only then is the gate opened, so no call can start after the check ends.
    ASSERT_TRUE(gate.wait_for_arrivals(1, testing_support::patience));
    ASSERT_TRUE(context_->engine.status->wait_for_waiters(answers.size(), testing_support::patience));
    gate.open();
    for (auto& [future, answer] : answers) {
        EXPECT_EQ(wait(future), answer);
    }
    // Six calls, one run of the program.
    EXPECT_EQ(testing::count_lines(runs), 1U);

    // Once it has ended, the next call checks afresh.
    EXPECT_EQ(call("dashboard_get_ollama_status"), R"(ok:{"installed":false,"models":[],"running":false})");
    EXPECT_EQ(testing::count_lines(runs), 2U);
}

TEST_F(EngineCommandsTest, SizesAreWrittenWithAPointUnderADecimalCommaLocale) {
    engine_.on("GET", "/api/tags", Reply::json(200, engine_tags));
    // Switches LC_NUMERIC to a comma locale until the end of the test. A formatter that followed
    // the C library's numeric locale would write 1,3 here.
    const DecimalCommaLocale locale;
    if (!locale.active()) {
        GTEST_SKIP() << locale.reason();
    }
    // 1.25 GiB plus a byte, so 1.3. It is checked directly and then inside a command's JSON.
    EXPECT_EQ(size_human(gib + gib / 4 + 1), "1.3 GB");
    EXPECT_THAT(call("dashboard_get_ollama_status"), ::testing::HasSubstr(R"("sizeHuman":"4.4 GB")"));
}

// ---- model pull ----------------------------------------------------------------------------------------

TEST_F(EngineCommandsTest, APullReportsEachWholeLineAndAnswersWithItsOutcome) {
    // Each pull event is this name, a space, then the JSON of completed, percent, status and
    // total.
    const std::string pull = "onboarding:pullProgress ";
    struct Case {
        const char* comment;
        std::optional<Reply> reply; // null: no engine listens
        std::vector<std::string> events;
        const char* answer;
    };
    // Absent fields come out as 0 or empty, and percent is completed*100/total. 1000 of 4000 gives
    // 25, 5000 of 4000 gives 125 because nothing caps it, and a total of 0 gives 0. A JSON object
    // split across two chunks is joined again, and blank, space-only and CRLF-ended lines are
    // handled. The line that is not JSON emits nothing. The error line emits an empty event and
    // ends the pull before the next line is read.
    const Case cases[] = {
        {"no engine", std::nullopt, {}, R"({"error":"pull request failed","success":false})"},
        {"the engine refuses the name",
         Reply::json(400, R"({"error":"pull model manifest: file does not exist"})"),
         {},
         R"({"error":"pull returned non-2xx","success":false})"},
        {"lines split across chunks, then an error line ends the pull",
         Reply{.status = 200,
               .chunks = {R"({"status":"pulling manifest"})"
                          "\n"
                          R"({"status":"downloading","total":4000,"comp)",
                          R"(leted":1000})"
                          "\r\n\n  \n"
                          R"({"status":"downloading","total":4000,"completed":5000})"
                          "\nnot json\n",
                          R"({"error":"max retries exceeded"})"
                          "\n"
                          R"({"status":"never read"})"
                          "\n"}},
         {pull + R"({"completed":0,"percent":0,"status":"pulling manifest","total":0})",
          pull + R"({"completed":1000,"percent":25,"status":"downloading","total":4000})",
          pull + R"({"completed":5000,"percent":125,"status":"downloading","total":4000})",
          pull + R"({"completed":0,"percent":0,"status":"","total":0})"},
         R"({"error":"pull stream reported an error","success":false})"},
        {"the stream ends: success, and a last line without its line feed is dropped",
         Reply{.status = 200,
               .chunks = {R"({"status":"success"})"
                          "\n",
                          R"({"status":"unfinished"})"}},
         {pull + R"({"completed":0,"percent":0,"status":"success","total":0})"},
         R"({"success":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        // The no-engine case adds no route, so only the other three cases reach engine_.
        if (c.reply) {
            engine_.on("POST", "/api/pull", *c.reply);
        }
        use_engine(c.reply ? engine_.base_url() : no_engine_.base_url());
        const std::size_t before = shell_.emitted().size();
        EXPECT_EQ(call("onboarding_pull_model", Json{{"model", "qwen2.5:7b"}, {"other", true}}),
                  std::string("ok:") + c.answer);
        EXPECT_EQ(events_since(before), c.events);
    }
    // Three requests, because the no-engine case sent none to engine_. The first, from the refused
    // name, shows the body the command builds: only the model, under name, with stream set to
    // true; the extra key is dropped.
    const auto requests = engine_.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].target, "/api/pull");
    EXPECT_EQ(requests[0].body, R"({"name":"qwen2.5:7b","stream":true})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

// ---- engine installation ---------------------------------------------------------------------------------

constexpr const char* archive_name = "ollama-linux-amd64.tgz";
// The archive path and the path of the checksum list on the release server.
constexpr const char* archive_path = "/download/ollama-linux-amd64.tgz";
constexpr const char* list_path = "/download/sha256sum.txt";

// The expected text of one installProgress event: the event name, a space and the JSON of detail,
// percent and stage.
std::string stage(const char* stage, int percent, const char* detail) {
    return "onboarding:installProgress " +
           support::dump_json(Json{{"detail", detail}, {"percent", percent}, {"stage", stage}});
}

// A release server over TLS with a test CA, serving a verified archive of a fake engine program whose
// version queries are counted.
class EngineInstallCommandTest : public EngineCommandsTest {
protected:
    // An archive's bytes and the hex SHA-256 that the checksum list publishes for it.
    struct Archive {
        std::string bytes;
        std::string digest;
    };

    // Both archives are built by running tar and sha256sum, once per test.
    void SetUp() override {
        with_program_ = make_archive(true);
        without_program_ = make_archive(false);
    }

    // Serves `archive` with the checksum list that publishes its digest.
    void serve(const Archive& archive, Reply reply) {
        release_server_.on("GET", archive_path, std::move(reply));
        // Each list line is the digest, two spaces and the archive name, the layout sha256sum
        // writes.
        release_server_.on("GET", list_path, Reply::text(200, archive.digest + "  " + archive_name + "\n"));
    }

    // An archive with bin/ollama, or with another file only.
    Archive make_archive(bool with_program) {
        TempDir tree;
        fs::create_directory(tree / "bin");
        if (with_program) {
            // The fake program logs each --version call and exits 0, exits 0 for serve, and exits
            // 3 for anything else.
            testing::write_fake_program(tree / "bin", "ollama",
                                        "case \"$1\" in --version) echo run >> '" + version_runs().string() +
                                            "'; exit 0;; serve) exit 0;; esac\nexit 3\n");
        } else {
            testing::write_file(tree / "bin" / "README", "no engine here");
        }
        // Each archive gets its own folder under scratch_ because both share one file name.
        const fs::path file = scratch_ / (with_program ? "with" : "without") / archive_name;
        fs::create_directories(file.parent_path());
        auto packed =
            platform::run_process(platform::Command{.program = "tar",
                                                    .args = {"--create", "--gzip", "--file", file.string(),
                                                             "--directory", tree.path().string(), "bin"},
                                                    .search_path = std::nullopt},
                                  10s);
        EXPECT_TRUE(packed && packed->status.success());
        auto summed = platform::run_process(
            platform::Command{.program = "sha256sum", .args = {file.string()}, .search_path = std::nullopt},
            10s);
        EXPECT_TRUE(summed && summed->status.success());
        // The first 64 characters of sha256sum's output are the hex digest; the file name after
        // them is dropped.
        return Archive{.bytes = testing::read_file(file), .digest = summed->standard_output.substr(0, 64)};
    }

    // Points the install command at the release server and a fresh data folder, with a short poll.
    void use_release(unsigned attempts) {
        // The release names the archive and checksum URLs on the TLS server, the allowed host, and
        // trust built from the test CA's certificate. Readiness is polled up to attempts times, 1
        // ms apart.
        core::OllamaSetupOptions setup{
            .release = core::EngineRelease{.archive_url = release_server_.base_url() + archive_path,
                                           .checksums_url = release_server_.base_url() + list_path,
                                           .archive_name = archive_name,
                                           .hosts = {"127.0.0.1"},
                                           .trust = net::TlsTrust::from_pem(ca_.certificate_pem()).value()},
            .readiness = {.attempts = attempts, .pause = 1ms},
        };
        // The engine URL is no_engine_, so the started server is never seen as ready and every
        // poll attempt runs to the end.
        use_engine(no_engine_.base_url(), std::move(setup));
        // A new TempDir replaces the previous one, so each call installs into a fresh folder.
        context_->engine.setup.data_dir = install_dir_.emplace().path();
    }

    [[nodiscard]] fs::path version_runs() const { return dir_ / "installed-version-runs"; }
    // The line count of the version log, or 0 if the program never ran.
    [[nodiscard]] std::size_t runs() const {
        if (!fs::exists(version_runs())) {
            return 0;
        }
        const std::string ran = testing::read_file(version_runs());
        return static_cast<std::size_t>(std::count(ran.begin(), ran.end(), '\n'));
    }

    testing::TestCa ca_;
    // Its certificate is issued by ca_, which works only because ca_ is declared, and so built,
    // first.
    testing::FakeHttpServer release_server_{ca_.issue_server_certificate()};
    TempDir scratch_;
    // Set by use_release; empty until then.
    std::optional<TempDir> install_dir_;
    Archive with_program_;
    Archive without_program_;
};

TEST_F(EngineInstallCommandTest, TheStagesGoOutAroundTheInstallationAndTheStart) {
    const std::vector<std::string> all_stages = {
        stage("downloading", 10, "Downloading Ollama..."),
        stage("starting", 80, "Starting Ollama server..."),
        stage("done", 100, "Ollama installed"),
    };
    struct Case {
        const char* comment;
        const Archive* archive;
        Reply reply;
        std::vector<std::string> events;
        const char* answer;
        std::size_t runs; // version queries of the program: the installation's own, then one per poll attempt
    };
    // A failed download or a refused archive emits only the downloading stage and never runs the
    // program. A good archive emits all three stages and answers success even though the engine
    // never becomes ready. It runs one version query for the installation and one for each of the
    // 3 poll attempts.
    const Case cases[] = {
        {"the download fails: one event, and the top message",
         &with_program_,
         Reply::text(404, "not here"),
         {all_stages[0]},
         R"({"error":"download returned non-2xx","success":false})",
         0},
        {"the engine never answers: done after the whole poll", &with_program_,
         Reply{.status = 200, .body = with_program_.bytes}, all_stages, R"({"success":true})", 1 + 3},
        {"an archive without an engine program: refused, one event, and the top message",
         &without_program_,
         Reply{.status = 200, .body = without_program_.bytes},
         {all_stages[0]},
         R"({"error":"failed to run Ollama installer","success":false})",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        fs::remove(version_runs());
        // Replaces both routes for this case's archive and reply.
        serve(*c.archive, c.reply);
        use_release(3);
        const std::size_t before = shell_.emitted().size();
        EXPECT_EQ(call("onboarding_install_engine"), std::string("ok:") + c.answer);
        EXPECT_EQ(events_since(before), c.events);
        EXPECT_EQ(runs(), c.runs);
    }
}

TEST_F(EngineInstallCommandTest, ASecondInstallWhileOneRunsJoinsItInsteadOfDownloadingAgain) {
    // The gate holds the archive's chunks until released, so the first installation is still
    // downloading when the second call arrives.
    auto gate = std::make_shared<testing::ChunkGate>();
    const std::string& bytes = with_program_.bytes;
    const std::size_t half = bytes.size() / 2;
    serve(with_program_,
          Reply{.status = 200, .chunks = {bytes.substr(0, half), bytes.substr(half)}, .chunk_gate = gate});
    use_release(1);

    auto first = invoke("onboarding_install_engine", Json::object());
    ASSERT_TRUE(first);
    // Waiting until the server has seen the archive request guarantees the first installation is
    // under way before the second call.
    ASSERT_TRUE(release_server_.wait_for_requests(1, 5s));
    auto second = invoke("onboarding_install_engine", Json::object());
    ASSERT_TRUE(second);
    // Both calls must be waiting on the one installation before any bytes go out.
    EXPECT_TRUE(context_->engine.install->wait_for_waiters(2, 5s));
    gate->release(2);

    EXPECT_EQ(wait(*first), R"(ok:{"success":true})");
    EXPECT_EQ(wait(*second), R"(ok:{"success":true})");
    std::vector<std::string> targets;
    for (const auto& request : release_server_.requests()) {
        targets.push_back(request.target);
    }
    // Two calls produced one download, one checksum fetch and one set of stages.
    EXPECT_THAT(targets, ElementsAre(archive_path, list_path));
    EXPECT_THAT(shell_.emitted(), ElementsAre(stage("downloading", 10, "Downloading Ollama..."),
                                              stage("starting", 80, "Starting Ollama server..."),
                                              stage("done", 100, "Ollama installed")));

    // Once it has ended, the next call runs an installation of its own.
    gate->release(2);
    EXPECT_EQ(call("onboarding_install_engine"), R"(ok:{"success":true})");
    // Two more requests, for a new archive download and checksum list.
    EXPECT_EQ(release_server_.requests().size(), 4U);
}

// Regression: an installation while the engine's server ran from the engine folder removed the tree under
// the server, and answered with success while the old server went on without its files.
TEST_F(EngineInstallCommandTest, AnInstallWhileTheInstalledServerRunsAnswersWhyAndLeavesItsTree) {
    // Skips when neither usual path holds a sleep binary.
    std::optional<std::string> sleeper;
    for (const char* path : {"/usr/bin/sleep", "/bin/sleep"}) {
        if (!sleeper && fs::is_regular_file(path)) {
            sleeper = testing::read_file(path);
        }
    }
    if (!sleeper) {
        GTEST_SKIP() << "no sleep program to run from the engine folder";
    }
    // A real program as the engine's, so that the process shows it as its own.
    const fs::path file = scratch_ / "sleeper" / archive_name;
    fs::create_directories(file.parent_path());
    // Packs the binary as bin/ollama with mode 0755, so the installed copy can be executed.
    testing::write_file(file, testing::tar_gz({{.name = "bin/ollama", .mode = 0755, .content = *sleeper}}));
    auto summed = platform::run_process(
        platform::Command{.program = "sha256sum", .args = {file.string()}, .search_path = std::nullopt}, 10s);
    ASSERT_TRUE(summed && summed->status.success());
    const Archive archive{.bytes = testing::read_file(file), .digest = summed->standard_output.substr(0, 64)};
    serve(archive, Reply{.status = 200, .body = archive.bytes});
    use_release(1);
    ASSERT_EQ(call("onboarding_install_engine"), R"(ok:{"success":true})");
    // The installation unpacks under engine in the data folder. Its bin/ollama is started with
    // argument 30, so it keeps running through the second install.
    const fs::path engine = *context_->engine.setup.data_dir / "engine";
    const testing::RunningProgram server(engine / "bin" / "ollama", {}, dir_ / "server-errors", {"30"});

    const std::size_t before = shell_.emitted().size();
    const std::size_t asked = release_server_.requests().size();
    // The expected refusal names the engine folder as this test builds it.
    const std::string refusal = "refusing to replace the engine in " + engine.string() +
                                " while its server runs from it; stop `ollama serve` first";
    EXPECT_EQ(call("onboarding_install_engine"),
              "ok:" + support::dump_json(Json{{"error", refusal}, {"success", false}}));
    // Only the downloading stage goes out and the release server gets no new request, so the
    // running server is found before anything is downloaded.
    EXPECT_EQ(events_since(before),
              std::vector<std::string>{stage("downloading", 10, "Downloading Ollama...")});
    EXPECT_EQ(release_server_.requests().size(), asked) << "nothing was downloaded";
    // The installed binary is left byte for byte as it was.
    EXPECT_EQ(testing::read_file(engine / "bin" / "ollama"), *sleeper);
}

// ---- model list ----------------------------------------------------------------------------------------

TEST_F(EngineCommandsTest, TheModelListAsksTheFixedEngineAndFallsBackToAnEmptyList) {
    engine_.on("GET", "/api/tags", Reply::json(200, engine_tags));
    struct Case {
        const char* comment;
        std::string engine;
        const char* answer;
    };
    // Each model is answered with modified_at, name and size, with an empty string where
    // modified_at was absent. With no engine the answer is an empty array, not an error.
    const Case cases[] = {
        {"serving, whatever the configuration names", engine_.base_url(),
         R"([{"modified_at":"2024-09-20T10:00:00Z","name":"qwen2.5:7b","size":4683087332},)"
         R"({"modified_at":"","name":"llama3:8b","size":0},{"modified_at":"","name":"tiny:1b","size":1}])"},
        {"no engine", no_engine_.base_url(), "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        use_engine(c.engine);
        EXPECT_EQ(call("models_list"), std::string("ok:") + c.answer);
    }
    // A model without a name makes the whole list unreadable, and the answer is again an empty
    // list.
    engine_.on("GET", "/api/tags", Reply::json(200, R"({"models":[{"size":1}]})"));
    use_engine(engine_.base_url());
    EXPECT_EQ(call("models_list"), "ok:[]") << "an unreadable list";
}

} // namespace
} // namespace halvaro::app

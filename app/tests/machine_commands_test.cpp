#include "backend_commands_fixture.hpp"
#include "halvaro/app/machine_commands.hpp"

#include <halvaro/platform/process.hpp>
#include <halvaro/testing/fake_program.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace halvaro::app {
namespace {

using namespace std::chrono_literals;
using support::Json;
using testing_support::BackendCommandTest;

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// /proc/meminfo with these figures in kB; an unset figure is left out.
std::string meminfo(std::optional<std::uint64_t> total_kb, std::optional<std::uint64_t> available_kb) {
    std::string text;
    if (total_kb) {
        text += "MemTotal:       " + std::to_string(*total_kb) + " kB\nMemFree:          1000 kB\n";
    }
    if (available_kb) {
        text += "MemAvailable:   " + std::to_string(*available_kb) + " kB\n";
    }
    return text;
}

// A fake "nvidia-smi" that insists on `args` (exit 9 otherwise) and then runs `body`.
std::string nvidia_smi(const std::string& args, const std::string& body) {
    return "[ \"$*\" = '" + args + "' ] || exit 9\n" + body;
}
const std::string free_query = "--query-gpu=memory.free --format=csv,noheader,nounits";
const std::string card_query = "--query-gpu=name,memory.total --format=csv,noheader,nounits";

std::string model_answer(const std::string& name, const std::string& reason, const std::string& size) {
    return R"(ok:[{"name":")" + name + R"(","reason":")" + reason + R"(","recommended":true,"size":")" +
           size + R"("}])";
}
const std::string model_14b =
    model_answer("qwen2.5:14b", "Top-tier 14B model, exceptional quality for high-spec machines", "9.0 GB");
const std::string model_7b =
    model_answer("qwen2.5:7b", "Most popular 7B model, excellent multilingual and coding ability", "4.7 GB");
const std::string model_3b =
    model_answer("qwen2.5:3b", "Best quality-to-size ratio, fits comfortably in 8 GB systems", "1.9 GB");
const std::string model_1_5b =
    model_answer("qwen2.5:1.5b", "Compact but capable, minimal resource usage", "986 MB");
const std::string model_0_5b =
    model_answer("qwen2.5:0.5b", "Ultra-light model for low-spec machines", "397 MB");

TEST(WholeGib, RoundsToOneDecimalThenCutsTowardZeroAndSaturates) {
    struct Case {
        double gib;
        std::uint64_t whole;
    };
    const std::vector<Case> cases = {
        {15.96, 16},       // 16.0
        {15.94, 15},       // 15.9
        {23.6, 23},        // 24166 MiB
        {0.04, 0},         // 0.0
        {0.96, 1},         // 1.0
        {-3.0, 0},         // negative
        {-0.04, 0},        // rounds to -0.0
        {std::nan(""), 0}, // not a number
        {1e30, max_u64},   // beyond the range
        {std::numeric_limits<double>::infinity(), max_u64},
        {1e19, 10000000000000000000U}, // large, and still in range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gib);
        EXPECT_EQ(whole_gib(c.gib), c.whole);
    }
}

TEST(Recommendation, TheBudgetTakesTheFirstEntryWhoseMinimumItReaches) {
    struct Case {
        std::uint64_t budget;
        const std::string& answer;
    };
    const std::vector<Case> cases = {
        {max_u64, model_14b}, {32, model_14b}, {31, model_7b},  {16, model_7b},  {15, model_3b},
        {8, model_3b},        {7, model_1_5b}, {4, model_1_5b}, {3, model_0_5b}, {0, model_0_5b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        EXPECT_EQ("ok:" + support::dump_json(recommendation_for(c.budget)), c.answer);
    }
}

class MachineCommandTest : public BackendCommandTest {};

TEST_F(MachineCommandTest, TheRecommendationFollowsAvailableMemoryAndTheFirstCardsFreeMemory) {
    struct Case {
        const char* what;
        std::string meminfo;
        std::optional<std::string> tool; // nothing: no "nvidia-smi"
        const std::string& answer;
    };
    const std::uint64_t gib_kb = 1048576;
    const auto script = [](const std::string& body) { return nvidia_smi(free_query, body); };
    const std::vector<Case> cases = {
        {"15.96 GiB available", meminfo(32 * gib_kb, 16735273), std::nullopt, model_7b},
        {"15.94 GiB available", meminfo(32 * gib_kb, 16714301), std::nullopt, model_3b},
        {"3.96 GiB available", meminfo(8 * gib_kb, 4152361), std::nullopt, model_1_5b},
        {"3.94 GiB available", meminfo(8 * gib_kb, 4131389), std::nullopt, model_0_5b},
        // The installed total plays no part.
        {"32 installed, 12 available", meminfo(32 * gib_kb, 12 * gib_kb), std::nullopt, model_3b},
        {"no figure at all", "", std::nullopt, model_0_5b},
        // 24166 MiB is 23.6 GiB, counted as 23.
        {"card with more free memory", meminfo(16 * gib_kb, 8 * gib_kb), script("echo 24166\n"), model_7b},
        {"memory beyond the card", meminfo(64 * gib_kb, 40 * gib_kb), script("echo 4096\n"), model_14b},
        // Only the first card counts.
        {"two cards, the big one first", meminfo(4 * gib_kb, 2 * gib_kb),
         script("printf '24166\\n40000\\n'\n"), model_7b},
        {"two cards, the small one first", meminfo(4 * gib_kb, 2 * gib_kb),
         script("printf '4096\\n40000\\n'\n"), model_1_5b},
        {"carriage-return line end", meminfo(4 * gib_kb, 2 * gib_kb), script("printf '24166\\r\\n'\n"),
         model_7b},
        {"empty output", meminfo(4 * gib_kb, 2 * gib_kb), script(""), model_0_5b},
        {"exit 1", meminfo(4 * gib_kb, 2 * gib_kb), script("echo 24166\nexit 1\n"), model_0_5b},
        {"not a number", meminfo(4 * gib_kb, 2 * gib_kb), script("echo '[N/A]'\n"), model_0_5b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(programs_.dir() / "nvidia-smi");
        if (c.tool) {
            programs_.add("nvidia-smi", *c.tool);
        }
        proc_file("meminfo", c.meminfo);
        use();
        // What the page sends along changes nothing.
        EXPECT_EQ(call("onboarding_recommend_models", {{"hardware", {{"memory", 128}}}}), c.answer);
    }
}

TEST_F(MachineCommandTest, AToolThatHangsPastItsLimitCountsAsNoCard) {
    programs_.add("nvidia-smi", "exec sleep 30\n");
    proc_file("meminfo", meminfo(4 * 1048576, 2 * 1048576));
    use();
    context_->machine.system.nvidia_smi_time_limit = 200ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("onboarding_recommend_models"), model_0_5b);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(MachineCommandTest, BothHardwareCommandsDescribeTheMachineAlike) {
    struct Case {
        const char* what;
        std::optional<std::string> tool;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"with a card", nvidia_smi(card_query, "echo 'Card A, 12288'\n"),
         R"x(ok:{"cpu":"Some CPU (2 cores)","gpu":"Card A","gpuMemory":12.0,"memory":16.0})x"},
        {"without the tool", std::nullopt,
         R"x(ok:{"cpu":"Some CPU (2 cores)","gpu":"None","gpuMemory":0.0,"memory":16.0})x"},
    };
    proc_file("cpuinfo",
              "processor\t: 0\nmodel name\t: Some CPU\n\nprocessor\t: 1\nmodel name\t: Some CPU\n");
    proc_file("stat", "cpu  2 0 0 2\ncpu0 1 0 0 1\ncpu1 1 0 0 1\n");
    proc_file("meminfo", meminfo(16 * 1048576, 8 * 1048576));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(programs_.dir() / "nvidia-smi");
        if (c.tool) {
            programs_.add("nvidia-smi", *c.tool);
        }
        use();
        EXPECT_EQ(call("onboarding_get_hardware"), c.answer);
        EXPECT_EQ(call("dashboard_get_hardware_specs", {{"ignored", 1}}), c.answer);
    }
}

// Regression: the hardware commands waited for "nvidia-smi" on the run time's workers, so that a slow tool
// and a few calls of the page stalled every command and the WebSocket's own replies.
TEST_F(MachineCommandTest, CallsWaitingForASlowToolHoldNoWorkerAndShareOneRunOfIt) {
    const auto runs = dir_ / "tool-runs";
    const auto tool = [&runs](const std::string& wait) {
        return nvidia_smi(card_query,
                          "echo run >> '" + runs.string() + "'\n" + wait + "echo 'Card A, 12288'\n");
    };
    proc_file("cpuinfo",
              "processor\t: 0\nmodel name\t: Some CPU\n\nprocessor\t: 1\nmodel name\t: Some CPU\n");
    proc_file("stat", "cpu  2 0 0 2\ncpu0 1 0 0 1\ncpu1 1 0 0 1\n");
    proc_file("meminfo", meminfo(16 * 1048576, 8 * 1048576));
    use();
    // Longer than any wait below: only the gate ends the tool's run.
    context_->machine.system.nvidia_smi_time_limit = 3 * testing_support::patience;
    // The agent describes the machine as it starts; the tool answers at once for that.
    programs_.add("nvidia-smi", tool(""));
    ASSERT_EQ(call("agent_start"), R"(ok:{"success":true})");
    ASSERT_TRUE(wait_for_upgrade(0));
    const std::size_t runs_before = testing::count_lines(runs);
    testing::ProgramGate gate;
    programs_.add("nvidia-smi", tool(gate.wait_lines()));

    // More calls than the run time has workers.
    std::vector<std::future<IpcAnswer>> hardware;
    for (int i = 0; i < 3; ++i) {
        for (const char* command : {"onboarding_get_hardware", "dashboard_get_hardware_specs"}) {
            auto answer = invoke(command, Json::object());
            ASSERT_TRUE(answer);
            hardware.push_back(std::move(*answer));
        }
    }
    auto metrics = invoke("dashboard_get_system_metrics", Json::object());
    ASSERT_TRUE(metrics);
    ASSERT_TRUE(gate.wait_for_arrivals(1, testing_support::patience));
    ASSERT_TRUE(context_->machine.hardware->wait_for_waiters(hardware.size(), testing_support::patience));

    auto ping = invoke("agent_ping", Json::object());
    ASSERT_TRUE(ping);
    EXPECT_EQ(wait(*ping), R"(ok:"pong")");
    ASSERT_TRUE(backend_.push_websocket(0, testing::WsAction::ping("still there")));
    EXPECT_TRUE(backend_.wait_for_websocket(
        [](const auto& connections) {
            const auto pongs = connections.at(0).frames_of(testing::WsFrame::Kind::pong);
            return !pongs.empty() && pongs.back().data == "still there";
        },
        testing_support::patience));
    // The metrics take no card: they answer without the tool.
    EXPECT_EQ(
        wait(*metrics),
        R"(ok:{"cpuCores":4,"cpuPercent":0.0,"memoryPercent":50.0,"memoryTotalGb":16.0,"memoryUsedGb":8.0})");
    for (auto& answer : hardware) {
        EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "a hardware call did not wait";
    }

    gate.open();
    for (auto& answer : hardware) {
        EXPECT_EQ(wait(answer),
                  R"x(ok:{"cpu":"Some CPU (2 cores)","gpu":"Card A","gpuMemory":12.0,"memory":16.0})x");
    }
    EXPECT_EQ(testing::count_lines(runs), runs_before + 1);
}

// Regression: each recommendation ran "nvidia-smi" of its own, so that a page that asked many times at
// once started as many runs of the tool.
TEST_F(MachineCommandTest, RecommendationsAskedMeanwhileShareOneRunOfTheTool) {
    constexpr std::size_t calls = 20;
    const auto runs = dir_ / "tool-runs";
    testing::ProgramGate gate;
    // 24166 MiB free on the card beats the 2 GiB available.
    programs_.add("nvidia-smi", nvidia_smi(free_query, "echo run >> '" + runs.string() + "'\n" +
                                                           gate.wait_lines() + "echo 24166\n"));
    proc_file("meminfo", meminfo(4 * 1048576, 2 * 1048576));
    use();
    // Longer than any wait below: only the gate ends the tool's run.
    context_->machine.system.nvidia_smi_time_limit = 3 * testing_support::patience;

    std::vector<std::future<IpcAnswer>> answers;
    for (std::size_t i = 0; i < calls; ++i) {
        auto answer = invoke("onboarding_recommend_models", Json::object());
        ASSERT_TRUE(answer);
        answers.push_back(std::move(*answer));
    }
    ASSERT_TRUE(gate.wait_for_arrivals(1, testing_support::patience));
    ASSERT_TRUE(context_->machine.card_free_memory->wait_for_waiters(calls, testing_support::patience));
    gate.open();
    for (auto& answer : answers) {
        EXPECT_EQ(wait(answer), model_7b);
    }
    EXPECT_EQ(testing::count_lines(runs), 1U);

    // Nothing is kept between runs: a later call reads the card afresh.
    programs_.add("nvidia-smi", nvidia_smi(free_query, "echo run >> '" + runs.string() + "'\necho 4096\n"));
    EXPECT_EQ(call("onboarding_recommend_models"), model_1_5b);
    EXPECT_EQ(testing::count_lines(runs), 2U);
}

TEST_F(MachineCommandTest, TheFaucetAlwaysAnswersTheSameFreeModeAmount) {
    use();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(call("wallet_request_faucet_gas", {{"amount", 5}}),
                  R"(ok:{"data":{"amountEth":"0"},"ok":true})");
    }
    EXPECT_TRUE(backend_.requests().empty());
}

TEST(MetricsAnswer, RoundsHalvesAwayFromZeroAndTakesUsedMemoryFromTheRoundedTotal) {
    struct Case {
        const char* what;
        core::SystemMetrics sample;
        double total;
        std::size_t processors;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"12.25 and 50.04 of 15.9",
         {.cpu_percent = 12.25, .memory_percent = 50.04},
         15.9,
         8,
         R"({"cpuCores":8,"cpuPercent":12.3,"memoryPercent":50.0,"memoryTotalGb":15.9,"memoryUsedGb":8.0})"},
        {"43.27 of 31.9",
         {.cpu_percent = 0.25, .memory_percent = 43.27},
         31.9,
         16,
         R"({"cpuCores":16,"cpuPercent":0.3,"memoryPercent":43.3,"memoryTotalGb":31.9,"memoryUsedGb":13.8})"},
        // The unrounded percentage: 44.96 % of 1.0 is 0.4 (from 45.0 % it would be 0.5).
        {"unrounded percentage",
         {.cpu_percent = 99.95, .memory_percent = 44.96},
         1.0,
         2,
         R"({"cpuCores":2,"cpuPercent":100.0,"memoryPercent":45.0,"memoryTotalGb":1.0,"memoryUsedGb":0.4})"},
        // No processor count: one.
        {"nothing known",
         {},
         0.0,
         0,
         R"({"cpuCores":1,"cpuPercent":0.0,"memoryPercent":0.0,"memoryTotalGb":0.0,"memoryUsedGb":0.0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(support::dump_json(metrics_answer(c.sample, c.total, c.processors)), c.answer);
    }
}

// Two /proc/stat readings: the first before the sample's window, the second written while it waits.
class MetricsCommandTest : public MachineCommandTest {
protected:
    void use_sample(const std::string& before, const std::string& after, std::size_t processors) {
        proc_file("stat", before);
        use();
        context_->machine.system.sleep = [this, after](std::chrono::nanoseconds window) {
            EXPECT_EQ(window, 200ms);
            proc_file("stat", after);
        };
        context_->machine.available_processors = [processors] { return processors; };
    }
};

TEST_F(MetricsCommandTest, TheAnswerCombinesTheSampleTheTotalMemoryAndTheProcessorCount) {
    struct Case {
        const char* what;
        std::string stat_before;
        std::string stat_after;
        std::string meminfo;
        std::size_t processors;
        std::string answer;
    };
    // 16672500 kB is 15.9 GiB; 8342919 kB of it in use is 50.04 %. 33450000 kB is 31.9 GiB; 14473815 kB
    // of it is 43.27 %.
    const std::string two_idle = "cpu  0 0 0 0\ncpu0 0 0 0 0\ncpu1 0 0 0 0\n";
    const std::vector<Case> cases = {
        // 10 % and 14.5 %: 12.25 on average.
        {"part of the load", two_idle, "cpu  39 0 0 261\ncpu0 10 0 0 90\ncpu1 29 0 0 171\n",
         meminfo(16672500, 16672500 - 8342919), 6,
         R"(ok:{"cpuCores":6,"cpuPercent":12.3,"memoryPercent":50.0,"memoryTotalGb":15.9,"memoryUsedGb":8.0})"},
        {"second figures", two_idle, "cpu  50 0 0 50\ncpu0 25 0 0 25\ncpu1 25 0 0 25\n",
         meminfo(33450000, 33450000 - 14473815), 12,
         R"(ok:{"cpuCores":12,"cpuPercent":50.0,"memoryPercent":43.3,"memoryTotalGb":31.9,"memoryUsedGb":13.8})"},
        // Readings that did not move give 0, never NaN; a processor count of 0 gives 1.
        {"no change between readings", two_idle, two_idle, meminfo(16 * 1048576, 16 * 1048576), 0,
         R"(ok:{"cpuCores":1,"cpuPercent":0.0,"memoryPercent":0.0,"memoryTotalGb":16.0,"memoryUsedGb":0.0})"},
        {"nothing readable", "", "", "", 3,
         R"(ok:{"cpuCores":3,"cpuPercent":0.0,"memoryPercent":0.0,"memoryTotalGb":0.0,"memoryUsedGb":0.0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        proc_file("meminfo", c.meminfo);
        use_sample(c.stat_before, c.stat_after, c.processors);
        EXPECT_EQ(call("dashboard_get_system_metrics", {{"ignored", true}}), c.answer);
    }
}

TEST_F(MetricsCommandTest, ASampleThatFailsRejectsWithWhatWentWrong) {
    use();
    context_->machine.system.sleep = [](std::chrono::nanoseconds) {
        throw std::runtime_error("clock broke");
    };
    EXPECT_EQ(call("dashboard_get_system_metrics"), "rejected:system sample failed: clock broke");
}

// A decimal-comma locale, as GTK sets it from the environment (de_DE, for one): C.UTF-8 with the
// numbers of a locale made here, so the test needs none of the machine's installed locales. The locale
// holds only its numeric part; that is the part that changes how numbers are written and read.
class DecimalCommaLocale {
public:
    DecimalCommaLocale()
        : locpath_("LOCPATH", dir_.path().string()) {
        testing::write_file(
            dir_ / "comma.src",
            "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n");
        // -c: the other categories are missing on purpose, which also makes the exit code non-zero;
        // setlocale decides whether the locale was made.
        (void)platform::run_process(platform::Command{
            .program = "localedef",
            .args = {"-c", "-i", (dir_ / "comma.src").string(), "-f", "ANSI_X3.4-1968",
                     (dir_ / "comma").string()},
            .standard_output = platform::Output::discard,
            .standard_error = platform::Output::discard,
        });
        active_ =
            std::setlocale(LC_ALL, "C.UTF-8") != nullptr && std::setlocale(LC_NUMERIC, "comma") != nullptr;
    }
    ~DecimalCommaLocale() { std::setlocale(LC_ALL, "C"); }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    [[nodiscard]] bool active() const { return active_; }

private:
    testing::TempDir dir_;
    testing::ScopedEnv locpath_;
    bool active_ = false;
};

TEST_F(MetricsCommandTest, ADecimalCommaLocaleChangesNeitherTheNumbersWrittenNorTheToolsOutputRead) {
    const DecimalCommaLocale locale;
    if (!locale.active()) {
        GTEST_SKIP() << "no decimal-comma locale could be made with localedef";
    }
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");

    programs_.add("nvidia-smi", "case \"$1\" in --query-gpu=memory.free) echo 24166.00 ;; "
                                "*) echo 'Card A, 1536.0' ;; esac\n");
    proc_file("meminfo", meminfo(16672500, 16672500 - 8342919));
    use_sample("cpu  0 0 0 0\ncpu0 0 0 0 0\ncpu1 0 0 0 0\n",
               "cpu  39 0 0 261\ncpu0 10 0 0 90\ncpu1 29 0 0 171\n", 2);
    EXPECT_EQ(
        call("dashboard_get_system_metrics"),
        R"(ok:{"cpuCores":2,"cpuPercent":12.3,"memoryPercent":50.0,"memoryTotalGb":15.9,"memoryUsedGb":8.0})");
    EXPECT_EQ(call("onboarding_get_hardware"),
              R"x(ok:{"cpu":"Unknown (2 cores)","gpu":"Card A","gpuMemory":1.5,"memory":15.9})x");
    // 24166.00 MiB free beats the 7.9 GiB available.
    EXPECT_EQ(call("onboarding_recommend_models"), model_7b);
}

} // namespace
} // namespace halvaro::app

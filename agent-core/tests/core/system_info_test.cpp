#include <halvaro/core/system_info.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/run_async.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using testing::FakePrograms;
using testing::TempDir;
using testing::write_file;

// A machine made of fixture files: a folder standing in for /proc and an empty program folder, so that
// "nvidia-smi" is absent unless a test adds one.
struct FixtureMachine {
    TempDir proc;
    FakePrograms programs;

    // The /proc file `name` holding `content`; none at all when `content` is empty.
    void proc_file(const char* name, const std::optional<std::string>& content) const {
        if (content) {
            write_file(proc / name, *content);
        }
    }

    [[nodiscard]] SystemInfoOptions options() const {
        return SystemInfoOptions{
            .reader = {.proc_dir = proc.path()},
            .search_path = programs.search_path(),
            .nvidia_smi_time_limit = 10s,
            .sleep = [](std::chrono::nanoseconds) {},
        };
    }
};

// A /proc/stat line per processor, each with the given busy (user) and idle times.
std::string stat_lines(const std::vector<std::pair<int, int>>& busy_idle) {
    std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";
    for (std::size_t i = 0; i < busy_idle.size(); ++i) {
        text += "cpu" + std::to_string(i) + " " + std::to_string(busy_idle[i].first) + " 0 0 " +
                std::to_string(busy_idle[i].second) + " 0 0 0 0 0 0\n";
    }
    return text + "intr 12345\nctxt 678\n";
}

std::string cpuinfo_with_brand(const std::string& brand, int processors) {
    std::string text;
    for (int i = 0; i < processors; ++i) {
        text += "processor\t: " + std::to_string(i) + "\nvendor_id\t: Someone\nmodel name\t: " + brand +
                "\ncpu MHz\t\t: 3000.000\n\n";
    }
    return text;
}

TEST(HardwareInfo, LabelsTheProcessorByTheFirstBrandAndTheLogicalProcessorCount) {
    struct Case {
        const char* what;
        std::optional<std::string> cpuinfo; // nothing: no such file
        std::optional<std::string> stat;
        std::string label;
    };
    const std::string eight = stat_lines(std::vector<std::pair<int, int>>(8, {1, 1}));
    const std::vector<Case> cases = {
        // Blanks around the brand are stripped.
        {"padded brand", cpuinfo_with_brand("  Some CPU   ", 8), eight, "Some CPU (8 cores)"},
        // Unicode white space counts as blank too (no-break space, tab, ideographic space).
        {"unicode blanks", cpuinfo_with_brand("\u00a0\tSome CPU\u3000", 8), eight, "Some CPU (8 cores)"},
        // An empty brand.
        {"empty brand", cpuinfo_with_brand("", 8), eight, "Unknown (8 cores)"},
        // A brand of blanks only.
        {"blank brand", cpuinfo_with_brand(" \t ", 8), eight, "Unknown (8 cores)"},
        // Processors without a model name (as on some ARM machines).
        {"no model name", "processor\t: 0\n\nprocessor\t: 1\n", stat_lines({{1, 1}, {1, 1}}),
         "Unknown (2 cores)"},
        // The first listed processor's brand, and the count of every listed one.
        {"first brand",
         "processor\t: 0\nmodel name\t: Alpha\n\nprocessor\t: 1\nmodel name\t: Beta\n\n"
         "processor\t: 2\nmodel name\t: Beta\n",
         stat_lines({{1, 1}, {1, 1}, {1, 1}}), "Alpha (3 cores)"},
        // Only the summary line: no processor listed.
        {"no processors", cpuinfo_with_brand("Some CPU", 1), stat_lines({}), "Unknown"},
        // Nothing readable at all.
        {"no files", std::nullopt, std::nullopt, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureMachine machine;
        machine.proc_file("cpuinfo", c.cpuinfo);
        machine.proc_file("stat", c.stat);
        EXPECT_EQ(testing::run_async(collect_hardware_info(machine.options())).cpu, c.label);
    }
}

TEST(HardwareInfo, GivesTotalMemoryInGibToOneDecimalWithHalvesRoundedUp) {
    struct Case {
        const char* what;
        std::optional<std::string> meminfo;
        double memory;
    };
    const std::vector<Case> cases = {
        // 16,541,920,256 bytes.
        {"15.4", "MemTotal:       16154219 kB\nMemFree:  1 kB\nMemAvailable:   8000000 kB\n", 15.4},
        // 17,179,869,184 bytes: exactly 16 GiB.
        {"16.0", "MemTotal:       16777216 kB\n", 16.0},
        // 0.25 GiB: 2.5 tenths round away from zero.
        {"half", "MemTotal:       262144 kB\n", 0.3},
        // 1.25 GiB.
        {"another half", "MemTotal:       1310720 kB\n", 1.3},
        // No figure to read.
        {"no file", std::nullopt, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureMachine machine;
        machine.proc_file("meminfo", c.meminfo);
        EXPECT_EQ(testing::run_async(collect_hardware_info(machine.options())).memory, c.memory);
        EXPECT_EQ(hardware_memory_gib(machine.options()), c.memory);
    }
}

TEST(HardwareInfo, ReadsTheFirstCardFromNvidiaSmi) {
    struct Case {
        const char* what;
        std::optional<std::string> script; // nothing: no "nvidia-smi" installed
        std::string gpu;
        double gpu_memory;
    };
    const std::vector<Case> cases = {
        // Exactly the two arguments, and a name with its MiB.
        {"normal",
         "[ $# -eq 2 ] && [ \"$1\" = --query-gpu=name,memory.total ] && [ \"$2\" = "
         "--format=csv,noheader,nounits ] "
         "|| exit 9\nprintf 'Card A, 12288\\n'\n",
         "Card A", 12.0},
        {"1536 MiB", "printf 'Card A, 1536\\n'\n", "Card A", 1.5},
        {"1000 MiB", "printf 'Card A, 1000\\n'\n", "Card A", 1.0},
        // 0.25 GiB: the half rounds up.
        {"256 MiB", "printf 'Card A, 256\\n'\n", "Card A", 0.3},
        // Only the first card is described.
        {"two cards", "printf 'Card A, 8192\\nCard B, 24576\\n'\n", "Card A", 8.0},
        // Carriage-return line ends.
        {"crlf", "printf 'Card A, 4096\\r\\nCard B, 1\\r\\n'\n", "Card A", 4.0},
        // Fields past the second are ignored; standard error is never read.
        {"extra fields", "echo noise >&2; printf 'Card A, 2048, 535.54\\n'\n", "Card A", 2.0},
        // A memory figure that is no number keeps the name.
        {"unparsable memory", "printf 'Card A, [N/A]\\n'\n", "Card A", 0.0},
        // Invalid UTF-8 in the name is replaced.
        {"invalid utf-8", "printf 'Card \\377, 1024\\n'\n", "Card \uFFFD", 1.0},
        // Fewer than two fields.
        {"no comma", "printf 'Card A\\n'\n", "None", 0.0},
        // Empty output with success.
        {"empty output", "exit 0\n", "None", 0.0},
        // A failing tool, whatever it printed.
        {"non-zero exit", "printf 'Card A, 12288\\n'; exit 1\n", "None", 0.0},
        // A tool ended by a signal.
        {"signal", "printf 'Card A, 12288\\n'; kill -KILL $$\n", "None", 0.0},
        // Not installed.
        {"not installed", std::nullopt, "None", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureMachine machine;
        if (c.script) {
            machine.programs.add("nvidia-smi", *c.script);
        }
        const auto specs = testing::run_async(collect_hardware_info(machine.options()));
        EXPECT_EQ(specs.gpu, c.gpu);
        EXPECT_EQ(specs.gpu_memory, c.gpu_memory);
    }
}

TEST(HardwareInfo, AHangingNvidiaSmiIsKilledAtTheTimeLimitAndCountsAsNoCard) {
    FixtureMachine machine;
    machine.programs.add("nvidia-smi", "printf 'Card A, 12288\\n'; exec sleep 30\n");
    auto options = machine.options();
    options.nvidia_smi_time_limit = 100ms;
    const auto start = std::chrono::steady_clock::now();
    const auto specs = testing::run_async(collect_hardware_info(options));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(specs.gpu, "None");
    EXPECT_EQ(specs.gpu_memory, 0.0);
}

TEST(FirstCardFreeMib, ReadsTheFirstLineOfTheToolsOutputAsMib) {
    struct Case {
        const char* output;
        std::optional<double> mib;
    };
    const std::vector<Case> cases = {
        {"24166\n", 24166},
        {"  24166 \r\n", 24166},
        {"24166.5\n8000\n", 24166.5},
        {"+7\n", 7},
        {"4096", 4096},
        {"", std::nullopt},
        {"\n24166\n", std::nullopt},
        {"[N/A]\n", std::nullopt},
        {"24166 MiB\n", std::nullopt},
        {"24,166\n", std::nullopt},
        // Only ASCII blanks around the figure count as blanks.
        {"\u00a024166\u3000\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(first_card_free_mib(c.output), c.mib);
    }
}

TEST(SystemMetricsSample, MeasuresProcessorUsageBetweenTwoReadingsAroundThePause) {
    FixtureMachine machine;
    write_file(machine.proc / "stat", stat_lines({{100, 900}, {100, 900}, {100, 900}}));
    auto options = machine.options();
    std::vector<std::chrono::nanoseconds> pauses;
    options.sleep = [&](std::chrono::nanoseconds pause) {
        pauses.push_back(pause);
        // Busy for 10 %, 20 % and 45 % of the window.
        write_file(machine.proc / "stat", stat_lines({{110, 990}, {120, 980}, {145, 955}}));
    };
    const auto metrics = sample_system_metrics(options);
    EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>{200ms});
    EXPECT_NEAR(metrics.cpu_percent, 25.0, 1e-5);
}

TEST(SystemMetricsSample, ComputesMemoryUseAndFallsBackToZeros) {
    struct Case {
        const char* what;
        std::optional<std::string> stat;
        std::optional<std::string> meminfo;
        std::optional<std::string> loadavg;
        SystemMetrics expected;
    };
    const std::vector<Case> cases = {
        // A quarter available; the load average as the system gives it.
        {"normal",
         stat_lines({{1, 1}}),
         "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\n",
         "0.50 1.25 2.00 1/100 4242\n",
         {0.0, 75.0, {0.5, 1.25, 2.0}}},
        // A total of 0 gives 0 %, not a division by zero.
        {"zero total",
         stat_lines({{1, 1}}),
         "MemTotal: 0 kB\nMemAvailable: 0 kB\n",
         std::nullopt,
         {0.0, 0.0, {}}},
        // More available than the total (a torn read) is nothing in use, not a wrapped difference.
        {"available above total", std::nullopt, "MemTotal: 100 kB\nMemAvailable: 200 kB\n", std::nullopt, {}},
        // No processors, no memory figures and no load average: all zeros.
        {"nothing readable", std::nullopt, std::nullopt, std::nullopt, {}},
        // A load average that does not parse is absent.
        {"garbled load", std::nullopt, std::nullopt, "high medium low\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureMachine machine;
        machine.proc_file("stat", c.stat);
        machine.proc_file("meminfo", c.meminfo);
        machine.proc_file("loadavg", c.loadavg);
        EXPECT_EQ(sample_system_metrics(machine.options()), c.expected);
    }
}

TEST(SystemInfo, ReadsThisMachine) {
    std::ifstream stat("/proc/stat");
    std::string line;
    std::size_t processors = 0;
    while (std::getline(stat, line)) {
        processors += line.starts_with("cpu") && line.size() > 3 && line[3] != ' ';
    }
    ASSERT_GT(processors, 0U);

    // The real /proc, and a search path without folders: no "nvidia-smi" whatever this machine has.
    SystemInfoOptions options{.reader = {},
                              .search_path = "",
                              .nvidia_smi_time_limit = 10s,
                              .sleep = [](std::chrono::nanoseconds) {}};
    const auto specs = testing::run_async(collect_hardware_info(options));
    EXPECT_TRUE(specs.cpu.ends_with(" (" + std::to_string(processors) + " cores)")) << specs.cpu;
    EXPECT_GT(specs.memory, 0.0);
    EXPECT_EQ(specs.gpu, "None");

    options.sleep = [](std::chrono::nanoseconds) { std::this_thread::sleep_for(20ms); };
    const auto metrics = sample_system_metrics(options);
    EXPECT_GE(metrics.cpu_percent, 0.0);
    EXPECT_LE(metrics.cpu_percent, 100.0);
    EXPECT_GT(metrics.memory_percent, 0.0);
    EXPECT_LT(metrics.memory_percent, 100.0);
    EXPECT_GE(metrics.load_average[0], 0.0);
}

TEST(OneDecimal, RoundsHalvesAwayFromZero) {
    const std::vector<std::pair<double, double>> cases = {
        {12.25, 12.3}, // 122.5 tenths, exactly
        {-0.25, -0.3}, // away from zero on the negative side too
        {1.04, 1.0},   // below the half
        {7.95636, 8.0},
    };
    for (const auto& [value, rounded] : cases) {
        EXPECT_EQ(round_one_decimal(value), rounded) << value;
    }
}

} // namespace
} // namespace halvaro::core

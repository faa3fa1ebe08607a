#include "headless/runner_scene.hpp"

#include <halvaro/support/json.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/resident_memory.hpp>
#include <halvaro/testing/running_program.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace halvaro::testing {
namespace {

using namespace std::chrono_literals;

// One "Name:   1234 kB" line of the child's /proc/<pid>/status, in bytes.
std::size_t child_status_bytes(pid_t pid, std::string_view name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            return std::stoull(line.substr(name.size() + 1)) * 1024;
        }
    }
    ADD_FAILURE() << "no " << name << " for process " << pid;
    return 0;
}

// The windowless runner against the fakes, its standard output a pipe that the test reads only as far as
// the connection and then never again.
class RunnerOutputFlood : public RunnerScene {
protected:
    // Reads output lines until one that names `event`; false when the output ends or `bound` passes first.
    static bool read_until(RunningProgram& program, std::string_view event, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        const std::string wanted = std::string(R"({"event":")") + std::string(event) + '"';
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto line = program.read_line(std::max(left, 0ms));
            if (!line) {
                return false;
            }
            if (line->starts_with(wanted)) {
                return true;
            }
        }
    }
};

// The fault: the events for the runner's printer waited in an unbounded channel, and the printer wrote
// with a blocking write on a worker of the run time; with an output nobody reads, each event the backend
// sent stayed in memory (1,000 events of 1 MB text: nearly 1 GiB) and one of the two workers was held.
TEST_F(RunnerOutputFlood, AnOutputNobodyReadsCostsDroppedEventsNotMemoryAndTasksAreStillAnswered) {
    auto runner = start(backend_.base_url());
    ASSERT_TRUE(read_until(*runner, "ws:connected", 20s)) << read_file(stderr_file());
    const std::size_t resident_at_start = child_status_bytes(runner->pid(), "VmRSS");

    // From here on nobody reads the runner's output: its pipe fills with the first of these lines. In the
    // optimised build, 1,000 messages of 1 MiB: thirty times the channel's bound on bytes. Elsewhere the
    // runner takes in about a MiB a second, and 40 pass that bound (32 MiB, and the one being written) by a
    // fifth; its bound on events (50,000) takes a minute to pass there, at a millisecond each.
    const int count = optimised_build ? 1000 : 40;
    const std::size_t text_size = std::size_t{1} << 20U;
    const std::string message = R"({"type":"node:news","data":")" + std::string(text_size, 'x') + R"("})";
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(backend_.push_websocket(0, WsAction::text(message)));
    }
    ASSERT_TRUE(backend_.push_websocket(
        0, WsAction::text(R"({"type":"task:assign","data":{"taskId":"t1","taskType":"completion",)"
                          R"("modelName":"llama2","requestData":{"prompt":"hello"}}})")));
    // The task behind the flood is still answered.
    const bool completed = backend_.wait_for_websocket(
        [](const auto& seen) {
            const auto frames = seen.at(0).frames_of(WsFrame::Kind::text);
            return std::any_of(frames.begin(), frames.end(), [](const WsFrame& f) {
                return f.data.find(R"("type":"task:complete")") != std::string::npos;
            });
        },
        180s);
    EXPECT_TRUE(completed) << read_file(stderr_file());

    const std::size_t peak = child_status_bytes(runner->pid(), "VmHWM");
    const std::size_t growth = peak > resident_at_start ? peak - resident_at_start : 0;
    std::printf(
        "runner: %zu MiB resident at the connection, peak %zu MiB (+%zu MiB) after %d events of %zu bytes\n",
        resident_at_start / mib, peak / mib, growth / mib, count, text_size);
    // The channel's 32 MiB of waiting text, the line being written, and the message being read and parsed.
    EXPECT_LT(growth, memory_bound(128 * mib)) << growth / mib << " MiB";

    // The printer is still blocked on its output: the runner ends all the same, within its 3 s wait for it.
    runner->send_signal(SIGTERM);
    const auto ended = runner->wait(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 0) << read_file(stderr_file());
    // The drops were told, once in a while, not once per event, and last as the runner ended, the printer
    // still blocked: by then every event of the flood was dropped but the 31 that the channel's bytes hold
    // and the one whose line waits to be written.
    const std::string said = read_file(stderr_file());
    EXPECT_NE(said.find("agent events dropped so far"), std::string::npos) << said;
    EXPECT_LT(std::count(said.begin(), said.end(), '\n'), 10) << said;
    const std::regex told("halvaro-agent-headless: ([0-9]+) agent events dropped so far: the standard output "
                          "is not read as fast as they come");
    std::uint64_t last = 0;
    for (auto line = std::sregex_iterator(said.begin(), said.end(), told); line != std::sregex_iterator();
         ++line) {
        last = std::stoull((*line)[1].str());
    }
    EXPECT_GE(last + 32, static_cast<std::uint64_t>(count)) << said;
}

} // namespace
} // namespace halvaro::testing

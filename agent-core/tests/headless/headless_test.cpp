#include "runner_scene.hpp"

#include <halvaro/support/json.hpp>
#include <halvaro/testing/closed_port.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/running_program.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace halvaro::testing {
namespace {

using namespace std::chrono_literals;
using support::Json;
using ::testing::HasSubstr;

class HeadlessRunner : public RunnerScene {
protected:
    // Reads output lines until the event `name`; every line must be one {"event", "payload"} object.
    // Returns that event's payload, or nullopt when the output ends or `bound` passes first.
    static std::optional<Json> payload_of(RunningProgram& program, std::string_view name,
                                          std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto line = program.read_line(std::max(left, 0ms));
            if (!line) {
                return std::nullopt;
            }
            auto parsed = support::parse_json(*line);
            EXPECT_TRUE(parsed) << *line;
            if (!parsed) {
                continue;
            }
            EXPECT_TRUE(parsed->is_object() && parsed->size() == 2 && parsed->contains("event") &&
                        parsed->contains("payload"))
                << *line;
            if (parsed->value("event", "") == name) {
                return (*parsed)["payload"];
            }
        }
    }
};

TEST_F(HeadlessRunner, RegistersConnectsRunsATaskAndStopsOnSigterm) {
    auto runner = start(backend_.base_url());
    const auto connected = payload_of(*runner, "ws:connected", 10s);
    ASSERT_TRUE(connected) << read_file(stderr_file());
    EXPECT_EQ(*connected, Json::object());

    const auto requests = backend_.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const RecordedRequest& r) { return r.target == "/api/v1/nodes/register"; }));
    const auto connections = backend_.websocket_connections();
    ASSERT_EQ(connections.size(), 1U);
    EXPECT_EQ(connections[0].target, "/api/v1/ws/node?apiKey=key-1");
    // The registration was saved where the desktop program will look for it.
    EXPECT_THAT(read_file(dir_ / "config" / "halvaro-agent" / "config.json"),
                HasSubstr(R"("nodeId": "node-1")"));

    ASSERT_TRUE(backend_.push_websocket(
        0, WsAction::text(R"({"type":"task:assign","data":{"taskId":"t1","taskType":"completion",)"
                          R"("modelName":"llama2","requestData":{"prompt":"hello"}}})")));
    const auto assigned = payload_of(*runner, "task:assigned", 5s);
    ASSERT_TRUE(assigned);
    EXPECT_EQ((*assigned)["task"]["taskId"], "t1");
    ASSERT_TRUE(backend_.wait_for_websocket(
        [](const auto& seen) {
            const auto frames = seen.at(0).frames_of(WsFrame::Kind::text);
            return std::any_of(frames.begin(), frames.end(), [](const WsFrame& f) {
                return f.data.find(R"("progress":100)") != std::string::npos;
            });
        },
        5s));
    std::vector<std::string> road;
    for (const auto& frame : backend_.websocket_connections().at(0).frames_of(WsFrame::Kind::text)) {
        const Json message = Json::parse(frame.data);
        if (message["type"] != "node:heartbeat") {
            road.push_back(message["type"].get<std::string>());
        }
    }
    EXPECT_EQ(road,
              (std::vector<std::string>{"task:accept", "task:progress", "task:complete", "task:progress"}));

    runner->send_signal(SIGTERM);
    const auto ended = runner->wait(5s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 0) << read_file(stderr_file());
    // It said goodbye: the connection is closed, not left to time out.
    EXPECT_TRUE(
        backend_.wait_for_websocket([](const auto& seen) { return seen.size() == 1 && seen[0].ended; }, 5s));
}

// The lines of `text`, each without its line feed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Whether the fake backend has seen the first connection's "task:complete" for each of `ids`.
bool completed(const std::vector<RecordedWebSocket>& seen, const std::vector<std::string>& ids) {
    if (seen.empty()) {
        return false;
    }
    const auto frames = seen.at(0).frames_of(WsFrame::Kind::text);
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return std::any_of(frames.begin(), frames.end(), [&](const WsFrame& f) {
            const Json message = Json::parse(f.data);
            return message.value("type", "") == "task:complete" && message.contains("data") &&
                   message["data"].value("taskId", "") == id;
        });
    });
}

// How the runner ended, if it has, for a failure's message.
std::string how_it_ended(RunningProgram& program) {
    const auto ended = program.wait(0ms);
    if (!ended) {
        return "it still runs";
    }
    return ended->signal ? "it was ended by signal " + std::to_string(*ended->signal)
                         : "it exited with " + std::to_string(ended->exit_code.value_or(-1));
}

// Regression: a standard output whose reader had gone (a pipe into a program that ended) killed the runner
// with SIGPIPE at its next line, and with it the node's tasks.
TEST_F(HeadlessRunner, GoesOnAnsweringTasksWhenItsStandardOutputIsClosed) {
    auto runner = start(backend_.base_url());
    runner->close_output();
    ASSERT_TRUE(backend_.wait_for_websocket(
        [](const auto& seen) { return seen.size() == 1 && seen[0].upgraded; }, 10s))
        << read_file(stderr_file());
    // One task while its first lines are lost (the connection's own among them), one after.
    std::vector<std::string> ids;
    for (const std::string id : {"t1", "t2"}) {
        ids.push_back(id);
        ASSERT_TRUE(backend_.push_websocket(
            0, WsAction::text(
                   R"({"type":"task:assign","data":{"taskId":")" + id +
                   R"(","taskType":"completion","modelName":"llama2","requestData":{"prompt":"hello"}}})")));
        ASSERT_TRUE(backend_.wait_for_websocket([&](const auto& seen) { return completed(seen, ids); }, 10s))
            << id << ": " << how_it_ended(*runner) << "; " << read_file(stderr_file());
    }

    runner->send_signal(SIGTERM);
    const auto ended = runner->wait(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, std::nullopt);
    EXPECT_EQ(ended->exit_code, 0) << read_file(stderr_file());
    // The lines lost are counted and told, as dropped events are: at the first, then once in a while.
    const auto said = lines_of(read_file(stderr_file()));
    ASSERT_FALSE(said.empty());
    EXPECT_THAT(said.front(),
                ::testing::MatchesRegex("halvaro-agent-headless: [1-9][0-9]* agent events dropped "
                                        "so far: the standard output cannot be written to"));
}

TEST_F(HeadlessRunner, AFailedStartWritesItsErrorChainToStandardErrorAndExitsNonZero) {
    const ClosedPort refused;
    struct Case {
        const char* name;
        std::string backend_url;
        std::string first_line;
        std::string cause; // in a later line
        bool unreachable;  // a last line names the variables and the file
    };
    const Case cases[] = {
        {"nothing listens at the backend's address", refused.base_url(),
         "POST " + refused.base_url() + "/api/v1/nodes/register", "Connection refused", true},
        // The backend answers, so the hint would send the user the wrong way.
        {"the backend refuses the registration", backend_.base_url(),
         "Registration failed (HTTP 409): Node already registered", "", false},
    };
    backend_.on("POST", "/api/v1/nodes/register",
                Reply::json(409, R"({"message":"Node already registered"})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = start(c.backend_url);
        const auto ended = runner->wait(10s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exit_code, 1);
        const auto lines = lines_of(read_file(stderr_file()));
        ASSERT_FALSE(lines.empty());
        // The top message first, as before; then its causes.
        EXPECT_EQ(lines.front(), c.first_line);
        if (!c.cause.empty()) {
            EXPECT_TRUE(std::any_of(lines.begin() + 1, lines.end(), [&](const std::string& l) {
                return l.find(c.cause) != std::string::npos;
            })) << read_file(stderr_file());
        }
        const auto config = (dir_ / "config" / "halvaro-agent" / "config.json").string();
        const std::string& last = lines.back();
        const bool hint = last.find("BACKEND_URL") != std::string::npos &&
                          last.find("WS_URL") != std::string::npos && last.find(config) != std::string::npos;
        EXPECT_EQ(hint, c.unreachable) << read_file(stderr_file());
        EXPECT_FALSE(runner->read_line(1s));
        EXPECT_TRUE(backend_.websocket_connections().empty());
    }
}

TEST_F(HeadlessRunner, ASigtermDuringTheStartEndsItAtOnce) {
    // The registration is never answered: the start waits on it when the signal comes.
    backend_.on("POST", "/api/v1/nodes/register", no_reply());
    auto runner = start(backend_.base_url());
    ASSERT_TRUE(backend_.wait_for_requests(2, 10s));
    ASSERT_EQ(backend_.requests().back().target, "/api/v1/nodes/register");
    runner->send_signal(SIGTERM);
    const auto ended = runner->wait(5s);
    ASSERT_TRUE(ended);
    // Ended by its own hand, as a program stopped by the signal reports it.
    EXPECT_EQ(ended->exit_code, 128 + SIGTERM) << read_file(stderr_file());
    EXPECT_EQ(read_file(stderr_file()), "");
}

TEST_F(HeadlessRunner, ASigtermWhileTheStartWaitsForASlowNvidiaSmiEndsCleanly) {
    // The fake tool says on a FIFO that it runs, then takes longer than the runner waits for an aborted
    // start; a start cannot be interrupted while the tool runs.
    const auto fifo = dir_ / "nvidia-smi.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int announced = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(announced, 0);
    programs_.add("nvidia-smi", "echo running > '" + fifo.string() + "'\nexec /bin/sleep 4\n");
    auto runner = start(backend_.base_url());
    pollfd ready{.fd = announced, .events = POLLIN, .revents = 0};
    const bool running = ::poll(&ready, 1, 10000) == 1;
    ::close(announced);
    ASSERT_TRUE(running);
    runner->send_signal(SIGTERM);
    const auto ended = runner->wait(20s);
    ASSERT_TRUE(ended);
    // Ended by its own hand, and without a sanitizer's report of an agent used after it was gone.
    EXPECT_EQ(ended->exit_code, 128 + SIGTERM) << read_file(stderr_file());
    EXPECT_EQ(read_file(stderr_file()), "");
    EXPECT_TRUE(backend_.requests().empty());
}

} // namespace
} // namespace halvaro::testing

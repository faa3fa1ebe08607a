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

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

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
    // The lines lost are counted and told, as dropped events are: at the first, then once in a while, and
    // last as the runner ends, whatever the period. Among them the connection's and each task's.
    const auto said = lines_of(read_file(stderr_file()));
    ASSERT_GE(said.size(), 2U) << read_file(stderr_file());
    const std::regex told("halvaro-agent-headless: ([1-9][0-9]*) agent events dropped so far: the standard "
                          "output cannot be written to");
    std::vector<std::uint64_t> counts;
    for (const auto& line : said) {
        std::smatch count;
        ASSERT_TRUE(std::regex_match(line, count, told)) << line;
        counts.push_back(std::stoull(count[1].str()));
    }
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_LT(counts.front(), counts.back());
    EXPECT_GE(counts.back(), 1 + ids.size());
}

// Regression: the last line said that the addresses came from BACKEND_URL and WS_URL also when they were
// the defaults, which an unloadable config.json gives whatever the variables say.
TEST_F(HeadlessRunner, AFailedStartWritesItsErrorChainAndWhereTheAddressesCameFromAndExitsNonZero) {
    const ClosedPort refused;
    const std::string refused_ws = "ws://127.0.0.1:" + std::to_string(refused.port());
    // The defaults name this port, refused as long as the test holds it.
    std::unique_ptr<ClosedPort> defaults_port;
    try {
        defaults_port = std::make_unique<ClosedPort>(6000);
    } catch (const std::system_error&) {
    }
    const std::string config = config_file().string();
    const std::string broken = R"({"backendUrl": ")" + refused.base_url() + R"(",})";
    struct Case {
        const char* name;
        std::optional<std::string> file; // config.json's text; nullopt: none
        std::optional<std::string> backend_variable;
        std::optional<std::string> ws_variable;
        std::string first_line;   // of the error chain
        std::string cause;        // in a later line
        std::string origin;       // what the last line says after "is it running? "; empty: no such line
        bool defaults = false;    // the backend at the defaults' address
        bool moved_aside = false; // the file would not load: the first line says where it went
    };
    const std::string register_at_refused = "POST " + refused.base_url() + "/api/v1/nodes/register";
    const Case cases[] = {
        {"nothing listens at the address the variables name", std::nullopt, refused.base_url(),
         backend_.ws_url(), register_at_refused, "Connection refused",
         "Its addresses come from BACKEND_URL and WS_URL"},
        // The backend answers, so the hint would send the user the wrong way.
        {"the backend refuses the registration", std::nullopt, backend_.base_url(), backend_.ws_url(),
         "Registration failed (HTTP 409): Node already registered", "", ""},
        {"nothing listens at the address the file names",
         R"({"backendUrl": ")" + refused.base_url() + R"(", "wsUrl": ")" + refused_ws + R"("})", std::nullopt,
         std::nullopt, register_at_refused, "Connection refused",
         "Its addresses come from backendUrl and wsUrl in " + config},
        {"the backend's address from the file, the WebSocket's from WS_URL",
         R"({"backendUrl": ")" + refused.base_url() + R"("})", std::nullopt, backend_.ws_url(),
         register_at_refused, "Connection refused",
         "Its address comes from backendUrl in " + config + ", the WebSocket's comes from WS_URL"},
        {"a file that would not load, with both variables set", broken, refused.base_url(), backend_.ws_url(),
         "POST http://127.0.0.1:6000/api/v1/nodes/register", "Connection refused",
         "Its addresses are the defaults, as " + config +
             " would not load (BACKEND_URL and WS_URL count only over a file that loads)",
         true, true},
        {"neither a file nor a variable", std::nullopt, std::nullopt, std::nullopt,
         "POST http://127.0.0.1:6000/api/v1/nodes/register", "Connection refused",
         "Its addresses are the defaults, as neither BACKEND_URL and WS_URL nor backendUrl and wsUrl in " +
             config + " set them",
         true},
    };
    backend_.on("POST", "/api/v1/nodes/register",
                Reply::json(409, R"({"message":"Node already registered"})"));
    std::vector<std::string> skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.defaults && !defaults_port) {
            skipped.emplace_back(c.name);
            continue;
        }
        std::filesystem::remove_all(dir_ / "config");
        if (c.file) {
            std::filesystem::create_directories(config_file().parent_path());
            write_file(config_file(), *c.file);
        }
        std::vector<std::string> environment = this->environment(backend_.base_url());
        std::erase_if(environment, [](const std::string& entry) {
            return entry.starts_with("BACKEND_URL=") || entry.starts_with("WS_URL=");
        });
        if (c.backend_variable) {
            environment.push_back("BACKEND_URL=" + *c.backend_variable);
        }
        if (c.ws_variable) {
            environment.push_back("WS_URL=" + *c.ws_variable);
        }
        auto runner = start_with(environment);
        const auto ended = runner->wait(10s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exit_code, 1);
        auto lines = lines_of(read_file(stderr_file()));
        if (c.moved_aside) {
            // Said by the start's save, which put it aside: one line with both names.
            const auto names = names_in(config_file().parent_path());
            ASSERT_EQ(names.size(), 2U);
            EXPECT_EQ(read_file(config_file().parent_path() / names[1]), *c.file);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), "halvaro-agent-headless: config file " + config +
                                         " would not load; moved aside to " +
                                         (config_file().parent_path() / names[1]).string());
            lines.erase(lines.begin());
        }
        ASSERT_FALSE(lines.empty());
        // The top message first, as before; then its causes.
        EXPECT_EQ(lines.front(), c.first_line);
        if (!c.cause.empty()) {
            EXPECT_TRUE(std::any_of(lines.begin() + 1, lines.end(), [&](const std::string& l) {
                return l.find(c.cause) != std::string::npos;
            })) << read_file(stderr_file());
        }
        const std::string hint = "could not be reached; is it running? ";
        if (c.origin.empty()) {
            EXPECT_THAT(lines.back(), ::testing::Not(HasSubstr(hint)));
        } else {
            EXPECT_THAT(lines.back(), ::testing::EndsWith(hint + c.origin));
        }
        EXPECT_FALSE(runner->read_line(1s));
        EXPECT_TRUE(backend_.websocket_connections().empty());
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "port 6000, which the defaults name, is taken on this machine; skipped "
                     << skipped.size() << " cases, the first: " << skipped.front();
    }
}

// Regression: with another user's config.json the runner said that it was not used and never saved over,
// started all the same, and stopped with a second text when its first save was refused; with a link to a
// file of the user's that would not load, the file was renamed aside and JSON written in its place.
TEST_F(HeadlessRunner, AConfigFileItMayNotReplaceStopsItWithOneLineBeforeAnythingIsSent) {
    const std::string config = config_file().string();
    const std::string notes = "milk, eggs\n";
    const std::string planted = R"({"backendUrl": ")" + backend_.base_url() + R"("})";
    struct Case {
        const char* name;
        // Puts what is at config.json and gives the file that holds the text, with what the line says of it
        // before ": the node cannot keep its identity there, so the runner stops; ".
        std::function<std::optional<std::pair<std::filesystem::path, std::string>>()> make;
        std::string remedy;
        const std::string* text;
    };
    const Case cases[] = {
        {"another user's config.json",
         [&]() -> std::optional<std::pair<std::filesystem::path, std::string>> {
             write_file(config_file(), planted);
             if (!give_to_another_user(config_file())) {
                 return std::nullopt;
             }
             return std::pair{config_file(), "config file " + config + " belongs to another user (uid " +
                                                 std::to_string(another_user_id) + ")"};
         },
         "if it is yours (left by a start as root, say), take it back: sudo chown " +
             std::to_string(::geteuid()) + " " + config,
         &planted},
        {"a link to notes of the user's",
         [&]() -> std::optional<std::pair<std::filesystem::path, std::string>> {
             const auto file = dir_ / "home" / "notes.txt";
             std::filesystem::create_directories(file.parent_path());
             write_file(file, notes);
             std::filesystem::create_symlink(file, config_file());
             return std::pair{file, "config file " + file.string() + " (linked from " + config +
                                        ") would not load"};
         },
         "mend it, or remove the link " + config + " to start afresh", &notes},
    };
    std::vector<std::string> skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ / "config");
        std::filesystem::remove_all(dir_ / "home");
        std::filesystem::create_directories(config_file().parent_path());
        const auto made = c.make();
        if (!made) {
            skipped.emplace_back(c.name);
            continue;
        }
        const auto& [file, subject] = *made;
        auto runner = start(backend_.base_url());
        const auto ended = runner->wait(10s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exit_code, 1);
        EXPECT_EQ(read_file(stderr_file()),
                  "halvaro-agent-headless: " + subject +
                      ": the node cannot keep its identity there, so the runner stops; " + c.remedy + "\n");
        EXPECT_FALSE(runner->read_line(1s));
        EXPECT_TRUE(backend_.requests().empty());
        // Left as it was, and nothing beside it: no key, no engine folder, no file moved aside.
        EXPECT_EQ(read_file(file), *c.text);
        EXPECT_EQ(names_in(config_file().parent_path()), std::vector<std::string>{"config.json"});
        EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "handing a file to another user needs root; skipped: " << skipped.front();
    }
}

// Regression: every argument was ignored, "--help" too: the runner started with the configuration it
// found, made its folders and registered.
TEST_F(HeadlessRunner, AnswersHelpAndVersionAndRefusesAnyOtherArgumentBeforeAnythingIsMadeOrSent) {
    const std::string usage = "usage: halvaro-agent-headless [--help | --version]";
    const auto refused = [&](const std::string& argument) {
        return "halvaro-agent-headless: unexpected argument \"" + argument + "\"; " + usage + "\n";
    };
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::vector<std::string> output; // the first lines of the standard output
        bool whole_output;               // and nothing after them
        std::string standard_error;
    };
    const Case cases[] = {
        {{"--help"}, 0, {"Usage: halvaro-agent-headless [--help | --version]", ""}, false, ""},
        {{"--version"}, 0, {std::string("halvaro-agent-headless ") + HALVARO_VERSION}, true, ""},
        {{"--verbose"}, 2, {}, true, refused("--verbose")},
        {{"-h"}, 2, {}, true, refused("-h")},
        {{"run"}, 2, {}, true, refused("run")},
        {{""}, 2, {}, true, refused("")},
        // Each alone: what follows is refused, also the other one.
        {{"--help", "now"}, 2, {}, true, refused("now")},
        {{"--version", "--help"}, 2, {}, true, refused("--help")},
        // Shown as text, whatever its bytes.
        {{"x\xFF"}, 2, {}, true, refused("x\uFFFD")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        std::filesystem::remove(stderr_file());
        auto runner = start_with(environment(backend_.base_url()), c.arguments);
        std::vector<std::string> output;
        while (auto line = runner->read_line(10s)) {
            output.push_back(*line);
        }
        const auto ended = runner->wait(10s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exit_code, c.exit_code);
        if (c.whole_output) {
            EXPECT_EQ(output, c.output);
        } else {
            ASSERT_GE(output.size(), c.output.size());
            EXPECT_EQ(std::vector<std::string>(output.begin(), output.begin() + c.output.size()), c.output);
        }
        EXPECT_EQ(read_file(stderr_file()), c.standard_error);
        // Nothing made: no home, no configuration, no data folder; nothing sent.
        EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"stderr.txt"});
        EXPECT_TRUE(backend_.requests().empty());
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

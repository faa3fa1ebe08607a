#include "agent_scene.hpp"

#include <halvaro/core/agent.hpp>
#include <halvaro/testing/closed_port.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_name_server.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/runtime_fixture.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <numeric>
#include <set>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using support::Json;
using ::testing::HasSubstr;
using testing::Reply;
using testing::WsAction;
using testing::WsFrame;
using testing::WsScript;

class AgentStart : public AgentScene {
protected:
    void SetUp() override {
        serve_registration();
        backend_.on("POST", "/api/v1/auth/login",
                    Reply::json(200, R"({"success":true,"data":{"token":"jwt-1"}})"));
        ollama_.server().on(
            "GET", "/api/tags",
            Reply::json(200, R"({"models":[{"name":"qwen2.5:7b","size":1},{"name":"mistral"}]})"));
        backend_.on_websocket({WsScript{.actions = {WsAction::text(scene_connected)}}});
    }

    AgentConfig config() const {
        AgentConfig c = scene_config();
        c.login_email = "op@example.com";
        c.login_password = "pw";
        return c;
    }

    AgentOptions options() const {
        AgentOptions o = scene_options(2s);
        o.heartbeat.uptime = [] { return std::uint64_t{3725}; };
        return o;
    }

    // Starts an agent and returns the start's outcome; the agent stays alive with the fixture.
    support::Status start(const AgentConfig& c) { return start(c, options()); }
    support::Status start(const AgentConfig& c, AgentOptions o) {
        make_agent(c, std::move(o));
        auto [tx, rx] = agent_event_channel();
        events_ = std::make_unique<AgentEventReceiver>(std::move(rx));
        return run(agent_->start(std::move(tx)), 10s);
    }

    std::optional<PageEventText> next_event() { return run(events_->receive(), 5s); }

    // Whether `backend` has seen to their end, within the bound, all connections opened before the call. A
    // connection that the node closed while its upgrade request was on the way is recorded only when the
    // backend gets to it, which on a loaded machine may be after the node has moved on. The backend takes
    // connections in the order they were opened: once a probe's request has been read, every earlier one
    // has been taken, and as long as nothing else connects, all of them have ended once as many connections
    // have ended as the probe's number.
    bool caught_up(const testing::FakeHttpServer& backend) {
        const HttpClient probe(backend.base_url());
        const auto answered = run(probe.request_status("GET", "/api/v1/health"), 5s);
        const auto requests = backend.requests();
        if (!answered || requests.empty() || requests.back().target != "/api/v1/health") {
            return false;
        }
        return backend.wait_for_closed(requests.back().connection, 5s);
    }
};

std::vector<Json> text_frames(const testing::RecordedWebSocket& connection) {
    std::vector<Json> frames;
    for (const auto& frame : connection.frames_of(WsFrame::Kind::text)) {
        frames.push_back(Json::parse(frame.data));
    }
    return frames;
}

TEST_F(AgentStart, BringsTheNodeUpAndTellsThePage) {
    ASSERT_TRUE(start(config()));

    const AgentConfig& c = agent_->config();
    EXPECT_EQ(c.node_id, "node-1");
    EXPECT_EQ(c.api_key, "key-1");
    EXPECT_EQ(c.operator_jwt, "jwt-1");
    EXPECT_EQ(c.supported_models, (std::vector<std::string>{"qwen2.5", "mistral"}));
    ASSERT_TRUE(c.hardware);

    const auto requests = backend_.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].target, "/api/v1/health");
    EXPECT_EQ(requests[1].target, "/api/v1/auth/login");
    EXPECT_EQ(requests[2].target, "/api/v1/nodes/register");
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer jwt-1");
    const Json body = Json::parse(requests[2].body);
    EXPECT_EQ(body["supportedModels"], Json::array({"qwen2.5", "mistral"}));
    // The identity derived before the registration: 16 lowercase hex digits.
    ASSERT_TRUE(body["nodeId"].is_string());
    EXPECT_THAT(body["nodeId"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{16}"));

    // The saved file holds the registration, with the key protected.
    const std::string saved = testing::read_file(dir_ / "config" / "config.json");
    EXPECT_THAT(saved, HasSubstr(R"("nodeId": "node-1")"));
    EXPECT_THAT(saved, ::testing::Not(HasSubstr("key-1")));

    // The page learns of the connection.
    auto first = next_event();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event, "ws:connected");

    // The keyed connect, and a heartbeat with sorted keys and integer counters.
    ASSERT_TRUE(backend_.wait_for_websocket(
        [](const auto& connections) {
            return !connections.empty() && !connections[0].frames_of(WsFrame::Kind::text).empty();
        },
        5s));
    const auto connection = backend_.websocket_connections().at(0);
    EXPECT_EQ(connection.target, "/api/v1/ws/node?apiKey=key-1");
    const auto frame = connection.frames_of(WsFrame::Kind::text).at(0).data;
    EXPECT_THAT(frame, ::testing::StartsWith(R"({"data":{"cpuPercent":)"));
    const Json heartbeat = Json::parse(frame);
    EXPECT_EQ(heartbeat["type"], "node:heartbeat");
    EXPECT_EQ(heartbeat["data"]["uptime"], 3725);
    EXPECT_TRUE(heartbeat["data"]["tasksCompleted"].is_number_unsigned());
}

// Regression: the start waited for "nvidia-smi" on the worker it ran on, which a slow tool held for as long
// as it took.
TEST_F(AgentStart, DescribesTheMachineWithoutHoldingAWorkerWhileTheToolRuns) {
    testing::ProgramGate gate;
    programs_.add("nvidia-smi", gate.wait_lines() + "echo 'Card A, 12288'\n");
    auto o = options();
    o.system.nvidia_smi_time_limit = 60s;
    // Every worker but one is held until the end, so that a start blocking the last one would stall the rest.
    constexpr int held = 3;
    auto busy = std::make_shared<std::latch>(held);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<async::TaskHandle<void>> blockers;
    blockers.reserve(held);
    for (int i = 0; i < held; ++i) {
        blockers.push_back(async::spawn(runtime.executor(), [busy, released]() -> async::Awaitable<void> {
            busy->count_down();
            (void)released.wait_for(30s);
            co_return;
        }));
    }
    busy->wait();

    const AgentConfig c = config();
    agent_ = std::make_unique<Agent>(c, std::make_shared<const HttpClient>(c.backend_url), runtime, o);
    auto starting = async::spawn(runtime.executor(), agent_->start(std::nullopt));
    ASSERT_TRUE(gate.wait_for_arrivals(1, 10s));
    // Anything else still runs while the start waits for the tool.
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    auto other = async::spawn(runtime.executor(), [answered]() -> async::Awaitable<void> {
        answered->set_value();
        co_return;
    });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(starting.finished());

    gate.open();
    release.set_value();
    auto outcome = run(starting.join(), 10s);
    ASSERT_TRUE(outcome.has_value());
    const support::Status& started = outcome.value();
    ASSERT_TRUE(started) << started.error().chain();
    ASSERT_TRUE(agent_->config().hardware);
    EXPECT_EQ(agent_->config().hardware->gpu, "Card A");
    EXPECT_TRUE(run(other.join(), 10s).has_value());
    for (auto& blocker : blockers) {
        EXPECT_TRUE(run(blocker.join(), 10s).has_value());
    }
}

TEST_F(AgentStart, RunsAnAssignedTaskAndReportsIt) {
    ollama_.on_generate(Reply::json(200, testing::ollama_generate_body("Hi there", 3, 5)));
    ASSERT_TRUE(start(config()));
    ASSERT_TRUE(backend_.push_websocket(
        0, WsAction::text(R"({"type":"task:assign","data":{"taskId":"t1","taskType":"completion",)"
                          R"("modelName":"llama2","requestData":{"prompt":"hello"}}})")));
    ASSERT_TRUE(backend_.wait_for_websocket(
        [](const auto& connections) {
            const auto frames = connections.at(0).frames_of(WsFrame::Kind::text);
            return std::count_if(frames.begin(), frames.end(), [](const WsFrame& f) {
                       return f.data.find("\"progress\":100") != std::string::npos;
                   }) == 1;
        },
        5s));
    std::vector<std::string> road;
    for (const auto& message : text_frames(backend_.websocket_connections().at(0))) {
        if (message["type"] != "node:heartbeat") {
            road.push_back(message["type"].get<std::string>());
        }
        if (message["type"] == "task:complete") {
            EXPECT_EQ(message["data"]["result"],
                      Json::parse(R"({"response":"Hi there","tokens":{"input":3,"output":5}})"));
            EXPECT_TRUE(message["data"]["processingTimeMs"].is_number_unsigned());
        }
    }
    EXPECT_EQ(road,
              (std::vector<std::string>{"task:accept", "task:progress", "task:complete", "task:progress"}));
}

TEST_F(AgentStart, TheCountersOfFinishedTasksGoOutInTheNextHeartbeat) {
    // Each snapshot is numbered through the uptime it reports, and one can be held after it has read the
    // counters: the test then knows which heartbeat was under way while the tasks ended.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t samples = 0;
        bool hold = false;
        std::optional<std::uint64_t> held;
    };
    auto gate = std::make_shared<Gate>();
    AgentOptions o = options();
    o.heartbeat_interval = 20ms;
    o.heartbeat.system.sleep = [gate](std::chrono::nanoseconds) {
        std::unique_lock lock(gate->mutex);
        ++gate->samples;
        if (gate->hold) {
            gate->held = gate->samples;
            gate->changed.notify_all();
            // Bounded, so that a failing test cannot keep the blocking pool for ever.
            gate->changed.wait_for(lock, 5s, [&] { return !gate->hold; });
        }
    };
    o.heartbeat.uptime = [gate] {
        const std::lock_guard lock(gate->mutex);
        return gate->samples;
    };
    ollama_.on_generate(Reply::json(200, testing::ollama_generate_body("Hi there", 3, 5)));
    ASSERT_TRUE(start(config(), o));

    std::uint64_t held = 0;
    {
        std::unique_lock lock(gate->mutex);
        gate->hold = true;
        ASSERT_TRUE(gate->changed.wait_for(lock, 5s, [&] { return gate->held.has_value(); }));
        held = *gate->held;
    }
    // One task completes, one fails (its prompt is no text).
    ASSERT_TRUE(backend_.push_websocket(
        0, WsAction::text(R"({"type":"task:assign","data":{"taskId":"ok","taskType":"completion",)"
                          R"("modelName":"llama2","requestData":{"prompt":"hello"}}})")));
    ASSERT_TRUE(backend_.push_websocket(
        0, WsAction::text(R"({"type":"task:assign","data":{"taskId":"bad","taskType":"completion",)"
                          R"("modelName":"llama2","requestData":{"prompt":5}}})")));
    ASSERT_TRUE(backend_.wait_for_websocket(
        [](const auto& connections) {
            const auto frames = connections.at(0).frames_of(WsFrame::Kind::text);
            return std::count_if(frames.begin(), frames.end(), [](const WsFrame& f) {
                       return f.data.find("\"progress\":100") != std::string::npos;
                   }) == 2;
        },
        5s));
    {
        const std::lock_guard lock(gate->mutex);
        gate->hold = false;
    }
    gate->changed.notify_all();

    const auto heartbeat_number = [](const WsFrame& f, std::uint64_t number) {
        const Json message = Json::parse(f.data);
        return message["type"] == "node:heartbeat" && message["data"]["uptime"] == number;
    };
    ASSERT_TRUE(backend_.wait_for_websocket(
        [&](const auto& connections) {
            const auto frames = connections.at(0).frames_of(WsFrame::Kind::text);
            return std::any_of(frames.begin(), frames.end(),
                               [&](const WsFrame& f) { return heartbeat_number(f, held + 1); });
        },
        5s));
    std::map<std::uint64_t, Json> heartbeats;
    for (const auto& message : text_frames(backend_.websocket_connections().at(0))) {
        if (message["type"] == "node:heartbeat") {
            heartbeats[message["data"]["uptime"].get<std::uint64_t>()] = message["data"];
        }
    }
    // The one under way read the counters before the tasks ended; the next one carries them, as integers.
    EXPECT_EQ(heartbeats.at(held)["tasksCompleted"], 0);
    EXPECT_EQ(heartbeats.at(held)["tasksFailed"], 0);
    const Json next = heartbeats.at(held + 1);
    EXPECT_TRUE(next["tasksCompleted"].is_number_unsigned());
    EXPECT_TRUE(next["tasksFailed"].is_number_unsigned());
    EXPECT_EQ(next["tasksCompleted"], 1);
    EXPECT_EQ(next["tasksFailed"], 1);
}

TEST_F(AgentStart, ABurstOfAssignmentsQueuedAtOnceGetsOneAcceptAndOneCompleteEach) {
    // Sent in one go right after "connected", the assignments queue up before the intake loop takes them.
    std::vector<WsAction> actions{WsAction::text(R"({"type":"connected","data":{}})")};
    constexpr int burst = 40;
    for (int i = 0; i < burst; ++i) {
        actions.push_back(WsAction::text(R"({"type":"task:assign","data":{"taskId":"b)" + std::to_string(i) +
                                         R"(","taskType":"completion","modelName":"llama2",)"
                                         R"("requestData":{"prompt":"hello"}}})"));
    }
    backend_.on_websocket({WsScript{.actions = std::move(actions)}});
    AgentConfig c = config();
    c.max_concurrent_tasks = burst;
    ASSERT_TRUE(start(c));

    const auto count_of = [](const testing::RecordedWebSocket& connection, const std::string& type) {
        const auto frames = connection.frames_of(WsFrame::Kind::text);
        return std::count_if(frames.begin(), frames.end(), [&type](const WsFrame& f) {
            return f.data.ends_with(R"("type":")" + type + R"("})");
        });
    };
    ASSERT_TRUE(backend_.wait_for_websocket(
        [&count_of](const auto& connections) {
            return count_of(connections.at(0), "task:complete") == burst;
        },
        10s));
    const auto connection = backend_.websocket_connections().at(0);
    EXPECT_EQ(count_of(connection, "task:accept"), burst);
    std::set<std::string> completed;
    for (const auto& message : text_frames(connection)) {
        if (message["type"] == "task:complete") {
            completed.insert(message["data"]["taskId"].get<std::string>());
        }
    }
    EXPECT_EQ(completed.size(), std::size_t{burst});
}

// Regression: copies of one `taskId` shared one running entry, and the capacity counted the entries: every
// copy was accepted and sent its request to the engine at once.
TEST_F(AgentStart, ABurstOfCopiesOfOneTaskIdIsHeldToTheCapacity) {
    Reply silent = Reply::json(200, "{}");
    silent.silent = true;
    ollama_.on_generate(silent);
    std::vector<WsAction> actions{WsAction::text(R"({"type":"connected","data":{}})")};
    constexpr int burst = 200;
    for (int i = 0; i < burst; ++i) {
        actions.push_back(
            WsAction::text(R"({"type":"task:assign","data":{"taskId":"dup","taskType":"completion",)"
                           R"("modelName":"llama2","requestData":{"prompt":"hello"}}})"));
    }
    backend_.on_websocket({WsScript{.actions = std::move(actions)}});
    ASSERT_TRUE(start(config())); // a capacity of 1

    const auto replies = [](const testing::RecordedWebSocket& connection) {
        std::map<std::string, int> count;
        for (const auto& message : text_frames(connection)) {
            const auto type = message["type"].get<std::string>();
            if (type == "task:accept" || type == "task:reject") {
                ++count[type == "task:reject" ? message["data"]["reason"].get<std::string>() : type];
            }
        }
        return count;
    };
    ASSERT_TRUE(backend_.wait_for_websocket(
        [&replies](const auto& connections) {
            const auto count = replies(connections.at(0));
            return std::accumulate(count.begin(), count.end(), 0,
                                   [](int sum, const auto& entry) { return sum + entry.second; }) >= burst;
        },
        10s));
    EXPECT_EQ(replies(backend_.websocket_connections().at(0)),
              (std::map<std::string, int>{{"task:accept", 2}, {"node at capacity", burst - 2}}));
    // The model list at the start, then one request of each of the two executors.
    ASSERT_TRUE(ollama_.server().wait_for_requests(3, 5s));
    const auto requests = ollama_.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.target == testing::FakeOllama::generate_path; }),
              2);
    // The two executors wait on the engine until the agent stops them.
    EXPECT_TRUE(run(agent_->stop(5s)));
}

TEST_F(AgentStart, StopEndsEveryTaskOfTheAgentAndItsConnectionAndWaitsForThem) {
    // The engine never answers: the task's executor would run until its time limit.
    Reply silent = Reply::json(200, "{}");
    silent.silent = true;
    ollama_.on_generate(silent);
    ASSERT_TRUE(start(config()));
    ASSERT_TRUE(backend_.push_websocket(
        0, WsAction::text(R"({"type":"task:assign","data":{"taskId":"t1","taskType":"completion",)"
                          R"("modelName":"llama2","requestData":{"prompt":"hello"}}})")));
    ASSERT_TRUE(backend_.wait_for_websocket(
        [](const auto& connections) {
            const auto frames = connections.at(0).frames_of(WsFrame::Kind::text);
            return std::any_of(frames.begin(), frames.end(), [](const WsFrame& f) {
                return f.data.find("\"progress\":10") != std::string::npos;
            });
        },
        5s));
    ASSERT_TRUE(ollama_.server().wait_for_requests(2, 5s)) << "the list at start, then the task";
    const auto engine_closed = ollama_.server().closed_connections();

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(agent_->stop(5s)));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    // The connection ends, and the executor's request to the engine with it.
    EXPECT_TRUE(backend_.wait_for_websocket(
        [](const auto& connections) { return connections.size() == 1 && connections[0].ended; }, 5s));
    EXPECT_TRUE(ollama_.server().wait_for_closed(engine_closed + 1, 5s));
    for (const auto& message : text_frames(backend_.websocket_connections().at(0))) {
        EXPECT_NE(message["type"], "task:complete");
        EXPECT_NE(message["type"], "task:fail");
    }
    // Nothing is left to stop, and nothing connects again.
    EXPECT_TRUE(run(agent_->stop(0s)));
    EXPECT_FALSE(backend_.wait_for_websocket_connections(2, 300ms));
}

TEST_F(AgentStart, ARejectedKeyIsRegisteredOnceMoreAndConnectsAgain) {
    backend_.on_websocket({WsScript{.actions = {WsAction::close(4001, "invalid key")}},
                           WsScript{.actions = {WsAction::text(R"({"type":"connected"})")}}});
    AgentConfig c = config();
    c.api_key = "stale";
    // The rejected connection's reconnect comes back at once, so a stale connection it left would show.
    c.reconnect.base_delay = 1;
    ASSERT_TRUE(start(c));
    const auto requests = backend_.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.target == "/api/v1/nodes/register"; }),
              1);
    EXPECT_EQ(agent_->config().api_key, "key-1");

    const auto open = [](const std::vector<testing::RecordedWebSocket>& connections) {
        std::vector<std::string> targets;
        for (const auto& w : connections) {
            if (!w.ended) {
                targets.push_back(w.target);
            }
        }
        return targets;
    };
    // Every connection but the new key's ends: the rejected one, and any that the rejected connection's
    // reconnect was still opening when the new connect superseded it, which the agent closes unused (the
    // backend may see that one open, and end, even after the new connection). One that opens later within
    // the window must end again as well.
    const auto only_the_new_key_open = [&](const std::vector<testing::RecordedWebSocket>& connections) {
        return open(connections) == std::vector<std::string>{"/api/v1/ws/node?apiKey=key-1"};
    };
    EXPECT_TRUE(backend_.wait_for_websocket(only_the_new_key_open, 5s));
    const std::size_t settled = backend_.websocket_connections().size();
    if (backend_.wait_for_websocket(
            [settled](const auto& connections) { return connections.size() > settled; }, 300ms)) {
        EXPECT_TRUE(backend_.wait_for_websocket(only_the_new_key_open, 5s)) << "a stale extra connection";
    }
    const auto connections = backend_.websocket_connections();
    ASSERT_GE(connections.size(), 2U);
    EXPECT_EQ(connections[0].target, "/api/v1/ws/node?apiKey=stale");
}

TEST_F(AgentStart, AFailedStartSaysWhyAndLeavesNothingRunning) {
    // A regular file where the configuration's folder would have to be: the folder cannot be created,
    // whoever runs the test (permissions would not stop root).
    testing::write_file(dir_ / "occupied", "a file, not a folder");
    const auto unwritable = dir_ / "occupied" / "halvaro-agent" / "config.json";
    const testing::ClosedPort closed;
    const std::string refusing = "ws://127.0.0.1:" + std::to_string(closed.port());

    struct Case {
        const char* name;
        std::vector<WsScript> scripts;
        std::optional<Reply> registration;
        bool refuse_connect;
        std::string error;
        std::optional<std::filesystem::path> config_path = std::nullopt;
    };
    const Case cases[] = {
        // The first save fails before anything reaches the backend.
        {"unwritable folder",
         {},
         std::nullopt,
         false,
         "creating config directory " + unwritable.parent_path().string(),
         unwritable},
        {"registration refused",
         {},
         Reply::json(409, R"({"message":"Node already registered"})"),
         false,
         "Registration failed (HTTP 409): Node already registered"},
        {"connect refused",
         {},
         std::nullopt,
         true,
         "WebSocket connect to " + refusing + "/api/v1/ws/node failed: Connection refused"},
        {"close 1000 during the handshake",
         {WsScript{.actions = {WsAction::close(1000, "bye")}}},
         std::nullopt,
         false,
         "Handshake failed: Disconnected (code 1000): bye"},
        {"rejected twice",
         {WsScript{.actions = {WsAction::close(4001, "invalid key")}},
          WsScript{.actions = {WsAction::close(4001, "still invalid")}}},
         std::nullopt,
         false,
         "Auth rejected again (code 4001) after re-registration"},
    };
    for (const auto& c : cases) {
        testing::FakeHttpServer backend;
        backend.on("GET", "/api/v1/health", Reply::json(200, "{}"));
        backend.on("POST", "/api/v1/nodes/register",
                   c.registration.value_or(Reply::json(201, scene_registered)));
        if (!c.scripts.empty()) {
            backend.on_websocket(c.scripts);
        }
        AgentConfig cfg = config();
        cfg.backend_url = backend.base_url();
        cfg.ws_url = c.refuse_connect ? refusing : backend.ws_url();
        cfg.login_email.reset();
        AgentOptions o = options();
        o.config_path = c.config_path.value_or(*o.config_path);
        Agent agent(cfg, std::make_shared<const HttpClient>(cfg.backend_url), runtime, o);
        auto started = run(agent.start(std::nullopt), 10s);
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.error().top(), c.error) << c.name;
        // Nothing is left connected, and no reconnect loop comes back.
        EXPECT_TRUE(backend.wait_for_websocket(
            [](const auto& connections) {
                return std::all_of(connections.begin(), connections.end(),
                                   [](const auto& w) { return w.ended; });
            },
            3s))
            << c.name;
    }
}

TEST_F(AgentStart, TheOperatorLogsInOnlyWithoutATokenAndWithBothCredentialsAndAFailedLoginIsPassedOver) {
    const char* const credentials = R"({"email":"op@example.com","password":"pw"})";
    struct Case {
        const char* name;
        std::optional<std::string> token; // operatorJwt before the start
        std::optional<std::string> email;
        std::optional<std::string> password;
        Reply login;
        bool logs_in;
        std::optional<std::string> token_after; // in memory, in the file, and the registration's bearer
        std::chrono::milliseconds time_limit = std::chrono::milliseconds(HttpClient::default_timeout);
    };
    Reply silent = Reply::json(200, "{}");
    silent.silent = true;
    Reply hang_up;
    hang_up.raw = "";
    const Reply token = Reply::json(200, R"({"success":true,"data":{"token":"jwt-1"}})");
    const Case cases[] = {
        // Both credentials and no token: the token is kept.
        {"a login that succeeds", std::nullopt, "op@example.com", "pw", token, true, "jwt-1"},
        // A token already set: no login, even with both credentials.
        {"a token already set", "jwt-0", "op@example.com", "pw", token, false, "jwt-0"},
        // One credential only: no login.
        {"only the e-mail", std::nullopt, "op@example.com", std::nullopt, token, false, std::nullopt},
        {"only the password", std::nullopt, std::nullopt, "pw", token, false, std::nullopt},
        // Refused, answered without a token, cut off, unanswered: the start goes on without a token.
        {"a refused login", std::nullopt, "op@example.com", "pw",
         Reply::json(401, R"({"error":{"message":"Invalid credentials"}})"), true, std::nullopt},
        {"an answer without a token", std::nullopt, "op@example.com", "pw",
         Reply::json(200, R"({"data":{}})"), true, std::nullopt},
        {"a connection closed without an answer", std::nullopt, "op@example.com", "pw", hang_up, true,
         std::nullopt},
        {"a login never answered", std::nullopt, "op@example.com", "pw", silent, true, std::nullopt, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeHttpServer backend;
        backend.on("GET", "/api/v1/health", Reply::json(200, "{}"));
        backend.on("POST", "/api/v1/auth/login", c.login);
        backend.on("POST", "/api/v1/nodes/register", Reply::json(201, scene_registered));
        backend.on_websocket({WsScript{.actions = {WsAction::text(R"({"type":"connected","data":{}})")}}});
        AgentConfig cfg = config();
        cfg.backend_url = backend.base_url();
        cfg.ws_url = backend.ws_url();
        cfg.operator_jwt = c.token;
        cfg.login_email = c.email;
        cfg.login_password = c.password;
        AgentOptions o = options();
        const auto path = dir_ / c.name / "config.json";
        o.config_path = path;
        Agent agent(cfg,
                    std::make_shared<const HttpClient>(cfg.backend_url,
                                                       net::HttpClientOptions{.timeout = c.time_limit}),
                    runtime, o);
        const auto started = run(agent.start(std::nullopt), 10s);
        EXPECT_TRUE(started) << (started ? "" : started.error().top());
        EXPECT_TRUE(run(agent.stop(5s)));

        std::vector<testing::RecordedRequest> logins;
        std::optional<testing::RecordedRequest> registration;
        for (const auto& request : backend.requests()) {
            if (request.target == "/api/v1/auth/login") {
                logins.push_back(request);
            } else if (request.target == "/api/v1/nodes/register") {
                registration = request;
            }
        }
        EXPECT_EQ(logins.size(), c.logs_in ? 1U : 0U);
        if (c.logs_in && !logins.empty()) {
            EXPECT_EQ(logins[0].body, credentials);
        }
        EXPECT_EQ(agent.config().operator_jwt, c.token_after);
        EXPECT_EQ(load_config(path, *o.protector).operator_jwt, c.token_after);
        EXPECT_TRUE(registration);
        if (registration) {
            EXPECT_EQ(registration->header("Authorization"),
                      c.token_after ? std::optional<std::string>("Bearer " + *c.token_after) : std::nullopt);
        }
    }
}

TEST_F(AgentStart, TheConfiguredModelsStayWhenTheLocalEngineIsDownOrListsNone) {
    const testing::ClosedPort down;
    testing::FakeHttpServer empty;
    empty.on("GET", "/api/tags", Reply::json(200, R"({"models":[]})"));
    testing::FakeHttpServer failing;
    failing.on("GET", "/api/tags", Reply::json(500, R"({"error":"internal"})"));
    struct Case {
        const char* name;
        std::string engine;
    };
    const Case cases[] = {
        // Nothing listens at the engine's address.
        {"the engine is down", down.base_url()},
        // The engine runs and has no model.
        {"the engine lists no model", empty.base_url()},
        // The engine answers with an error.
        {"the engine fails", failing.base_url()},
    };
    const std::vector<std::string> configured{"phi3", "gemma"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeHttpServer backend;
        backend.on("GET", "/api/v1/health", Reply::json(200, "{}"));
        backend.on("POST", "/api/v1/nodes/register", Reply::json(201, scene_registered));
        // The key is refused: the start ends after its registration, which is all this needs.
        backend.on_websocket({WsScript{.refuse_status = 403}});
        AgentConfig cfg = config();
        cfg.backend_url = backend.base_url();
        cfg.ws_url = backend.ws_url();
        cfg.ai_engine.ollama_url = c.engine;
        cfg.supported_models = configured;
        AgentOptions o = options();
        const auto path = dir_ / c.name / "config.json";
        o.config_path = path;
        Agent agent(cfg, std::make_shared<const HttpClient>(cfg.backend_url), runtime, o);
        EXPECT_FALSE(run(agent.start(std::nullopt), 10s));

        EXPECT_EQ(agent.config().supported_models, configured);
        EXPECT_EQ(load_config(path, *o.protector).supported_models, configured);
        const auto requests = backend.requests();
        const auto registration = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
            return r.target == "/api/v1/nodes/register";
        });
        ASSERT_NE(registration, requests.end());
        EXPECT_EQ(Json::parse(registration->body)["supportedModels"], Json(configured));
    }
}

TEST_F(AgentStart, AFailedReRegistrationReconnectOrSecondHandshakeEndsTheStartAndLeavesNoConnection) {
    Reply hang_up;
    hang_up.raw = "";
    const Reply registers = Reply::json(201, scene_registered);
    const WsScript accepts{.actions = {WsAction::text(R"({"type":"connected","data":{}})")}};
    struct Case {
        const char* name;
        std::uint16_t rejection; // how the backend closes the stale key's connection
        Reply registration;
        WsScript new_key; // what the re-registered key's connection does
        std::string error;
    };
    const Case cases[] = {
        // The re-registration is refused, or fails, or gets no answer: no second connect.
        {"re-registration refused", 4001, Reply::json(409, R"({"message":"Node already registered"})"),
         accepts, "Registration failed (HTTP 409): Node already registered"},
        {"re-registration fails", 4002, Reply::text(500, "<html>oops</html>"), accepts,
         "Registration failed (HTTP 500): unknown error"},
        {"re-registration unanswered", 4001, hang_up, accepts, "POST {backend}/api/v1/nodes/register"},
        // The second connect is refused.
        {"reconnect refused", 4001, registers, WsScript{.refuse_status = 503},
         "WebSocket connect to {ws}/api/v1/ws/node failed: upgrade refused with HTTP 503"},
        // The second handshake fails: a close, or an error message on a connection left open.
        {"second handshake closed", 4002, registers, WsScript{.actions = {WsAction::close(1000, "bye")}},
         "Handshake failed after re-registration: Disconnected (code 1000): bye"},
        {"second handshake error", 4001, registers,
         WsScript{.actions = {WsAction::text(R"({"type":"error","data":{"message":"invalid api key"}})")}},
         "Handshake failed after re-registration: invalid api key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeHttpServer backend;
        backend.on("GET", "/api/v1/health", Reply::json(200, "{}"));
        backend.on("POST", "/api/v1/nodes/register", c.registration);
        const std::uint16_t rejection = c.rejection;
        const WsScript new_key = c.new_key;
        // The stale key is rejected once; should the rejected connection's reconnect come back before the
        // start has failed, it stays open (and so ends its loop) until the failed start closes it.
        backend.on_websocket([rejection, new_key](std::size_t index, const std::string& target) {
            if (target.ends_with("apiKey=key-1")) {
                WsScript copy = new_key; // the chooser answers every such connection
                return copy;
            }
            return index == 0 ? WsScript{.actions = {WsAction::close(rejection, "invalid key")}} : WsScript{};
        });
        AgentConfig cfg = config();
        cfg.backend_url = backend.base_url();
        cfg.ws_url = backend.ws_url();
        cfg.api_key = "stale";
        cfg.login_email.reset();
        // Short, so that a reconnect left running shows within the check below. A start slower than this
        // (the sanitizers on a loaded machine) fails with the rejected connection's reconnect back or under
        // way, which the failed start ends before it returns.
        cfg.reconnect.base_delay = 100;
        cfg.reconnect.max_delay = 100;
        Agent agent(cfg, std::make_shared<const HttpClient>(cfg.backend_url), runtime, options());
        const auto started = run(agent.start(std::nullopt), 10s);
        ASSERT_FALSE(started);
        std::string error = c.error;
        for (const auto& [field, value] :
             {std::pair{"{backend}", backend.base_url()}, {"{ws}", backend.ws_url()}}) {
            if (const auto at = error.find(field); at != std::string::npos) {
                error.replace(at, std::string_view(field).size(), value);
            }
        }
        EXPECT_EQ(started.error().top(), error);
        const auto requests = backend.requests();
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [](const auto& r) { return r.target == "/api/v1/nodes/register"; }),
                  1);

        // Every connection ends, and none follows well past the reconnect's delay.
        EXPECT_TRUE(backend.wait_for_websocket(
            [](const auto& connections) {
                return std::all_of(connections.begin(), connections.end(),
                                   [](const auto& w) { return w.ended; });
            },
            5s));
        // The backend may get to the upgrade of a reconnect that the node ended under way only now: the count
        // waits until it has.
        EXPECT_TRUE(caught_up(backend));
        const std::size_t connections = backend.websocket_connections().size();
        EXPECT_FALSE(backend.wait_for_websocket_connections(connections + 1, 250ms));
    }
}

// Regression: the failed start's undo and the stop turned auto-reconnect off and dropped the connections,
// but left the reconnect loop alone; an attempt of it already under way went on, reached the backend after
// the start or the stop had returned, and was refused only then, on the node's side.
TEST_F(AgentStart, AReconnectUnderWayWhenTheStartFailsOrTheNodeStopsNeverReachesTheBackend) {
    struct Case {
        const char* name;
        bool stop; // else: the start fails
    };
    const Case cases[] = {
        // The stale key is rejected, and its connection's reconnect is under way when the re-registration
        // is refused.
        {"the start fails", false},
        // The node's connection is lost, and its reconnect is under way when the node stops.
        {"the node stops", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeNameServer names;
        testing::FakeHttpServer backend;
        backend.on("GET", "/api/v1/health", Reply::json(200, "{}"));
        // The refusal waits until the test lets it go, once the reconnect is under way.
        const auto refusal_gate = std::make_shared<testing::ChunkGate>();
        Reply refused = Reply::json(409, "");
        refused.chunks = {R"({"message":"Node already registered"})"};
        refused.chunk_gate = refusal_gate;
        backend.on("POST", "/api/v1/nodes/register", refused);
        // From the first connection's upgrade on, the lookups of the backend's name hang: the reconnect
        // waits in one until the test answers it.
        const bool stop = c.stop;
        backend.on_websocket([&names, stop](std::size_t index, const std::string&) {
            if (index > 0) {
                return WsScript{};
            }
            names.hang("backend.test");
            return stop ? WsScript{.actions = {WsAction::text(scene_connected)}}
                        : WsScript{.actions = {WsAction::close(4001, "invalid key")}};
        });
        AgentConfig cfg = config();
        cfg.backend_url = backend.base_url();
        cfg.ws_url = "ws://backend.test:" + std::to_string(backend.port());
        cfg.api_key = stop ? "key-1" : "stale";
        cfg.login_email.reset();
        cfg.reconnect.base_delay = 1;
        AgentOptions o = options();
        o.websocket.name_lookup = names.lookup();
        // Past the test: only the node can end the attempt.
        o.websocket.connect_timeout = 1h;
        Agent agent(cfg, std::make_shared<const HttpClient>(cfg.backend_url), runtime, o);

        if (stop) {
            ASSERT_TRUE(run(agent.start(std::nullopt), 10s));
            ASSERT_TRUE(backend.push_websocket(0, WsAction::close(1001)));
            ASSERT_TRUE(names.wait_for_hanging(1, 5s));
            EXPECT_TRUE(run(agent.stop(5s)));
        } else {
            auto starting = async::spawn(runtime.executor(), agent.start(std::nullopt));
            ASSERT_TRUE(names.wait_for_hanging(1, 5s));
            refusal_gate->release();
            auto started = run(starting.join(), 10s);
            ASSERT_TRUE(started.has_value());
            ASSERT_FALSE(started.value());
            EXPECT_EQ(started.value().error().top(),
                      "Registration failed (HTTP 409): Node already registered");
        }
        // The name server answers only now: an attempt still under way would connect.
        names.answer("backend.test");
        EXPECT_FALSE(backend.wait_for_websocket_connections(2, 500ms))
            << "the reconnect reached the backend after the " << (stop ? "stop" : "failed start");
        EXPECT_TRUE(backend.wait_for_websocket(
            [](const auto& connections) {
                return std::all_of(connections.begin(), connections.end(),
                                   [](const auto& w) { return w.ended; });
            },
            5s));
    }
}

TEST_F(AgentStart, AStartThatThrowsOrIsAbortedAfterConnectingLeavesNoConnectionAndNoReconnect) {
    struct Case {
        const char* name;
        WsScript script;
        bool throwing_engine; // else: aborted during the handshake wait
    };
    const Case cases[] = {
        // The node is accepted; building the engine then fails with an exception, not an error value.
        {"engine construction throws",
         WsScript{.actions = {WsAction::text(R"({"type":"connected","data":{}})")}}, true},
        // The backend never answers the key: the start is aborted while it waits.
        {"aborted during the handshake wait", WsScript{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeHttpServer backend;
        backend.on("GET", "/api/v1/health", Reply::json(200, "{}"));
        backend.on("POST", "/api/v1/nodes/register", Reply::json(201, scene_registered));
        backend.on_websocket({c.script});
        AgentConfig cfg = config();
        cfg.backend_url = backend.base_url();
        cfg.ws_url = backend.ws_url();
        cfg.login_email.reset();
        // Short, so that a reconnect left running shows within the check below.
        cfg.reconnect.base_delay = 20;
        AgentOptions o = options();
        if (c.throwing_engine) {
            o.engine = [](const inference::AiEngineConfig&) -> std::shared_ptr<const ai_engine::AiEngine> {
                throw std::runtime_error("failed to build HTTP client");
            };
        }
        Agent agent(cfg, std::make_shared<const HttpClient>(cfg.backend_url), runtime, o);
        auto task = async::spawn(runtime.executor(), agent.start(std::nullopt));
        if (!c.throwing_engine) {
            ASSERT_TRUE(backend.wait_for_websocket_connections(1, 5s));
            task.abort();
        }
        auto ended = run(task.join(), 10s);
        if (c.throwing_engine) {
            EXPECT_TRUE(ended.exception());
        } else {
            EXPECT_TRUE(ended.aborted());
        }
        // The connection is closed and nothing connects again, well past the reconnect's base delay.
        EXPECT_TRUE(backend.wait_for_websocket(
            [](const auto& connections) { return connections.size() == 1 && connections[0].ended; }, 5s));
        EXPECT_FALSE(backend.wait_for_websocket_connections(2, 300ms));
    }
}

} // namespace
} // namespace halvaro::core

// The agent under a seeded storm of connection faults: a long run of task assignments while the backend
// closes and resets the connection, rejects the key once, sends garbage and over-deep frames, refuses or
// never answers reconnects, and stalls its reads. Every wait is bounded; a failure names the seed.

#include <halvaro/core/agent.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/runtime_fixture.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using support::Json;
using testing::Reply;
using testing::WsAction;
using testing::WsFrame;
using testing::WsScript;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t soak_seed = 20261215;
constexpr std::size_t task_count = 2000;

// Short enough that the whole run takes seconds, long enough to tell a back-off from none.
constexpr ReconnectConfig reconnect_settings{.max_retries = 8, .base_delay = 10, .max_delay = 80};
constexpr auto keepalive_interval = 20ms;
// A whole connect on loopback, with room for a loaded machine: a connect the backend has upgraded but the
// agent gave up on would pass for the agent's connection here. A reconnect attempt that the backend never
// answers costs all of it, so only one planned failure in ten is of that kind.
constexpr auto connect_timeout = 1s;
constexpr double never_upgraded_share = 0.1;
constexpr auto close_timeout = 100ms;

const char* const registered =
    R"({"success":true,"data":{"nodeId":"node-1","apiKey":"key-1","claimCode":"CLAIM"}})";
const std::string fresh_target = "/api/v1/ws/node?apiKey=key-1";

enum class TaskKind {
    quick,        // the engine answers at once: task:complete
    slow,         // the engine answers after a few milliseconds: task:complete
    engine_error, // the engine answers 500: task:fail
    unsupported,  // a task type the engine does not run: task:fail without a request
    undecodable,  // no model name: the backend hears nothing about it
};

struct AssignedTask {
    std::string id;
    TaskKind kind = TaskKind::quick;
    std::size_t connection = 0; // where it was assigned
    bool at_risk = false;       // a connection fault follows it before its reports were seen
};

// A fault that ends a connection, and how many reconnect attempts the backend fails after it.
struct ConnectionFault {
    Clock::time_point at; // just before it was handed to the backend
    std::size_t connection = 0;
    std::size_t failed_attempts = 0;
    bool last = false; // the agent is shut down right after it
    WsAction::Kind kind = WsAction::Kind::close;
};

std::string assign_text(const AssignedTask& task, std::mt19937& rng) {
    Json data{{"taskId", task.id}, {"taskType", "completion"}, {"modelName", "llama2"}};
    std::uniform_int_distribution<int> slow_ms(2, 30);
    switch (task.kind) {
    case TaskKind::quick:
        data["requestData"] = {{"prompt", "quick"}};
        break;
    case TaskKind::slow:
        data["requestData"] = {{"prompt", "slow:" + std::to_string(slow_ms(rng))}};
        break;
    case TaskKind::engine_error:
        data["requestData"] = {{"prompt", "fail"}};
        break;
    case TaskKind::unsupported:
        data["taskType"] = "painting";
        data["requestData"] = {{"prompt", "quick"}};
        break;
    case TaskKind::undecodable:
        data.erase("modelName");
        data["requestData"] = {{"prompt", "quick"}};
        break;
    }
    // Both places the backend may put a payload.
    const bool under_payload = std::bernoulli_distribution(0.2)(rng);
    return Json{{"type", "task:assign"}, {under_payload ? "payload" : "data", std::move(data)}}.dump();
}

// A task:assign for `id` as JSON text, for the frames that must never turn into a task.
std::string ghost_text(const std::string& id, const std::string& prompt_json) {
    return R"({"type":"task:assign","data":{"taskId":")" + id +
           R"(","taskType":"completion","modelName":"llama2","requestData":{"prompt":)" + prompt_json + "}}}";
}

// A frame that ends no connection and must change nothing: text that is not JSON, a binary frame, JSON
// nested deeper than the reader takes, messages of no consequence, a ping, a read stall or a pause.
WsAction harmless_noise(std::mt19937& rng, std::size_t& ghosts) {
    const std::string ghost = "ghost-" + std::to_string(++ghosts);
    switch (std::uniform_int_distribution<int>(0, 7)(rng)) {
    case 0: // cut short
        return WsAction::text(ghost_text(ghost, R"("half")").substr(0, 60));
    case 1: // a whole task, but binary
        return WsAction::binary(ghost_text(ghost, R"("quick")"));
    case 2: { // 200 levels inside the task
        const std::string deep = std::string(200, '[') + std::string(200, ']');
        return WsAction::text(ghost_text(ghost, R"("quick","nest":)" + deep));
    }
    case 3:
        return WsAction::text(R"({"type":"node:heartbeat:ack","data":{}})");
    case 4:
        return WsAction::text(R"({"type":"node:claimed","data":{"userId":"u-1"}})");
    case 5:
        return WsAction::ping("are you there");
    case 6:
        return WsAction::stall_reads(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(10, 120)(rng)));
    default:
        return WsAction::pause(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 8)(rng)));
    }
}

// The connections the backend still holds, for a failure message: index, whether upgraded, when the
// upgrade came relative to `since`, and the kinds of their last frames.
std::string open_connections(const testing::FakeHttpServer& backend, Clock::time_point since,
                             const std::vector<ConnectionFault>& faults) {
    std::string text;
    const auto all = backend.websocket_connections();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& c = all[i];
        if (c.ended) {
            continue;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.requested_at - since);
        text += "#" + std::to_string(i) + (c.upgraded ? " upgraded" : " not upgraded") + " at " +
                std::to_string(ms.count()) + " ms, " + std::to_string(c.frames.size()) + " frames, last:";
        for (std::size_t k = c.frames.size() > 3 ? c.frames.size() - 3 : 0; k < c.frames.size(); ++k) {
            text += " [" + std::to_string(static_cast<int>(c.frames[k].kind)) + "] " +
                    c.frames[k].data.substr(0, 60);
        }
        for (const auto& fault : faults) {
            if (fault.connection == i) {
                text += " (ended by fault kind " + std::to_string(static_cast<int>(fault.kind)) + ")";
            }
        }
        text += "; ";
    }
    return text;
}

// A fault that ends the connection: a close with or without a status, a close whose handshake the backend
// never finishes, a reset, or text that is not UTF-8 (which the client must refuse by closing).
WsAction ending_fault(std::mt19937& rng, std::size_t& ghosts) {
    static constexpr std::uint16_t codes[] = {1000, 1001, 1011, 4000, 4001, 4002};
    const auto code = codes[std::uniform_int_distribution<std::size_t>(0, std::size(codes) - 1)(rng)];
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
    case 0:
        return WsAction::close(code, "going away");
    case 4:
        return WsAction::close_and_hold(code, "gone quiet");
    case 1:
        return WsAction::close_without_status();
    case 2:
        return WsAction::reset();
    default:
        return WsAction::text(ghost_text("ghost-" + std::to_string(++ghosts), "\"\xff\xfe\""));
    }
}

WsScript welcome() {
    return WsScript{.actions = {WsAction::text(R"({"type":"connected","data":{}})")}};
}

async::Awaitable<std::vector<PageEventText>> collect_events(AgentEventReceiver events) {
    std::vector<PageEventText> all;
    for (;;) {
        auto next = co_await events.receive();
        if (!next) {
            co_return all;
        }
        all.push_back(std::move(*next));
    }
}

// What the backend heard about one task, in arrival order per connection.
struct Heard {
    std::size_t connection = 0;
    std::size_t position = 0; // among that connection's frames
    std::string what;         // "accept", "reject", "p10", "p100", "complete", "fail"
};

// One task message as the backend read it, or nothing for any other frame.
std::optional<std::pair<std::string, Heard>> task_message(const WsFrame& frame) {
    if (frame.kind != WsFrame::Kind::text || frame.data.find(R"("type":"task:)") == std::string::npos) {
        return std::nullopt;
    }
    const Json message = Json::parse(frame.data, nullptr, false);
    if (!message.is_object() || !message.contains("type") || !message.contains("data")) {
        return std::nullopt;
    }
    const Json& data = message.at("data");
    if (!message.at("type").is_string() || !data.is_object() || !data.contains("taskId") ||
        !data.at("taskId").is_string()) {
        return std::nullopt;
    }
    const std::string type = message.at("type").get<std::string>();
    Heard heard;
    if (type == "task:progress") {
        heard.what = data.contains("progress") && data.at("progress") == 100 ? "p100" : "p10";
    } else {
        heard.what = type.substr(5);
    }
    return std::pair{data.at("taskId").get<std::string>(), std::move(heard)};
}

// How many tasks the backend heard answered and finished.
struct TaskCounts {
    std::size_t accepted = 0;
    std::size_t rejected = 0;
    std::size_t finished = 0;
};

// One task's reports, checked against what it is and where it was assigned: at most one answer and one final
// report; when its accept and its last progress came over one connection, exactly one final report came
// between them there; a task on a connection that stayed up got all of its reports there.
TaskCounts check_reports(const AssignedTask& task, const std::vector<Heard>& messages) {
    TaskCounts counted;
    auto find = [&messages](const std::string& what) -> const Heard* {
        const auto it =
            std::find_if(messages.begin(), messages.end(), [&](const Heard& h) { return h.what == what; });
        return it == messages.end() ? nullptr : &*it;
    };
    auto count = [&messages](const std::string& what) {
        return std::count_if(messages.begin(), messages.end(),
                             [&](const Heard& h) { return h.what == what; });
    };
    if (task.kind == TaskKind::undecodable) {
        EXPECT_TRUE(messages.empty());
        return counted;
    }
    const bool completes = task.kind == TaskKind::quick || task.kind == TaskKind::slow;
    EXPECT_LE(count("accept") + count("reject"), 1);
    EXPECT_LE(count("complete") + count("fail"), 1);
    EXPECT_LE(count("p10"), 1);
    EXPECT_LE(count("p100"), 1);
    EXPECT_EQ(count(completes ? "fail" : "complete"), 0);
    const Heard* accept = find("accept");
    const Heard* reject = find("reject");
    const Heard* final_report = find(completes ? "complete" : "fail");
    const Heard* last = find("p100");
    if (reject) {
        ++counted.rejected;
        EXPECT_EQ(messages.size(), 1U) << "a rejected task was run";
    }
    if (accept) {
        ++counted.accepted;
    }
    if (final_report) {
        ++counted.finished;
    }
    if (accept && last && accept->connection == last->connection) {
        const Heard* first = find("p10");
        if (final_report == nullptr || first == nullptr) {
            ADD_FAILURE() << "accepted and finished on one connection without its reports";
            return counted;
        }
        EXPECT_EQ(final_report->connection, accept->connection);
        EXPECT_EQ(first->connection, accept->connection);
        EXPECT_LT(accept->position, first->position);
        EXPECT_LT(first->position, final_report->position);
        EXPECT_LT(final_report->position, last->position);
    }
    if (!task.at_risk) {
        const Heard* answer = accept ? accept : reject;
        if (answer == nullptr) {
            ADD_FAILURE() << "neither accepted nor rejected";
            return counted;
        }
        EXPECT_EQ(answer->connection, task.connection);
        if (accept && (last == nullptr || last->connection != task.connection)) {
            ADD_FAILURE() << "accepted, but not reported on its connection";
        }
    }
    return counted;
}

// The run in named steps: the agent's start, the storm of faults, the shutdown, and the checks of what the
// backend and the page saw. The steps share the run's record through the fixture.
class AgentSoak : public ::testing::Test {
protected:
    void SetUp() override {
        backend_.on("GET", "/api/v1/health", Reply::json(200, R"({"status":"ok"})"));
        backend_.on("POST", "/api/v1/nodes/register", Reply::json(201, registered));
        backend_.on_websocket(
            [this](std::size_t, const std::string& target) { return choose_script(target); });
        ollama_.server().on("POST", std::string(testing::FakeOllama::generate_path), answer_generate);
        ollama_.server().on("GET", "/api/tags", Reply::json(200, R"({"models":[{"name":"llama2:7b"}]})"));
    }

    void TearDown() override {
        // A run that failed half-way still stops the agent before the run time goes; nobody reads the page's
        // channel any more.
        events_rx_.reset();
        if (agent_ && !shut_down_) {
            (void)agent_->shutdown_sender().send(true);
            (void)runtime_.drain(5s);
        }
    }

    // Set-up: the agent starts with the stale key, is refused, registers and connects with the new one.
    void start_agent() {
        const AgentConfig c = config();
        agent_ = std::make_unique<Agent>(c, std::make_shared<const HttpClient>(c.backend_url), runtime_,
                                         options());
        auto [events_tx, events_rx] = agent_event_channel();
        events_rx_.emplace(std::move(events_rx));
        started_at_ = Clock::now();
        const auto started = testing::run_to_end(runtime_, agent_->start(std::move(events_tx)), 10s);
        ASSERT_TRUE(started) << started.error().chain();
        ASSERT_EQ(agent_->config().api_key, "key-1");
    }

    // The storm: batches of tasks on a connection, each batch ended by a fault, until every task is assigned.
    void storm_of_faults() {
        auto current = next_connection(std::nullopt);
        ASSERT_TRUE(current) << "no connection with the registered key";
        while (tasks_.size() < task_count) {
            ASSERT_NO_FATAL_FAILURE(assign_batch_and_wait_for_reports(*current));
            ASSERT_NO_FATAL_FAILURE(assign_tasks_at_risk(*current));
            const bool last = tasks_.size() >= task_count;
            if (last && std::bernoulli_distribution(0.5)(rng_)) {
                return; // shut down while connected, with the last tasks perhaps still running
            }
            ASSERT_NO_FATAL_FAILURE(end_connection(*current, last));
            if (last) {
                return; // shut down while the agent reconnects
            }
            current = next_connection(current);
            ASSERT_TRUE(current) << "no reconnect after the fault on connection "
                                 << faults_.back().connection;
        }
    }

    // Tasks on a connection that stays up until their reports are in, with harmless noise between them.
    void assign_batch_and_wait_for_reports(std::size_t connection) {
        std::set<std::string> pending;
        const std::size_t batch = std::uniform_int_distribution<std::size_t>(10, 40)(rng_);
        for (std::size_t i = 0; i < batch && tasks_.size() < task_count; ++i) {
            if (std::bernoulli_distribution(0.15)(rng_)) {
                ASSERT_TRUE(backend_.push_websocket(connection, harmless_noise(rng_, ghosts_)));
            }
            const AssignedTask task = next_task(connection, false);
            ASSERT_TRUE(backend_.push_websocket(connection, WsAction::text(assign_text(task, rng_))));
            if (task.kind != TaskKind::undecodable) {
                pending.insert(task.id);
            }
        }
        ASSERT_TRUE(wait_until_reported(connection, pending))
            << pending.size() << " tasks unreported on connection " << connection;
    }

    // Tasks the connection may not live to report.
    void assign_tasks_at_risk(std::size_t connection) {
        const std::size_t risky = std::uniform_int_distribution<std::size_t>(0, 8)(rng_);
        for (std::size_t i = 0; i < risky && tasks_.size() < task_count; ++i) {
            const AssignedTask task = next_task(connection, true);
            ASSERT_TRUE(backend_.push_websocket(connection, WsAction::text(assign_text(task, rng_))));
        }
    }

    // The fault that ends the connection, perhaps with failed reconnect attempts planned after it.
    void end_connection(std::size_t connection, bool last) {
        ConnectionFault fault{.connection = connection, .last = last};
        if (std::bernoulli_distribution(0.35)(rng_)) {
            fault.failed_attempts = std::uniform_int_distribution<std::size_t>(1, 3)(rng_);
            plan_failures(fault.failed_attempts, rng_);
        }
        fault.at = Clock::now();
        WsAction ending = ending_fault(rng_, ghosts_);
        fault.kind = ending.kind;
        ASSERT_TRUE(backend_.push_websocket(connection, std::move(ending)));
        faults_.push_back(fault);
    }

    // The shutdown: the agent's loops end, every connection ends and the run time runs out of work; then
    // the record of the backend is read for the checks.
    void shut_down() {
        shutdown_at_ = Clock::now();
        ASSERT_TRUE(agent_->shutdown_sender().send(true));
        shut_down_ = true;
        // The intake loop has ended once it lets go of the page's channel.
        events_ = testing::run_to_end(runtime_, collect_events(std::move(*events_rx_)), 10s);
        // Every connection has ended: those the backend broke off as well as the one the agent closed.
        EXPECT_TRUE(backend_.wait_for_websocket(
            [](const auto& all) {
                return std::ranges::all_of(all, [](const auto& connection) { return connection.ended; });
            },
            5s))
            << "the backend still holds a connection after the shutdown: "
            << open_connections(backend_, shutdown_at_, faults_);
        // No executor, pump, heartbeat, keepalive or reconnect loop is left: the run time runs out of work.
        EXPECT_TRUE(runtime_.drain(5s)) << "work is left on the run time after the shutdown";
        elapsed_ = Clock::now() - started_at_;
        requests_ = backend_.requests();
        connections_ = backend_.websocket_connections();
    }

    // Registered once, for the refused key only; a 4001 on a working connection is just a lost connection.
    void check_registered_once() const {
        EXPECT_EQ(std::count_if(requests_.begin(), requests_.end(),
                                [](const auto& r) { return r.target == "/api/v1/nodes/register"; }),
                  1);
    }

    // One keepalive per connection: no more pings than its own ticks over its lifetime. One heartbeat loop,
    // one beat a second at most. Returns how many heartbeats the backend heard.
    std::size_t check_keepalives_and_heartbeats() const {
        std::size_t heartbeats = 0;
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            const auto& connection = connections_[i];
            for (const auto& frame : connection.frames) {
                if (frame.data.find(R"("type":"node:heartbeat")") != std::string::npos) {
                    ++heartbeats;
                }
            }
            if (connection.upgraded) {
                const auto lifetime = connection.ended_at - connection.requested_at;
                const auto ticks = static_cast<std::size_t>(lifetime / keepalive_interval) + 2;
                EXPECT_LE(connection.frames_of(WsFrame::Kind::ping).size(), ticks) << "connection " << i;
            }
        }
        EXPECT_LE(heartbeats, static_cast<std::size_t>((shutdown_at_ - started_at_) / 1s) + 2);
        return heartbeats;
    }

    // The refused key comes only before the registered one, and every later connection uses the latter.
    void check_keys() {
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            if (connections_[i].target == fresh_target) {
                fresh_.push_back(i);
            } else {
                EXPECT_EQ(connections_[i].target, "/api/v1/ws/node?apiKey=stale") << "connection " << i;
                EXPECT_TRUE(fresh_.empty()) << "the refused key came back at connection " << i;
            }
        }
        ASSERT_FALSE(fresh_.empty());
        // The first connection's reconnect loop may retry the refused key while the registration runs,
        // within its attempts.
        EXPECT_LE(fresh_.front(), 1U + reconnect_settings.max_retries);
    }

    // Exactly one reconnect per lost connection, plus one per failed attempt, with the back-off between
    // attempts: the wait before attempt n (from 0) is at least min(base x 2^n, max).
    void check_reconnects() const {
        std::size_t expected = 1;
        for (const auto& fault : faults_) {
            expected += fault.last ? 0 : 1 + fault.failed_attempts;
        }
        EXPECT_GE(fresh_.size(), expected);
        EXPECT_LE(fresh_.size(), expected + (ended_by_last_fault() ? 1 + faults_.back().failed_attempts : 0))
            << "more connects than losses and failures";
        for (const auto& fault : faults_) {
            const auto after = std::find_if(fresh_.begin(), fresh_.end(),
                                            [&](std::size_t i) { return i > fault.connection; });
            auto since = fault.at;
            for (std::size_t attempt = 0; attempt <= fault.failed_attempts; ++attempt) {
                if (after + static_cast<std::ptrdiff_t>(attempt) >= fresh_.end()) {
                    EXPECT_TRUE(fault.last) << "missing reconnect attempt " << attempt << " after connection "
                                            << fault.connection;
                    break;
                }
                const auto& attempted = connections_[*(after + static_cast<std::ptrdiff_t>(attempt))];
                const auto wait = std::min<std::uint64_t>(reconnect_settings.base_delay << attempt,
                                                          reconnect_settings.max_delay);
                EXPECT_GE(attempted.requested_at - since, std::chrono::milliseconds(wait))
                    << "attempt " << attempt << " after the fault on connection " << fault.connection;
                since = attempted.requested_at;
            }
        }
    }

    // Every assigned task's reports, and none for a task the backend did not assign.
    TaskCounts check_task_reports() const {
        std::map<std::string, std::vector<Heard>> heard;
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            const auto& frames = connections_[i].frames;
            for (std::size_t k = 0; k < frames.size(); ++k) {
                if (auto message = task_message(frames[k])) {
                    message->second.connection = i;
                    message->second.position = k;
                    heard[message->first].push_back(std::move(message->second));
                }
            }
        }
        std::map<std::string, const AssignedTask*> by_id;
        for (const auto& task : tasks_) {
            by_id[task.id] = &task;
        }
        for (const auto& [id, messages] : heard) {
            EXPECT_TRUE(by_id.contains(id)) << "reports for a task never assigned: " << id;
        }
        TaskCounts counts;
        for (const auto& task : tasks_) {
            SCOPED_TRACE("task " + task.id);
            const auto found = heard.find(task.id);
            const std::vector<Heard> none;
            const TaskCounts counted = check_reports(task, found == heard.end() ? none : found->second);
            counts.accepted += counted.accepted;
            counts.rejected += counted.rejected;
            counts.finished += counted.finished;
        }
        return counts;
    }

    // The page heard of the lost connections and never of a reconnect that gave up.
    void check_page_events() const {
        const auto disconnects = std::count_if(events_.begin(), events_.end(), [](const PageEventText& e) {
            return e.event == "ws:disconnected";
        });
        const auto give_ups = std::count_if(events_.begin(), events_.end(),
                                            [](const PageEventText& e) { return e.event == "ws:error"; });
        EXPECT_EQ(give_ups, 0);
        EXPECT_LE(disconnects, static_cast<std::ptrdiff_t>(faults_.size()));
        EXPECT_GE(disconnects, static_cast<std::ptrdiff_t>(faults_.size()) - (ended_by_last_fault() ? 1 : 0));
    }

    void print_summary(std::size_t heartbeats, const TaskCounts& counts) const {
        std::printf(
            "soak seed %u: %zu tasks (%zu accepted, %zu rejected, %zu finished), %zu faults, %zu "
            "connections, "
            "%zu heartbeats, %lld ms\n",
            soak_seed, tasks_.size(), counts.accepted, counts.rejected, counts.finished, faults_.size(),
            connections_.size(), heartbeats,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count()));
    }

    // The storm ended with a fault, and the agent was shut down while it reconnected.
    bool ended_by_last_fault() const { return !faults_.empty() && faults_.back().last; }

    AssignedTask next_task(std::size_t connection, bool at_risk) {
        AssignedTask task{.id = "t-" + std::to_string(tasks_.size()),
                          .kind = static_cast<TaskKind>(task_kinds_(rng_)),
                          .connection = connection,
                          .at_risk = at_risk};
        tasks_.push_back(task);
        return task;
    }

    // The stale key is refused; a reconnect plays the next planned failure, if any, else a welcome.
    WsScript choose_script(const std::string& target) {
        if (target.find("apiKey=stale") != std::string::npos) {
            return WsScript{.actions = {WsAction::close(4001, "invalid key")}};
        }
        const std::lock_guard lock(plan_mutex_);
        if (planned_failures_.empty()) {
            return welcome();
        }
        WsScript failure = std::move(planned_failures_.front());
        planned_failures_.pop_front();
        return failure;
    }

    static Reply answer_generate(const testing::RecordedRequest& request) {
        const Json body = Json::parse(request.body, nullptr, false);
        std::string prompt;
        if (body.is_object() && body.contains("prompt") && body.at("prompt").is_string()) {
            prompt = body.at("prompt").get<std::string>();
        }
        if (prompt == "fail") {
            return Reply::json(500, R"({"error":"model exploded"})");
        }
        Reply reply = Reply::json(200, testing::ollama_generate_body("done: " + prompt, 3, 5));
        if (prompt.starts_with("slow:")) {
            reply.head_delay = std::chrono::milliseconds(std::stoi(prompt.substr(5)));
        }
        return reply;
    }

    AgentConfig config() const {
        AgentConfig c;
        c.backend_url = backend_.base_url();
        c.ws_url = backend_.ws_url();
        c.node_name = "Node-soak";
        c.api_key = "stale";
        c.ai_engine.ollama_url = ollama_.base_url();
        c.heartbeat_interval = 1;
        c.reconnect = reconnect_settings;
        c.max_concurrent_tasks = 4;
        c.task_timeout = 30;
        return c;
    }

    AgentOptions options() const {
        AgentOptions o;
        o.config_path = dir_.path() / "config" / "config.json";
        o.protector = std::make_shared<platform::CredentialProtector>(dir_.path() / "key");
        o.handshake_timeout = 2s;
        o.websocket.connect_timeout = connect_timeout;
        o.websocket.close_timeout = close_timeout;
        o.websocket.keepalive_interval = keepalive_interval;
        o.system.search_path = programs_.search_path();
        o.system.sleep = [](std::chrono::nanoseconds) {};
        o.heartbeat.system = o.system;
        o.heartbeat.uptime = [] { return std::uint64_t{42}; };
        o.engine_manager.search_path = programs_.search_path();
        return o;
    }

    void plan_failures(std::size_t count, std::mt19937& rng) {
        const std::lock_guard lock(plan_mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            if (std::bernoulli_distribution(never_upgraded_share)(rng)) {
                planned_failures_.push_back(WsScript{.never_upgrade = true}); // the connect times out
            } else {
                planned_failures_.push_back(WsScript{.refuse_status = 503});
            }
        }
    }

    // The first upgraded connection after `after`.
    std::optional<std::size_t> next_connection(std::optional<std::size_t> after) {
        std::optional<std::size_t> found;
        const bool seen = backend_.wait_for_websocket(
            [&](const std::vector<testing::RecordedWebSocket>& all) {
                for (std::size_t i = after ? *after + 1 : 0; i < all.size(); ++i) {
                    if (all[i].upgraded && all[i].target == fresh_target) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            5s);
        return seen ? found : std::nullopt;
    }

    // Waits until every task in `pending` has been rejected or has its last progress on `connection`.
    bool wait_until_reported(std::size_t connection, std::set<std::string> pending) {
        std::size_t cursor = 0;
        return backend_.wait_for_websocket(
            [&](const std::vector<testing::RecordedWebSocket>& all) {
                const auto& frames = all.at(connection).frames;
                for (; cursor < frames.size(); ++cursor) {
                    const auto message = task_message(frames[cursor]);
                    if (message && (message->second.what == "reject" || message->second.what == "p100")) {
                        pending.erase(message->first);
                    }
                }
                return pending.empty();
            },
            15s);
    }

    testing::TempDir dir_;
    testing::FakePrograms programs_;
    testing::FakeHttpServer backend_;
    testing::FakeOllama ollama_;
    std::mutex plan_mutex_;
    std::deque<WsScript> planned_failures_; // guarded by `plan_mutex_`
    async::Runtime runtime_{{.worker_threads = 4, .blocking_threads = 2}};
    std::unique_ptr<Agent> agent_;
    bool shut_down_ = false;

    // The run's record, filled step by step.
    // A fixed seed, printed with the run, so that a storm that found a fault can be run again as it was.
    // NOLINTNEXTLINE(bugprone-random-generator-seed)
    std::mt19937 rng_{soak_seed};
    std::discrete_distribution<int> task_kinds_{60, 15, 10, 8, 7}; // in the order of `TaskKind`
    std::optional<AgentEventReceiver> events_rx_;
    std::vector<AssignedTask> tasks_;
    std::vector<ConnectionFault> faults_;
    std::size_t ghosts_ = 0;
    Clock::time_point started_at_{};
    Clock::time_point shutdown_at_{};
    Clock::duration elapsed_{};
    std::vector<PageEventText> events_;
    std::vector<testing::RecordedRequest> requests_;
    std::vector<testing::RecordedWebSocket> connections_;
    std::vector<std::size_t> fresh_; // the connections with the registered key
};

TEST_F(AgentSoak, ReportsEveryTaskAtMostOnceAndReconnectsByTheRulesThroughAStormOfFaults) {
    SCOPED_TRACE("soak seed " + std::to_string(soak_seed));
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_NO_FATAL_FAILURE(storm_of_faults());
    ASSERT_NO_FATAL_FAILURE(shut_down());

    check_registered_once();
    const std::size_t heartbeats = check_keepalives_and_heartbeats();
    ASSERT_NO_FATAL_FAILURE(check_keys());
    check_reconnects();
    const TaskCounts counts = check_task_reports();
    check_page_events();
    print_summary(heartbeats, counts);
}

} // namespace
} // namespace halvaro::core

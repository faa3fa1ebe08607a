#include "desktop_fixture.hpp"

#include <algorithm>

namespace halvaro::app::testing_support {

using support::Json;

void RecordingShell::record(std::optional<std::string> kind, std::string event, Json payload,
                            std::optional<std::string> text) {
    {
        std::lock_guard lock(mutex_);
        if (kind) {
            const Json inner = payload.is_object() ? payload.value("event", Json()) : Json();
            kept_.push_back(*kind + " " +
                            (inner.is_string() ? inner.get<std::string>() : support::dump_json(inner)));
        }
        events_.emplace_back(std::move(event), std::move(payload));
        texts_.push_back(std::move(text));
    }
    changed_.notify_all();
}

void RecordingShell::emit(std::string event, Json payload) {
    record(std::nullopt, std::move(event), std::move(payload), std::nullopt);
}

void RecordingShell::emit_kept(std::string kind, std::string event, Json payload) {
    record(std::move(kind), std::move(event), std::move(payload), std::nullopt);
}

void RecordingShell::emit_json_text(std::string event, std::string payload_json) {
    Json payload = Json::parse(payload_json);
    record(std::nullopt, std::move(event), std::move(payload), std::move(payload_json));
}

void RecordingShell::emit_kept_json_text(std::string kind, std::string event, std::string payload_json) {
    Json payload = Json::parse(payload_json);
    record(std::move(kind), std::move(event), std::move(payload), std::move(payload_json));
}

std::vector<std::string> RecordingShell::emitted() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    texts.reserve(events_.size());
    for (std::size_t i = 0; i < events_.size(); ++i) {
        const auto& [event, payload] = events_[i];
        texts.push_back(event + " " + texts_[i].value_or(support::dump_json(payload)));
    }
    return texts;
}

namespace {

std::vector<std::string> inner_names(const std::vector<std::pair<std::string, Json>>& events) {
    std::vector<std::string> names;
    for (const auto& [event, payload] : events) {
        if (event == "agent:event" && payload.is_object() && payload.contains("event")) {
            names.push_back(payload["event"].get<std::string>());
        }
    }
    return names;
}

} // namespace

std::vector<std::string> RecordingShell::agent_events() const {
    std::lock_guard lock(mutex_);
    return inner_names(events_);
}

std::vector<std::string> RecordingShell::kept_agent_events() const {
    std::lock_guard lock(mutex_);
    return kept_;
}

bool RecordingShell::wait_for(const std::function<bool(const std::vector<std::string>&)>& condition,
                              std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return condition(inner_names(events_)); });
}

std::string describe(const IpcAnswer& answer) {
    if (answer.ok) {
        return "ok:" + support::dump_json(answer.value);
    }
    return "rejected:" +
           (answer.value.is_string() ? answer.value.get<std::string>() : support::dump_json(answer.value));
}

DesktopTest::DesktopTest()
    : protector_(std::make_shared<platform::CredentialProtector>(dir_ / "key")) {
    backend_.on("GET", "/api/v1/health", testing::Reply::json(200, R"({"status":"ok"})"));
    backend_.on("POST", "/api/v1/nodes/register", testing::Reply::json(201, registered_reply));
    backend_.on_websocket({testing::WsScript{.actions = {testing::WsAction::text(connected_message)}}});
}

core::AgentConfig DesktopTest::config() const {
    core::AgentConfig c;
    c.backend_url = backend_.base_url();
    c.ws_url = backend_.ws_url();
    c.node_name = "Node-test";
    c.ai_engine.ollama_url = no_engine_.base_url();
    return c;
}

StartOptions DesktopTest::start_options() {
    core::AgentOptions agent;
    agent.protector = protector_;
    agent.handshake_timeout = patience;
    agent.websocket.connect_timeout = patience;
    agent.system.search_path = programs_.search_path();
    agent.system.sleep = [](std::chrono::nanoseconds) {};
    agent.heartbeat.system = agent.system;
    agent.engine_manager.search_path = programs_.search_path();
    return StartOptions{
        .meta_delay = 1ms,
        .start_delay = 1ms,
        .agent = std::move(agent),
        .console =
            [this](std::string_view line) {
                std::lock_guard lock(console_mutex_);
                console_.emplace_back(line);
            },
    };
}

void DesktopTest::make_context(core::AgentConfig config) {
    context_ = std::make_shared<AppContext>(AppContext{
        .runtime = &runtime_,
        .shell = &shell_,
        .state = make_app_state(dir_ / "config" / "config.json", std::move(config)),
        .start = start_options(),
    });
    dispatcher_.emplace(context_);
}

std::optional<std::future<IpcAnswer>> DesktopTest::invoke(std::string command, Json args) {
    auto answered = std::make_shared<std::promise<IpcAnswer>>();
    auto future = answered->get_future();
    IpcCall ipc{.command = std::move(command),
                .args = std::move(args),
                .responder =
                    Responder([answered](IpcAnswer answer) { answered->set_value(std::move(answer)); })};
    if (!(*dispatcher_)(ipc)) {
        EXPECT_TRUE(ipc.responder.pending()) << "a call the dispatcher did not take was answered";
        return std::nullopt;
    }
    EXPECT_FALSE(ipc.responder.pending()) << "the dispatcher took the call but left its responder";
    return future;
}

std::string DesktopTest::call(std::string command, Json args) {
    auto answer = invoke(std::move(command), std::move(args));
    if (!answer) {
        return "not taken";
    }
    return wait(*answer);
}

std::string DesktopTest::wait(std::future<IpcAnswer>& answer, std::chrono::milliseconds bound) {
    if (answer.wait_for(bound) != std::future_status::ready) {
        return "no answer";
    }
    return describe(answer.get());
}

std::size_t DesktopTest::open_connections(const std::vector<testing::RecordedWebSocket>& connections) {
    return static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(), [](const auto& c) { return !c.ended; }));
}

bool DesktopTest::wait_for_upgrade(std::size_t index) const {
    return backend_.wait_for_websocket(
        [index](const auto& connections) {
            return connections.size() > index && connections[index].upgraded;
        },
        patience);
}

std::vector<std::string> DesktopTest::console() const {
    std::lock_guard lock(console_mutex_);
    return console_;
}

core::AgentConfig DesktopTest::saved_config() const {
    return core::load_config(context_->state.config_path, *protector_);
}

bool DesktopTest::drain() {
    drained_ = true;
    if (context_) {
        auto slot = context_->state.agent->lock_blocking();
        if (slot->has_value()) {
            (void)(*slot)->shutdown_sender().send(true);
        }
    }
    const bool closed = backend_.wait_for_websocket(
        [](const auto& connections) { return open_connections(connections) == 0; }, patience);
    EXPECT_TRUE(closed) << "a connection of the agent stayed open";
    return runtime_.drain(patience) && closed;
}

void DesktopTest::TearDown() {
    if (!drained_) {
        EXPECT_TRUE(drain()) << "the run time still has work at teardown";
    }
}

} // namespace halvaro::app::testing_support

// The world around the desktop program for the journey through its window: the backend (REST and
// WebSocket, on an ephemeral loopback port), the local engine on 127.0.0.1:11434 (the fixed address the
// program's engine commands use), and the engine's release download (https, with a CA made at start).
//
// Usage: journey_double <release folder>
// The release folder holds the archive and the checksum list the download serves; the CA's certificate is
// written there as "ca.pem". The first line on stdout is a JSON record of the addresses. Then each line on
// stdin is one command, and each gets exactly one JSON line back:
//   state              what the backend and the engine have seen so far
//   assign <json>      sends <json> as a text message on the newest open WebSocket connection
//   drop               resets the newest open WebSocket connection (no close frame)
//   refuse on|off      answers (or stops answering) every WebSocket upgrade with 503
//   quit               ends the program (so does the end of stdin)
#include <halvaro/support/json.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/test_ca.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace halvaro;
using support::Json;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::WsAction;
using testing::WsFrame;
using testing::WsScript;

constexpr std::uint16_t engine_port = 11434;
constexpr const char* registered_reply =
    R"({"success":true,"data":{"nodeId":"node-journey-1","apiKey":"journey-key-1","claimCode":"CLAIM-1"}})";
constexpr const char* connected_message = R"({"type":"connected","data":{}})";
// The size the pull reports for the model it fetches, and the engine's list then gives it.
constexpr std::size_t pull_total = 1'929'912'432;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the backend has learnt from the agent, shared by the server's thread and the command loop.
class Backend {
public:
    Backend() {
        server_.on("GET", "/api/v1/health", Reply::json(200, R"({"status":"ok"})"));
        server_.on("POST", "/api/v1/nodes/register", Reply::json(201, registered_reply));
        for (const char* target : {"/api/v1/nodes/me/tasks?limit=20", "/api/v1/nodes/me/tasks?limit=100"}) {
            server_.on("GET", target, [this](const RecordedRequest&) { return task_list(); });
        }
        server_.on_websocket([this](std::size_t, const std::string&) {
            if (refusing_) {
                return WsScript{.refuse_status = 503};
            }
            return WsScript{
                .actions = {WsAction::text(connected_message)},
                .on_message = [this](std::size_t index, const WsFrame& frame) { on_message(index, frame); }};
        });
    }

    [[nodiscard]] FakeHttpServer& server() noexcept { return server_; }
    void refuse(bool on) { refusing_ = on; }

    [[nodiscard]] Json state() const {
        Json out = Json::object();
        std::size_t registrations = 0;
        for (const auto& request : server_.requests()) {
            registrations += request.target == "/api/v1/nodes/register" ? 1 : 0;
        }
        out["registrations"] = registrations;
        Json connections = Json::array();
        for (const auto& connection : server_.websocket_connections()) {
            Json c = Json::object();
            c["target"] = connection.target;
            c["upgraded"] = connection.upgraded;
            c["ended"] = connection.ended;
            c["closeFrames"] = connection.frames_of(WsFrame::Kind::close).size();
            connections.push_back(std::move(c));
        }
        out["connections"] = std::move(connections);
        std::lock_guard lock(mutex_);
        out["completed"] = completed_;
        return out;
    }

    // The newest connection that is upgraded and open, or nothing.
    [[nodiscard]] std::optional<std::size_t> newest_open() const {
        const auto connections = server_.websocket_connections();
        for (std::size_t i = connections.size(); i > 0; --i) {
            if (connections[i - 1].upgraded && !connections[i - 1].ended) {
                return i - 1;
            }
        }
        return std::nullopt;
    }

private:
    void on_message(std::size_t index, const WsFrame& frame) {
        auto message = support::parse_json(frame.data);
        if (!message || !message->is_object()) {
            return;
        }
        const std::string type = message->value("type", "");
        if (type == "node:heartbeat") {
            (void)server_.push_websocket(index, WsAction::text(R"({"type":"node:heartbeat:ack","data":{}})"));
        } else if (type == "task:complete") {
            std::lock_guard lock(mutex_);
            completed_.push_back(*message);
        }
    }

    // The node's tasks as the backend lists them: every task the agent reported complete.
    Reply task_list() const {
        Json tasks = Json::array();
        {
            std::lock_guard lock(mutex_);
            for (const Json& done : completed_) {
                const Json data = done.value("data", Json::object());
                Json task = Json::object();
                task["id"] = data.value("taskId", "");
                task["taskType"] = "chat";
                task["status"] = "completed";
                task["processingTimeMs"] = data.value("processingTimeMs", 0);
                task["rewardAmount"] = "0.5";
                task["completedAt"] = "2026-12-16T01:00:00Z";
                tasks.push_back(std::move(task));
            }
        }
        Json stats = Json::object();
        stats["totalReward"] = 0.5 * static_cast<double>(tasks.size());
        Json data = Json::object();
        data["stats"] = std::move(stats);
        data["tasks"] = std::move(tasks);
        Json body = Json::object();
        body["data"] = std::move(data);
        return Reply::json(200, support::dump_json(body));
    }

    FakeHttpServer server_;
    std::atomic<bool> refusing_ = false;
    mutable std::mutex mutex_;
    std::vector<Json> completed_; // guarded by `mutex_`
};

// The local engine: absent (every model-list request fails) until the installed program's `serve` asks
// for it, then answering the model list, pulls and chats.
class Engine {
public:
    Engine()
        : server_(FakeHttpServer::FixedPort{.port = engine_port}) {
        server_.on("GET", "/api/tags", [this](const RecordedRequest&) { return tags(); });
        // What the installed program's `serve` calls.
        server_.on("POST", "/journey/serve", [this](const RecordedRequest&) {
            serving_ = true;
            return Reply::json(200, "{}");
        });
        server_.on("POST", "/api/pull", [this](const RecordedRequest& request) { return pull(request); });
        server_.on("POST", "/api/chat",
                   Reply::json(200, testing::ollama_chat_body("Hello from the journey's engine.")));
        server_.on("POST", "/api/generate",
                   Reply::json(200, testing::ollama_generate_body("Hello from the journey's engine.")));
    }

    [[nodiscard]] Json state() const {
        Json out = Json::object();
        out["serving"] = serving_.load();
        std::size_t chats = 0;
        for (const auto& request : server_.requests()) {
            chats += request.target == "/api/chat" ? 1 : 0;
        }
        out["chats"] = chats;
        return out;
    }

private:
    Reply tags() const {
        if (!serving_) {
            return Reply::text(503, "not running");
        }
        Json models = Json::array();
        std::lock_guard lock(mutex_);
        for (const auto& name : models_) {
            Json model = Json::object();
            model["name"] = name;
            model["size"] = pull_total;
            model["modified_at"] = "2026-12-16T01:00:00Z";
            models.push_back(std::move(model));
        }
        Json body = Json::object();
        body["models"] = std::move(models);
        return Reply::json(200, support::dump_json(body));
    }

    Reply pull(const RecordedRequest& request) {
        auto asked = support::parse_json(request.body);
        std::string name = asked && asked->is_object() ? asked->value("name", asked->value("model", "")) : "";
        std::vector<std::string> lines = {R"({"status":"pulling manifest"})"};
        for (std::size_t part = 1; part <= 4; ++part) {
            Json line = Json::object();
            line["status"] = "pulling 6a0746a1ec1a";
            line["digest"] = "sha256:6a0746a1ec1a";
            line["total"] = pull_total;
            line["completed"] = pull_total * part / 4;
            lines.push_back(support::dump_json(line));
        }
        lines.emplace_back(R"({"status":"verifying sha256 digest"})");
        lines.emplace_back(R"({"status":"success"})");
        for (auto& line : lines) {
            line += '\n';
        }
        {
            std::lock_guard lock(mutex_);
            models_.push_back(std::move(name));
        }
        Reply reply{.headers = {{"Content-Type", "application/x-ndjson"}}, .chunks = std::move(lines)};
        reply.chunk_delay = std::chrono::milliseconds(500);
        return reply;
    }

    FakeHttpServer server_;
    std::atomic<bool> serving_ = false;
    mutable std::mutex mutex_;
    std::vector<std::string> models_; // guarded by `mutex_`
};

// The engine's release, as its publisher serves it, from files the journey prepared.
class Release {
public:
    explicit Release(const std::filesystem::path& folder)
        : server_(ca_.issue_server_certificate()) {
        std::ofstream(folder / "ca.pem") << ca_.certificate_pem();
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            server_.on("GET", "/download/" + name,
                       Reply{.headers = {{"Content-Type", "application/octet-stream"}},
                             .body = read_file(entry.path())});
        }
    }

    [[nodiscard]] std::string address() const { return server_.base_url() + "/download/"; }

private:
    testing::TestCa ca_;
    FakeHttpServer server_;
};

void answer(const Json& value) {
    // The driving script reads each line as it arrives.
    std::cout << support::dump_json(value) << '\n' << std::flush;
}

Json ok(bool value) {
    Json out = Json::object();
    out["ok"] = value;
    return out;
}

int run(const std::filesystem::path& release_folder) {
    Backend backend;
    Engine engine;
    Release release(release_folder);

    Json addresses = Json::object();
    addresses["backend"] = backend.server().base_url();
    addresses["ws"] = backend.server().ws_url();
    addresses["release"] = release.address();
    addresses["ca"] = (release_folder / "ca.pem").string();
    answer(addresses);

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "state") {
            Json out = backend.state();
            out["engine"] = engine.state();
            answer(out);
        } else if (command == "assign" || command == "drop") {
            const auto index = backend.newest_open();
            answer(ok(index && backend.server().push_websocket(
                                   *index, command == "drop" ? WsAction::reset() : WsAction::text(rest))));
        } else if (command == "refuse") {
            backend.refuse(rest == "on");
            answer(ok(true));
        } else if (command == "quit") {
            answer(ok(true));
            break;
        } else {
            Json out = ok(false);
            out["error"] = "unknown command " + command;
            answer(out);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: journey_double <release folder>\n");
        return 2;
    }
    try {
        return run(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "journey_double: %s\n", error.what());
        return 1;
    }
}

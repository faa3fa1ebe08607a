#include "halvaro/app/engine_commands.hpp"

#include "halvaro/app/app_context.hpp"

#include <array>
#include <charconv>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace halvaro::app {

using support::Json;

namespace {

constexpr std::string_view pull_progress_event = "onboarding:pullProgress";
constexpr std::string_view install_progress_event = "onboarding:installProgress";

// A manager of this call's own for the fixed engine address.
core::OllamaSetup engine_setup(const AppContext& context) {
    return core::OllamaSetup(context.engine.engine_url, context.engine.setup);
}

void emit(const AppContext& context, std::string_view event, Json payload) {
    if (context.shell != nullptr) {
        context.shell->emit(std::string(event), std::move(payload));
    }
}

Json engine_answer(bool installed, bool running, Json models) {
    Json answer = Json::object();
    answer["installed"] = installed;
    answer["models"] = std::move(models);
    answer["running"] = running;
    return answer;
}

Json success() {
    Json answer = Json::object();
    answer["success"] = true;
    return answer;
}

Json failure(std::string error) {
    Json answer = Json::object();
    answer["error"] = std::move(error);
    answer["success"] = false;
    return answer;
}

Json progress_json(const core::PullProgress& progress) {
    Json payload = Json::object();
    payload["completed"] = progress.completed;
    payload["percent"] = progress.percent;
    payload["status"] = progress.status;
    payload["total"] = progress.total;
    return payload;
}

Json stage_json(std::string_view stage, unsigned percent, std::string_view detail) {
    Json payload = Json::object();
    payload["detail"] = std::string(detail);
    payload["percent"] = percent;
    payload["stage"] = std::string(stage);
    return payload;
}

// One status check with a manager of its own, so that it may outlive the call that started it.
async::Awaitable<core::OllamaStatus> check_engine(std::string engine_url, core::OllamaSetupOptions options) {
    const core::OllamaSetup setup(std::move(engine_url), std::move(options));
    auto status = co_await setup.check_ollama();
    co_return status;
}

// The status check under way, or a new one: a page that polls while the engine is down starts at most one
// version query at a time.
async::Awaitable<core::OllamaStatus> shared_status_check(std::shared_ptr<const AppContext> context) {
    auto check = [url = context->engine.engine_url, options = context->engine.setup] {
        return check_engine(url, options);
    };
    const auto flight = context->engine.status;
    auto status = co_await flight->run(context->runtime->executor(), std::move(check));
    co_return status;
}

Json dashboard_model(std::string name, std::uint64_t size) {
    Json entry = Json::object();
    entry["name"] = std::move(name);
    entry["size"] = size;
    entry["sizeHuman"] = size_human(size);
    return entry;
}

} // namespace

async::Awaitable<CommandResult> onboarding_check_ollama(std::shared_ptr<const AppContext> context,
                                                        CommandArgs /*args*/) {
    const core::OllamaStatus status = co_await shared_status_check(context);
    if (const auto* running = std::get_if<core::OllamaStatus::Running>(&status.state)) {
        Json models = Json::array();
        for (const std::string& name : running->models) {
            Json entry = Json::object();
            entry["name"] = name;
            entry["size"] = 0;
            models.push_back(std::move(entry));
        }
        co_return engine_answer(true, true, std::move(models));
    }
    const bool installed = std::holds_alternative<core::OllamaStatus::InstalledNotRunning>(status.state);
    co_return engine_answer(installed, false, Json::array());
}

async::Awaitable<CommandResult> dashboard_get_ollama_status(std::shared_ptr<const AppContext> context,
                                                            CommandArgs /*args*/) {
    core::OllamaStatus status = co_await shared_status_check(context);
    auto* running = std::get_if<core::OllamaStatus::Running>(&status.state);
    if (running == nullptr) {
        co_return engine_answer(false, false, Json::array());
    }
    const core::OllamaSetup setup = engine_setup(*context);
    auto listed = co_await setup.list_models();
    Json models = Json::array();
    if (listed) {
        for (core::ModelInfo& model : *listed) {
            models.push_back(dashboard_model(std::move(model.name), model.size));
        }
    } else {
        for (std::string& name : running->models) {
            models.push_back(dashboard_model(std::move(name), 0));
        }
    }
    co_return engine_answer(true, true, std::move(models));
}

async::Awaitable<CommandResult> onboarding_pull_model(std::shared_ptr<const AppContext> context,
                                                      CommandArgs args) {
    std::string model = args.get("model");
    const core::OllamaSetup setup = engine_setup(*context);
    core::OllamaSetup::PullCallback report = [context](const core::PullProgress& progress) {
        emit(*context, pull_progress_event, progress_json(progress));
    };
    auto pulled = co_await setup.pull_model(std::move(model), std::move(report));
    if (!pulled) {
        co_return failure(pulled.error().top());
    }
    co_return success();
}

namespace {

// The stages around the installation and the server start; the start's own outcome is not the answer.
async::Awaitable<Json> install_and_start(std::shared_ptr<const AppContext> context) {
    const core::OllamaSetup setup = engine_setup(*context);
    emit(*context, install_progress_event, stage_json("downloading", 10, "Downloading Ollama..."));
    auto installed = co_await setup.install_ollama(context->runtime->blocking_executor());
    if (!installed) {
        co_return failure(installed.error().top());
    }
    emit(*context, install_progress_event, stage_json("starting", 80, "Starting Ollama server..."));
    auto started = co_await setup.start_ollama_server();
    (void)started;
    emit(*context, install_progress_event, stage_json("done", 100, "Ollama installed"));
    co_return success();
}

} // namespace

async::Awaitable<CommandResult> onboarding_install_engine(std::shared_ptr<const AppContext> context,
                                                          CommandArgs /*args*/) {
    auto install = [context] { return install_and_start(context); };
    const auto flight = context->engine.install;
    Json outcome = co_await flight->run(context->runtime->executor(), std::move(install));
    co_return outcome;
}

async::Awaitable<CommandResult> models_list(std::shared_ptr<const AppContext> context, CommandArgs /*args*/) {
    const core::OllamaSetup setup = engine_setup(*context);
    auto listed = co_await setup.list_models();
    Json models = Json::array();
    if (listed) {
        for (const core::ModelInfo& model : *listed) {
            models.push_back(core::model_info_json(model));
        }
    }
    co_return models;
}

std::string size_human(std::uint64_t bytes) {
    if (bytes == 0) {
        return "\u2014";
    }
    const double gib = static_cast<double>(bytes) / 1073741824.0;
    // to_chars is locale-independent and rounds the exact binary value, ties to even.
    std::array<char, 32> text{};
    const auto written =
        std::to_chars(text.data(), text.data() + text.size(), gib, std::chars_format::fixed, 1);
    return std::string(text.data(), written.ptr) + " GB";
}

} // namespace halvaro::app

#include "halvaro/app/state_commands.hpp"

#include "config_store.hpp"
#include "halvaro/app/agent_start.hpp"
#include "halvaro/app/version.hpp"

#include <halvaro/core/agent_config.hpp>

namespace halvaro::app {

using support::Json;

namespace {

// What the two agent reports read, with both locks held, so that the slot and the record agree.
struct AgentSnapshot {
    bool stored = false;
    core::AgentConfig config;
};

async::Awaitable<AgentSnapshot> agent_snapshot(std::shared_ptr<const AppContext> context) {
    AgentSnapshot snapshot;
    auto slot = co_await context->state.agent->lock();
    snapshot.stored = slot->has_value();
    auto config = co_await context->state.config->lock();
    snapshot.config = *config;
    co_return snapshot;
}

Json version_object() {
    Json meta = Json::object();
    meta["version"] = std::string(app_version);
    return meta;
}

} // namespace

async::Awaitable<CommandResult> agent_ping(std::shared_ptr<const AppContext> /*context*/,
                                           CommandArgs /*args*/) {
    co_return Json("pong");
}

async::Awaitable<CommandResult> agent_get_status(std::shared_ptr<const AppContext> context,
                                                 CommandArgs /*args*/) {
    const AgentSnapshot snapshot = co_await agent_snapshot(context);
    Json status = Json::object();
    status["apiKey"] = snapshot.config.api_key.has_value();
    status["nodeId"] = core::option_string_to_value(snapshot.config.node_id);
    status["nodeName"] = snapshot.config.node_name;
    status["onboardingCompleted"] = snapshot.config.onboarding_completed;
    status["wsConnected"] = snapshot.stored;
    co_return status;
}

async::Awaitable<CommandResult> agent_get_current_state(std::shared_ptr<const AppContext> context,
                                                        CommandArgs /*args*/) {
    const AgentSnapshot snapshot = co_await agent_snapshot(context);
    Json state = Json::object();
    state["meta"] = version_object();
    state["nodeId"] = core::option_string_to_value(snapshot.config.node_id);
    state["nodeName"] = snapshot.config.node_name;
    state["wsConnected"] = snapshot.stored;
    co_return state;
}

async::Awaitable<CommandResult> agent_start(std::shared_ptr<const AppContext> context, CommandArgs /*args*/) {
    auto started = co_await start_agent(context);
    if (!started) {
        co_return std::unexpected(std::move(started.error()));
    }
    Json answer = Json::object();
    answer["success"] = true;
    co_return answer;
}

async::Awaitable<CommandResult> onboarding_get_state(std::shared_ptr<const AppContext> context,
                                                     CommandArgs /*args*/) {
    bool completed = false;
    {
        auto config = co_await context->state.config->lock();
        completed = config->onboarding_completed;
    }
    Json answer = Json::object();
    answer["completed"] = completed;
    co_return answer;
}

async::Awaitable<CommandResult> onboarding_complete(std::shared_ptr<const AppContext> context,
                                                    CommandArgs /*args*/) {
    support::Status saved;
    {
        auto config = co_await context->state.config->lock();
        config->onboarding_completed = true;
        core::AgentConfig snapshot = *config;
        auto result = co_await save_config_blocking(context, std::move(snapshot));
        saved = std::move(result);
    }
    if (!saved) {
        co_return std::unexpected(saved.error().top());
    }
    launch(context->runtime->executor(), post_onboarding_start(context));
    co_return Json();
}

async::Awaitable<CommandResult> wallet_get_native_balance(std::shared_ptr<const AppContext> /*context*/,
                                                          CommandArgs /*args*/) {
    Json data = Json::object();
    data["balance"] = "0";
    data["freeMode"] = true;
    Json answer = Json::object();
    answer["data"] = std::move(data);
    answer["ok"] = true;
    co_return answer;
}

async::Awaitable<CommandResult> wallet_get_info(std::shared_ptr<const AppContext> /*context*/,
                                                CommandArgs /*args*/) {
    Json answer = Json::object();
    answer["address"] = nullptr;
    co_return answer;
}

} // namespace halvaro::app

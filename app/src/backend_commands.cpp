#include "halvaro/app/backend_commands.hpp"

#include <halvaro/async/task.hpp>

#include <utility>

namespace halvaro::app {

namespace {

async::Awaitable<CommandResult> route(std::shared_ptr<const AppContext> context, CommandId command,
                                      CommandInputs inputs) {
    switch (command) {
    case CommandId::onboarding_login: {
        auto result =
            co_await onboarding_login(std::move(context), std::move(inputs.at(0)), std::move(inputs.at(1)));
        co_return result;
    }
    case CommandId::onboarding_register_account: {
        auto result = co_await onboarding_register_account(std::move(context), std::move(inputs.at(0)),
                                                           std::move(inputs.at(1)));
        co_return result;
    }
    case CommandId::onboarding_get_hardware:
    case CommandId::dashboard_get_hardware_specs: {
        auto result = co_await hardware_specs(std::move(context));
        co_return result;
    }
    case CommandId::wallet_request_faucet_gas:
        co_return faucet_answer();
    case CommandId::onboarding_recommend_models: {
        auto result = co_await onboarding_recommend_models(std::move(context));
        co_return result;
    }
    case CommandId::wallet_get_reward_stats: {
        auto result = co_await wallet_get_reward_stats(std::move(context));
        co_return result;
    }
    case CommandId::dashboard_get_recent_tasks: {
        auto result = co_await dashboard_get_recent_tasks(std::move(context));
        co_return result;
    }
    case CommandId::dashboard_get_system_metrics: {
        auto result = co_await dashboard_get_system_metrics(std::move(context));
        co_return result;
    }
    default:
        break;
    }
    co_return std::unexpected(std::string(service_unavailable_text));
}

} // namespace

async::Awaitable<CommandResult> run_backend_command(std::shared_ptr<const AppContext> context,
                                                    CommandId command, CommandInputs inputs) {
    // Runs on the caller's strand: the dispatcher starts every command on a strand of its own.
    auto answer = co_await route(std::move(context), command, std::move(inputs));
    co_return answer;
}

} // namespace halvaro::app

#include "halvaro/app/commands.hpp"

#include <algorithm>
#include <array>

namespace halvaro::app {

namespace {

constexpr std::array<std::string_view, 2> account_keys{"email", "password"};
constexpr std::array<std::string_view, 1> model_keys{"model"};

constexpr std::array<CommandSpec, 22> commands{{
    {"agent_ping", CommandId::agent_ping, {}},
    {"agent_get_status", CommandId::agent_get_status, {}},
    {"agent_get_current_state", CommandId::agent_get_current_state, {}},
    {"agent_start", CommandId::agent_start, {}},
    {"onboarding_get_state", CommandId::onboarding_get_state, {}},
    {"onboarding_login", CommandId::onboarding_login, account_keys},
    {"onboarding_register_account", CommandId::onboarding_register_account, account_keys},
    {"onboarding_get_hardware", CommandId::onboarding_get_hardware, {}},
    {"onboarding_check_ollama", CommandId::onboarding_check_ollama, {}},
    {"onboarding_recommend_models", CommandId::onboarding_recommend_models, {}},
    {"onboarding_pull_model", CommandId::onboarding_pull_model, model_keys},
    {"onboarding_install_engine", CommandId::onboarding_install_engine, {}},
    {"onboarding_complete", CommandId::onboarding_complete, {}},
    {"wallet_get_native_balance", CommandId::wallet_get_native_balance, {}},
    {"wallet_request_faucet_gas", CommandId::wallet_request_faucet_gas, {}},
    {"wallet_get_info", CommandId::wallet_get_info, {}},
    {"wallet_get_reward_stats", CommandId::wallet_get_reward_stats, {}},
    {"dashboard_get_hardware_specs", CommandId::dashboard_get_hardware_specs, {}},
    {"dashboard_get_system_metrics", CommandId::dashboard_get_system_metrics, {}},
    {"dashboard_get_ollama_status", CommandId::dashboard_get_ollama_status, {}},
    {"dashboard_get_recent_tasks", CommandId::dashboard_get_recent_tasks, {}},
    {"models_list", CommandId::models_list, {}},
}};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(cause);
}

} // namespace

std::span<const CommandSpec> command_table() {
    return commands;
}

const CommandSpec* find_command(std::string_view name) {
    const auto found = std::find_if(commands.begin(), commands.end(),
                                    [name](const CommandSpec& c) { return c.name == name; });
    return found == commands.end() ? nullptr : &*found;
}

std::expected<CommandInputs, std::string> decode_command_args(const CommandSpec& command,
                                                              const support::Json& args) {
    CommandInputs inputs;
    inputs.reserve(command.keys.size());
    for (const std::string_view key : command.keys) {
        const std::string name(command.name);
        if (args.is_binary()) {
            return std::unexpected(invalid_args(key, name,
                                                "command " + name + " expected a value for key " +
                                                    std::string(key) +
                                                    " but the IPC call used a bytes payload"));
        }
        const auto found = args.is_object() ? args.find(key) : args.end();
        if (!args.is_object() || found == args.end()) {
            return std::unexpected(
                invalid_args(key, name, "command " + name + " missing required key " + std::string(key)));
        }
        if (!found->is_string()) {
            // The type only: the value may be a password.
            return std::unexpected(invalid_args(
                key, name, "invalid type: " + std::string(found->type_name()) + ", expected a string"));
        }
        inputs.push_back(found->get<std::string>());
    }
    return inputs;
}

} // namespace halvaro::app

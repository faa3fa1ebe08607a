#include "halvaro/app/commands.hpp"

#include "halvaro/app/backend_commands.hpp"
#include "halvaro/app/engine_commands.hpp"
#include "halvaro/app/machine_commands.hpp"
#include "halvaro/app/state_commands.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace halvaro::app {

namespace {

constexpr std::array<std::string_view, 2> account_keys{"email", "password"};
constexpr std::array<std::string_view, 1> model_keys{"model"};

using enum CommandGroup;

constexpr auto commands = std::to_array<CommandSpec>({
    {"agent_ping", state, {}, agent_ping},
    {"agent_get_status", state, {}, agent_get_status},
    {"agent_get_current_state", state, {}, agent_get_current_state},
    {"agent_start", state, {}, agent_start},
    {"onboarding_get_state", state, {}, onboarding_get_state},
    {"onboarding_login", account, account_keys, onboarding_login},
    {"onboarding_register_account", account, account_keys, onboarding_register_account},
    {"onboarding_get_hardware", machine, {}, hardware_specs},
    {"onboarding_check_ollama", engine, {}, onboarding_check_ollama},
    {"onboarding_recommend_models", machine, {}, onboarding_recommend_models},
    {"onboarding_pull_model", engine, model_keys, onboarding_pull_model},
    {"onboarding_install_engine", engine, {}, onboarding_install_engine},
    {"onboarding_complete", state, {}, onboarding_complete},
    {"wallet_get_native_balance", state, {}, wallet_get_native_balance},
    {"wallet_request_faucet_gas", machine, {}, wallet_request_faucet_gas},
    {"wallet_get_info", state, {}, wallet_get_info},
    {"wallet_get_reward_stats", node_task, {}, wallet_get_reward_stats},
    {"dashboard_get_hardware_specs", machine, {}, hardware_specs},
    {"dashboard_get_system_metrics", machine, {}, dashboard_get_system_metrics},
    {"dashboard_get_ollama_status", engine, {}, dashboard_get_ollama_status},
    {"dashboard_get_recent_tasks", node_task, {}, dashboard_get_recent_tasks},
    {"models_list", engine, {}, models_list},
});

// Every row has a name of its own.
constexpr bool names_are_unique() {
    for (auto row = commands.begin(); row != commands.end(); ++row) {
        const auto same = [row](const CommandSpec& earlier) { return earlier.name == row->name; };
        if (std::find_if(commands.begin(), row, same) != row) {
            return false;
        }
    }
    return true;
}
static_assert(names_are_unique());

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(cause);
}

} // namespace

const std::string& CommandArgs::get(std::string_view key) const {
    const auto keys = command_->keys;
    const auto found = std::find(keys.begin(), keys.end(), key);
    if (found == keys.end()) {
        throw std::out_of_range("command " + std::string(command_->name) + " has no key " + std::string(key));
    }
    return values_.at(static_cast<std::size_t>(found - keys.begin()));
}

std::span<const CommandSpec> command_table() {
    return commands;
}

const CommandSpec* find_command(std::string_view name) {
    const auto found = std::find_if(commands.begin(), commands.end(),
                                    [name](const CommandSpec& c) { return c.name == name; });
    return found == commands.end() ? nullptr : &*found;
}

std::expected<CommandArgs, std::string> decode_command_args(const CommandSpec& command,
                                                            const support::Json& args) {
    std::vector<std::string> values;
    values.reserve(command.keys.size());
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
        values.push_back(found->get<std::string>());
    }
    return CommandArgs(command, std::move(values));
}

} // namespace halvaro::app

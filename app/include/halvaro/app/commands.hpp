#pragma once

#include <halvaro/support/json.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvaro::app {

// The page's commands, in the dispatcher's order.
enum class CommandId : std::uint8_t {
    agent_ping,
    agent_get_status,
    agent_get_current_state,
    agent_start,
    onboarding_get_state,
    onboarding_login,
    onboarding_register_account,
    onboarding_get_hardware,
    onboarding_check_ollama,
    onboarding_recommend_models,
    onboarding_pull_model,
    onboarding_install_engine,
    onboarding_complete,
    wallet_get_native_balance,
    wallet_request_faucet_gas,
    wallet_get_info,
    wallet_get_reward_stats,
    dashboard_get_hardware_specs,
    dashboard_get_system_metrics,
    dashboard_get_ollama_status,
    dashboard_get_recent_tasks,
    models_list,
};

// One command: its name as the page sends it, and the JSON keys its body reads, in the body's order.
struct CommandSpec {
    std::string_view name;
    CommandId id;
    std::span<const std::string_view> keys;
};

// The 22 commands in the dispatcher's order.
[[nodiscard]] std::span<const CommandSpec> command_table();

// The first command whose name equals `name` byte for byte (letter case counts), or null.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

// The values of a command's keys, in the order of `CommandSpec::keys`.
using CommandInputs = std::vector<std::string>;

// Reads `command`'s keys from `args` in order; the first key that fails gives the rejection text. `args` is
// what the page sent: an object, a list (which has no keys), or binary JSON for a raw bytes payload. Keys the
// command does not read are ignored, so a command without keys takes anything. A rejection names the key,
// the command and the cause; for a value of the wrong type it names the type found and the type expected,
// never the value, which may be a secret.
[[nodiscard]] std::expected<CommandInputs, std::string> decode_command_args(const CommandSpec& command,
                                                                            const support::Json& args);

// How a body ends: the JSON value the call resolves with, or the text it is rejected with.
using CommandResult = std::expected<support::Json, std::string>;

// The rejection of a call whose body failed with an exception: what went wrong inside stays out of the page.
inline constexpr std::string_view internal_error_text = "internal error";

} // namespace halvaro::app

#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/support/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvaro::app {

struct AppContext;
struct CommandSpec;

// How a body ends: the JSON value the call resolves with, or the text it is rejected with.
using CommandResult = std::expected<support::Json, std::string>;

// The rejection of a call whose body failed with an exception: what went wrong inside stays out of the page.
inline constexpr std::string_view internal_error_text = "internal error";

// A call's decoded arguments: the value of each of its command's keys, read by name.
class CommandArgs {
public:
    // The command these arguments were decoded for.
    [[nodiscard]] const CommandSpec& command() const noexcept { return *command_; }
    // The value under `key`. A key that the command's row does not list throws `std::out_of_range`, which the
    // dispatcher answers with `internal_error_text`.
    [[nodiscard]] const std::string& get(std::string_view key) const;

private:
    friend std::expected<CommandArgs, std::string> decode_command_args(const CommandSpec& command,
                                                                       const support::Json& args);
    CommandArgs(const CommandSpec& command, std::vector<std::string> values)
        : command_(&command)
        , values_(std::move(values)) {}

    const CommandSpec* command_;
    // In the order of the row's keys.
    std::vector<std::string> values_;
};

// A command's body. It runs as a task of its own on the run time, with the context the dispatcher holds.
using CommandBody = async::Awaitable<CommandResult> (*)(std::shared_ptr<const AppContext> context,
                                                        CommandArgs args);

// Where a command's body lives: `state_commands.hpp` for the agent's state, onboarding's flag and the wallet
// stubs; `backend_commands.hpp` for the account and node-task commands; `machine_commands.hpp` for the
// machine's; `engine_commands.hpp` for the local engine's.
enum class CommandGroup : std::uint8_t { state, account, node_task, machine, engine };

// One command: its name as the page sends it, its group, the JSON keys its body reads (each a string, in the
// order the decoding checks them) and its body. A row names all four, so none is left out by accident.
struct CommandSpec {
    constexpr CommandSpec(std::string_view command_name, CommandGroup command_group,
                          std::span<const std::string_view> command_keys, CommandBody command_body)
        : name(command_name)
        , group(command_group)
        , keys(command_keys)
        , body(command_body) {}

    std::string_view name;
    CommandGroup group;
    std::span<const std::string_view> keys;
    CommandBody body;
};

// Every command, in the dispatcher's order.
[[nodiscard]] std::span<const CommandSpec> command_table();

// The first command whose name equals `name` byte for byte (letter case counts), or null.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

// Reads `command`'s keys from `args` in order; the first key that fails gives the rejection text. `args` is
// what the page sent: an object, a list (which has no keys), or binary JSON for a raw bytes payload. Keys the
// command does not read are ignored, so a command without keys takes anything. A rejection names the key,
// the command and the cause; for a value of the wrong type it names the type found and the type expected,
// never the value, which may be a secret.
[[nodiscard]] std::expected<CommandArgs, std::string> decode_command_args(const CommandSpec& command,
                                                                          const support::Json& args);

} // namespace halvaro::app

#pragma once

#include <halvaro/app/app_state.hpp>
#include <halvaro/app/backend_command_options.hpp>
#include <halvaro/app/commands.hpp>
#include <halvaro/app/engine_commands.hpp>
#include <halvaro/app/machine_commands.hpp>
#include <halvaro/app/shell.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/async/runtime.hpp>
#include <halvaro/core/agent.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace halvaro::app {

// How the desktop side starts the agent. The defaults are the program's own; tests shorten the waits and
// point the agent core at their own files, programs and engine.
struct StartOptions {
    // From the set-up hook to "agent:meta", and from there to the automatic start.
    std::chrono::steady_clock::duration meta_delay = std::chrono::milliseconds(500);
    std::chrono::steady_clock::duration start_delay = std::chrono::milliseconds(500);
    // What the agent core is given; its `config_path` is always the state's. The protector also guards the
    // desktop side's own saves.
    core::AgentOptions agent;
    // Takes each of the two console lines (without the line break); empty: standard error.
    std::function<void(std::string_view)> console;
};

// Puts another body in place of a command's own, by its row (its name or its group), or answers null to keep
// the row's. Only tests set one, to watch the routing without the real bodies; it is asked on the call's
// task.
using CommandBodyOverride = std::function<CommandBody(const CommandSpec&)>;

// What the desktop side's commands and tasks share. `runtime` and `shell` must outlive every task started
// with this context (in the program both live as long as the process).
struct AppContext {
    async::Runtime* runtime = nullptr;
    // The application handle: every page event goes out through it.
    Shell* shell = nullptr;
    AppState state;
    StartOptions start;
    BackendCommandOptions backend;
    MachineCommandOptions machine;
    EngineCommandOptions engine;
    // Empty: every command runs its row's body.
    CommandBodyOverride body_override;
};

// Starts `task` on `executor` as its own owner: it runs to its end, and an exception that escapes it is
// handed to the run time's unobserved-exception hook instead of vanishing.
void launch(const async::Executor& executor, async::Awaitable<void> task);

} // namespace halvaro::app

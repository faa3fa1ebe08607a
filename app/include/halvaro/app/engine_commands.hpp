#pragma once

#include <halvaro/app/commands.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/async/single_flight.hpp>
#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/support/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace halvaro::app {

struct AppContext;

// Where the engine commands find the local engine and its programs. The defaults are the program's own;
// tests point them at loopback fakes, fake programs and folders of their own. Not a user setting: the
// configuration's `ollamaUrl` never reaches these commands.
struct EngineCommandOptions {
    // The engine these commands ask, whatever the configuration says.
    std::string engine_url = "http://127.0.0.1:11434";
    // The engine manager's search path, data folder, version-query bound, release address and readiness
    // poll.
    core::OllamaSetupOptions setup{};
    // Shared by every copy of these options: the status check under way, which the status commands that
    // come meanwhile wait for instead of asking the engine and running `ollama --version` again.
    std::shared_ptr<async::SingleFlight<core::OllamaStatus>> status =
        std::make_shared<async::SingleFlight<core::OllamaStatus>>();
    // Shared likewise: the installation under way. A call made while one runs waits for it and answers with
    // its outcome, so that no second download ever goes into the same folder and the page sees one set of
    // stage events.
    std::shared_ptr<async::SingleFlight<support::Json>> install =
        std::make_shared<async::SingleFlight<support::Json>>();
};

// True for the commands that `run_engine_command` answers: the engine status checks, the model pull, the
// engine installation and the model list.
[[nodiscard]] bool is_engine_command(CommandId command) noexcept;

// Runs one of the engine commands. None of them rejects: every failure of the engine, the network, the
// download or the engine's programs becomes part of the answer. Any other command is rejected with
// `service_unavailable_text`.
async::Awaitable<CommandResult> run_engine_command(std::shared_ptr<const AppContext> context,
                                                   CommandId command, CommandInputs inputs);

// A model's size for people: bytes / 2^30 with one digit after the point (the nearest tenth of the exact
// quotient, a tie going to the even digit) and " GB"; "—" for 0. The same in every locale.
[[nodiscard]] std::string size_human(std::uint64_t bytes);

} // namespace halvaro::app

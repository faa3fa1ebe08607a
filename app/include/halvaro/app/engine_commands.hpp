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

// The bodies of the local engine's commands (`CommandGroup::engine`): the engine status checks, the model
// pull, the engine installation and the model list. None of them rejects: every failure of the engine, the
// network, the download or the engine's programs becomes part of the answer.

// An engine that is installed but not serving counts as installed here: the onboarding step then offers to
// start it rather than to install it.
async::Awaitable<CommandResult> onboarding_check_ollama(std::shared_ptr<const AppContext> context,
                                                        CommandArgs args);
// Only a serving engine counts as installed here; the sizes come from a second model-list request.
async::Awaitable<CommandResult> dashboard_get_ollama_status(std::shared_ptr<const AppContext> context,
                                                            CommandArgs args);
// Pulls the model named by the key "model", reporting its progress as "onboarding:pullProgress".
async::Awaitable<CommandResult> onboarding_pull_model(std::shared_ptr<const AppContext> context,
                                                      CommandArgs args);
// Installs and starts the engine, reporting its stages as "onboarding:installProgress"; a call made while an
// installation runs answers with that one's outcome.
async::Awaitable<CommandResult> onboarding_install_engine(std::shared_ptr<const AppContext> context,
                                                          CommandArgs args);
async::Awaitable<CommandResult> models_list(std::shared_ptr<const AppContext> context, CommandArgs args);

// A model's size for people: bytes / 2^30 with one digit after the point (the nearest tenth of the exact
// quotient, a tie going to the even digit) and " GB"; "—" for 0. The same in every locale.
[[nodiscard]] std::string size_human(std::uint64_t bytes);

} // namespace halvaro::app

#pragma once

#include <halvaro/app/commands.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/async/watch.hpp>
#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/support/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace halvaro::app {

struct AppContext;

// The one engine installation that the install command runs at a time. A call made while one runs joins
// it: it waits for that run and answers with its outcome, so that no second download ever goes into the
// same folder and the page sees one set of stage events.
// Thread safety: every member may be called from any thread.
class EngineInstallFlight {
public:
    // Nothing when no installation runs: the caller now runs one and must `finish` it. Otherwise the
    // running one, whose `changed()` gives its outcome.
    [[nodiscard]] std::optional<async::WatchReceiver<support::Json>> join_or_lead();
    // Hands the leader's outcome to every call that joined; the next call leads a run of its own.
    void finish(support::Json outcome);

    // True once `count` calls have joined the running installation; false when `bound` passes first. Lets a
    // test know that a second call waits before it lets the first one finish.
    [[nodiscard]] bool wait_for_joiners(std::size_t count, std::chrono::milliseconds bound) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable joined_;
    // Set while an installation runs.
    std::optional<async::WatchSender<support::Json>> publish_;
    std::optional<async::WatchReceiver<support::Json>> outcome_;
    std::size_t joiners_ = 0;
};

// Where the engine commands find the local engine and its programs. The defaults are the program's own;
// tests point them at loopback fakes, fake programs and folders of their own. Not a user setting: the
// configuration's `ollamaUrl` never reaches these commands.
struct EngineCommandOptions {
    // The engine these commands ask, whatever the configuration says.
    std::string engine_url = "http://127.0.0.1:11434";
    // The engine manager's search path, data folder, version-query bound, release address and readiness
    // poll.
    core::OllamaSetupOptions setup{};
    // Shared by every copy of these options: the installation that runs.
    std::shared_ptr<EngineInstallFlight> install = std::make_shared<EngineInstallFlight>();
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

// The agent without a window: loads the configuration as the desktop program does, starts the agent and
// prints each agent event as one JSON line, {"event": ..., "payload": ...}, until SIGINT or SIGTERM. Its
// command line takes --help or --version alone, and nothing else.
#include <halvaro/async/channel.hpp>
#include <halvaro/async/runtime.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/core/agent.hpp>
#include <halvaro/core/agent_config.hpp>
#include <halvaro/core/event_drops.hpp>
#include <halvaro/core/http_client.hpp>
#include <halvaro/core/ws_event.hpp>
#include <halvaro/net/url.hpp>
#include <halvaro/platform/credential_protector.hpp>
#include <halvaro/platform/platform.hpp>
#include <halvaro/support/utf8.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace {

using namespace halvaro;

constexpr std::string_view program_name = "halvaro-agent-headless";
constexpr std::string_view usage_line = "usage: halvaro-agent-headless [--help | --version]";

// What the command line asks for.
struct Invocation {
    enum class Action {
        run,     // no argument: the agent
        help,    // --help
        version, // --version
        refuse,  // anything else
    };
    Action action = Action::run;
    // For `refuse`: the first argument not taken, as given.
    std::string_view refused;
};

// The runner takes no argument but the two that every command-line program answers, each alone.
Invocation decode_arguments(std::span<const char* const> arguments) {
    using Action = Invocation::Action;
    if (arguments.empty()) {
        return {};
    }
    const std::string_view first = arguments.front();
    if (first != "--help" && first != "--version") {
        return {.action = Action::refuse, .refused = first};
    }
    if (arguments.size() > 1) {
        return {.action = Action::refuse, .refused = arguments[1]};
    }
    return {.action = first == "--help" ? Action::help : Action::version};
}

constexpr std::string_view help_text =
    "Usage: halvaro-agent-headless [--help | --version]\n"
    "\n"
    "Runs the Halvaro node agent without a window: loads the configuration from\n"
    "$XDG_CONFIG_HOME/halvaro-agent/config.json (by default ~/.config/halvaro-agent/), over which\n"
    "BACKEND_URL, WS_URL, NODE_NAME, API_KEY, OLLAMA_URL and OPENAI_API_KEY take precedence, registers\n"
    "and connects to the backend, and prints each agent event as one JSON line on standard output until\n"
    "SIGINT or SIGTERM. What goes wrong is said on standard error.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the program's name and version and exit\n";

// When a count of events lost is told: when it is due by the period, or at the end, whatever the period, as
// no later line would tell it.
enum class Telling { when_due, at_end };

// Says on standard error how many events were dropped, when it is time to (`drops_to_tell`, or
// `drops_to_tell_at_end`).
void tell_drops(core::AgentEventReceiver& events, Telling telling = Telling::when_due) {
    const auto dropped = telling == Telling::at_end ? events.drops_to_tell_at_end() : events.drops_to_tell();
    if (dropped) {
        (void)platform::write_standard_error("halvaro-agent-headless: " + std::to_string(*dropped) +
                                             " agent events dropped so far: the standard output is not "
                                             "read as fast as they come\n");
    }
}

// Says on standard error how many lines the standard output did not take (its reader gone, or a write
// failed), when it is time to: they are lost, counted and told as dropped events are, at the first and then
// at most once every `drops_told_every` while more are lost.
void tell_unwritten(core::EventDrops& unwritten, Telling telling = Telling::when_due) {
    const auto lost = telling == Telling::at_end ? unwritten.to_tell_at_end() : unwritten.to_tell();
    if (lost) {
        (void)platform::write_standard_error("halvaro-agent-headless: " + std::to_string(*lost) +
                                             " agent events dropped so far: the standard output cannot be "
                                             "written to\n");
    }
}

// How the printer lets main know how far it got. Set on the printer's thread, read by main.
struct PrinterProgress {
    // Whether the printer has ended, so that its thread is about to return.
    std::atomic<bool> ended{false};
    // Set once the counts of the events lost for good have been told as they stand at the end.
    std::promise<void> last_told;
};

// Writes each event as one line on standard output, and says on standard error, once in a while, how many
// were dropped for want of a reader, also while a write waits, and the last counts once the agent's events
// have ended: at the end of the events, or while a write still waits once no event can come or be dropped
// any more (main then leaves the printer behind). Runs on the printer's own thread: a write that waits for a
// reader holds that thread alone, never a worker of the run time, and the events meanwhile wait in the
// bounded channel.
async::Awaitable<void> print_events(core::AgentEventReceiver events,
                                    std::shared_ptr<PrinterProgress> progress) {
    // How often a write that waits looks whether drops are to be told: often enough for the period in
    // which they are told (`EventQueueBounds::drops_told_every`), seldom enough to cost nothing.
    constexpr auto look_every = std::chrono::seconds(1);
    core::EventDrops unwritten;
    bool last_told = false;
    // `ended` comes before the promise, so that main joins a printer that has ended.
    const auto tell_last = [&](bool ended) {
        tell_drops(events, Telling::at_end);
        tell_unwritten(unwritten, Telling::at_end);
        progress->ended = ended;
        if (!std::exchange(last_told, true)) {
            progress->last_told.set_value();
        }
    };
    const auto while_full = [&] {
        tell_drops(events);
        if (events.closed()) {
            tell_last(false);
        }
    };
    for (;;) {
        auto event = co_await events.receive();
        if (!event) {
            break;
        }
        // A line that cannot be written (an output that failed) is lost and counted; the runner goes on.
        if (!platform::write_standard_output(core::page_event_line(*event) + '\n', look_every, while_full)) {
            unwritten.add();
        }
        tell_drops(events);
        tell_unwritten(unwritten);
    }
    tell_last(true);
}

// The printer's own thread with its loop, for as long as the printer runs. A printer still blocked on its
// output when main is done is left behind (the thread detached): the process ends with it.
class PrinterThread {
public:
    explicit PrinterThread(core::AgentEventReceiver events)
        : context_(std::make_shared<boost::asio::io_context>(1))
        , progress_(std::make_shared<PrinterProgress>())
        , last_told_(progress_->last_told.get_future()) {
        boost::asio::co_spawn(*context_, print_events(std::move(events), progress_),
                              [](const std::exception_ptr& escaped) {
                                  if (escaped) {
                                      async::report_unobserved_exception(escaped);
                                  }
                              });
        thread_ = std::thread([context = context_] { context->run(); });
    }
    PrinterThread(const PrinterThread&) = delete;
    PrinterThread& operator=(const PrinterThread&) = delete;
    // Waits at most `limit` for the printer to tell its last counts (once the agent's events have ended),
    // then joins its thread when it has ended, or leaves it behind.
    void finish(std::chrono::milliseconds limit) {
        (void)last_told_.wait_for(limit);
        if (progress_->ended) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    ~PrinterThread() {
        if (thread_.joinable()) {
            thread_.detach();
        }
    }

private:
    std::shared_ptr<boost::asio::io_context> context_;
    std::shared_ptr<PrinterProgress> progress_;
    std::future<void> last_told_;
    std::thread thread_;
};

// What main waits for: the start's end and the first SIGINT or SIGTERM, whichever comes first, and later
// the other one. Set from the run time's threads.
class Ending {
public:
    void start_ended(support::Status status) {
        {
            std::lock_guard lock(mutex_);
            start_ = std::move(status);
        }
        changed_.notify_all();
    }
    void signal_caught(int number) {
        {
            std::lock_guard lock(mutex_);
            signal_ = number;
        }
        changed_.notify_all();
    }

    // Waits until the start has ended or a signal came.
    void wait_for_start_or_signal() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return start_.has_value() || signal_.has_value(); });
    }
    void wait_for_signal() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return signal_.has_value(); });
    }
    // Waits at most `limit` for the start's end; true when it has ended.
    bool wait_for_start(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return start_.has_value(); });
    }

    std::optional<support::Status> start() const {
        std::lock_guard lock(mutex_);
        return start_;
    }
    std::optional<int> signal() const {
        std::lock_guard lock(mutex_);
        return signal_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<support::Status> start_;
    std::optional<int> signal_;
};

// Reports however the start ends, so that main never waits for ever: an internal fault (an exception)
// becomes the start's error, and an abort lets main know the start is over. It holds the agent as long as
// it runs: an aborted start may still be inside a step that cannot be interrupted (a slow "nvidia-smi")
// when main gives up waiting and returns.
async::Awaitable<void> start(std::shared_ptr<core::Agent> agent, std::optional<core::AgentEventSender> events,
                             std::shared_ptr<Ending> ending) {
    try {
        auto started = co_await agent->start(std::move(events));
        ending->start_ended(std::move(started));
    } catch (const std::exception& e) {
        ending->start_ended(support::fail(e.what()));
    } catch (...) {
        ending->start_ended(support::fail("the start failed with an unknown fault"));
    }
}

// Where the addresses came from, as the load found them.
struct AddressOrigins {
    core::ConfigFileUse file = core::ConfigFileUse::missing;
    core::ValueOrigin backend_url = core::ValueOrigin::defaults;
    core::ValueOrigin ws_url = core::ValueOrigin::defaults;
};

// "Its addresses come from ...", for this run: the user mends the one that is wrong where it came from.
std::string address_origins_text(const AddressOrigins& origins, const std::string& file) {
    using core::ValueOrigin;
    if (origins.backend_url == origins.ws_url) {
        if (origins.backend_url == ValueOrigin::environment) {
            return "Its addresses come from BACKEND_URL and WS_URL";
        }
        if (origins.backend_url == ValueOrigin::file) {
            return "Its addresses come from backendUrl and wsUrl in " + file;
        }
        if (origins.file == core::ConfigFileUse::unloadable) {
            return "Its addresses are the defaults, as " + file +
                   " would not load (BACKEND_URL and WS_URL count only over a file that loads)";
        }
        const std::string unset = "neither BACKEND_URL and WS_URL nor backendUrl and wsUrl in " + file;
        return "Its addresses are the defaults, as " + unset + " set them";
    }
    const auto one = [&file](ValueOrigin origin, std::string_view variable, std::string_view key) {
        if (origin == ValueOrigin::environment) {
            return "comes from " + std::string(variable);
        }
        if (origin == ValueOrigin::file) {
            return "comes from " + std::string(key) + " in " + file;
        }
        return std::string("is the default");
    };
    return "Its address " + one(origins.backend_url, "BACKEND_URL", "backendUrl") + ", the WebSocket's " +
           one(origins.ws_url, "WS_URL", "wsUrl");
}

// The whole chain, top message first, then each cause on a line of its own; for a backend that could not
// be reached, one more line that says where its addresses came from.
void report_failed_start(const support::Error& error, const core::Agent& agent,
                         const std::filesystem::path& config_path, const AddressOrigins& origins) {
    const auto& messages = error.messages();
    std::string text = messages.back() + '\n';
    for (auto cause = messages.rbegin() + 1; cause != messages.rend(); ++cause) {
        text += "  caused by: " + *cause + '\n';
    }
    if (agent.backend_unreachable()) {
        const auto& config = agent.config();
        text += "the backend at " + net::redact_url(config.backend_url) + " (WebSocket " +
                net::redact_url(config.ws_url) + ") could not be reached; is it running? " +
                address_origins_text(origins, support::lossy_utf8(config_path.native())) + '\n';
    }
    std::cerr << text << std::flush;
}

async::Awaitable<void> wait_for_signal(std::shared_ptr<boost::asio::signal_set> signals,
                                       std::shared_ptr<Ending> ending) {
    const int number = co_await signals->async_wait(boost::asio::use_awaitable);
    ending->signal_caught(number);
}

// Runs the agent until a signal ends it; what it returns is the program's exit status.
int run() {
    // An output whose reader has gone (a pipe into a program that ended) fails its writes with EPIPE in
    // place of ending the runner: the printer counts the lines lost, and the tasks go on. The programs the
    // agent starts get the signal's default action back (platform's spawn resets every signal).
    (void)std::signal(SIGPIPE, SIG_IGN);

    // The notices of the load, of the agent and of its saves go where the runner's own drop lines go,
    // under its name.
    auto notice = [](std::string_view line) {
        (void)platform::write_standard_error(std::string(program_name) + ": " + std::string(line) + '\n');
    };
    // Before the run time's threads exist: the load reads the environment.
    const auto path = core::config_file_path();
    core::ConfigLoad loaded =
        core::load_config_with_origin(path, platform::CredentialProtector::for_current_user(), notice);
    if (loaded.refused) {
        // Each start saves the node's identity (its key from the registration) where it loaded it from; as
        // that file is not the runner's to replace, a start could only register a node that it forgets.
        notice(loaded.refused->text("the node cannot keep its identity there, so the runner stops"));
        return 1;
    }
    const AddressOrigins origins{
        .file = loaded.file, .backend_url = loaded.backend_url, .ws_url = loaded.ws_url};

    // The agent's tasks are short handlers around sockets; blocking work has its own pool. Every thread
    // added to the one io_context adds lock hand-offs and wake-ups per completion: under load, eight
    // workers moved fewer than half the tasks per second that two did, with worse latency.
    async::Runtime runtime({.worker_threads = 2, .blocking_threads = 4});

    auto http = std::make_shared<const core::HttpClient>(loaded.config.backend_url);
    auto agent = std::make_shared<core::Agent>(std::move(loaded.config), std::move(http), runtime,
                                               core::AgentOptions{.config_path = path, .notice = notice});

    // Signals are caught from the start, so that SIGTERM during a long start ends the program cleanly: the
    // set is made here, before the start is spawned, as a set made by the waiting task could come after the
    // start's first steps, and a signal before it would end the runner by its default action.
    auto ending = std::make_shared<Ending>();
    auto signals = std::make_shared<boost::asio::signal_set>(runtime.executor(), SIGINT, SIGTERM);
    auto signal_task = async::spawn(runtime.executor(), wait_for_signal(signals, ending));

    auto [events_tx, events_rx] = core::agent_event_channel();
    // Runs for the whole run; main waits for its last counts, with a bound, before it ends.
    PrinterThread printer(std::move(events_rx));
    // The printer's wait at the end: its events end as soon as the agent's tasks that send them are gone.
    constexpr auto printer_limit = std::chrono::seconds(3);

    auto start_task = async::spawn(runtime.executor(), start(agent, std::move(events_tx), ending));
    ending->wait_for_start_or_signal();
    if (const auto signal = ending->signal(); signal && !ending->start()) {
        start_task.abort();
        // Most steps end at once when aborted; the start keeps the agent alive for those that do not.
        if (ending->wait_for_start(std::chrono::seconds(3))) {
            printer.finish(printer_limit);
        }
        return 128 + *signal;
    }
    if (const auto started = ending->start(); !*started) {
        report_failed_start(started->error(), *agent, path, origins);
        printer.finish(printer_limit);
        return 1;
    }

    ending->wait_for_signal();
    // Raising the shutdown signal lets the intake loop stop the heartbeat and close the connection; its
    // end closes the event channel, which ends the printer.
    (void)agent->shutdown_sender().send(true);
    printer.finish(printer_limit);
    return 0;
}

// Answers the command line; nullopt: run the agent.
std::optional<int> answer_arguments(const Invocation& invocation) {
    using Action = Invocation::Action;
    switch (invocation.action) {
    case Action::run:
        return std::nullopt;
    case Action::help:
        std::cout << help_text << std::flush;
        return std::cout ? 0 : 1;
    case Action::version:
        std::cout << program_name << ' ' << HALVARO_VERSION << '\n' << std::flush;
        return std::cout ? 0 : 1;
    case Action::refuse:
        std::cerr << program_name << ": unexpected argument \"" << support::lossy_utf8(invocation.refused)
                  << "\"; " << usage_line << '\n'
                  << std::flush;
        return 2;
    }
    return 2;
}

} // namespace

// What escapes the run (a run time or a configuration folder that cannot be set up) ends the program with
// one line instead of a call to std::terminate.
int main(int argc, char** argv) {
    try {
        // Answered before anything is loaded, created or sent.
        const std::span<const char* const> arguments(argv, static_cast<std::size_t>(std::max(argc, 1)));
        if (const auto answered = answer_arguments(decode_arguments(arguments.subspan(1)))) {
            return *answered;
        }
        return run();
    } catch (const std::exception& error) {
        std::cerr << "halvaro-agent-headless: " << error.what() << '\n';
    } catch (...) {
        std::cerr << "halvaro-agent-headless: an unknown failure ended the run\n";
    }
    return 1;
}

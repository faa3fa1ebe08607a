// The desktop program's entry: the configuration, the single-instance guard, the shared state, the
// dispatcher and the window, wired in that order; then the main thread belongs to the window's loop.

#include "halvaro/app/agent_start.hpp"
#include "halvaro/app/app_context.hpp"
#include "halvaro/app/app_state.hpp"
#include "halvaro/app/desktop_shell.hpp"
#include "halvaro/app/dispatcher.hpp"
#include "halvaro/app/shell_context.hpp"
#include "halvaro/app/single_instance.hpp"
#include "halvaro/app/startup_config.hpp"
#if HALVARO_TEST_COMMANDS
#include "halvaro/app/automation_events.hpp"
#endif

#include <halvaro/async/runtime.hpp>
#include <halvaro/core/agent_config.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

using namespace halvaro;

[[noreturn]] void fatal(std::string_view message) {
    std::fprintf(stderr, "halvaro-agent: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(101);
}

app::LaunchRequest this_launch(int argc, char** argv) {
    app::LaunchRequest self;
    std::error_code error;
    self.working_directory = std::filesystem::current_path(error).string();
    for (int i = 1; i < argc; ++i) {
        self.arguments.emplace_back(argv[i]);
    }
    return self;
}

// A later launch knocked: the running instance brings its window forward. The launch's folder and
// arguments are not used, and nothing else happens.
void on_second_instance(app::Shell& shell, const app::LaunchRequest& /*launch*/) {
    shell.present_main_window();
}

// The options, in builds made for test automation: with `--automation` WebKitWebDriver drives the window,
// and the guard is skipped so that test runs do not meet each other, unless `--single-instance` asks for it
// (a test that gives the program a runtime folder of its own). Other builds read no option at all.
bool option_given([[maybe_unused]] int argc, [[maybe_unused]] char** argv,
                  [[maybe_unused]] std::string_view option) {
#if HALVARO_AUTOMATION
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == option) {
            return true;
        }
    }
#endif
    return false;
}

int run(int argc, char** argv) {
    const auto& context = app::shell_context;
    const bool automation = option_given(argc, argv, "--automation");
    const bool guarded = !automation || option_given(argc, argv, "--single-instance");

    // First, while this is the only thread: the load takes the secrets from the environment and then
    // removes them from it, so that WebKit's web and network processes never get them; unsetenv races with
    // any other thread's getenv. Every thread starts later: GLib's and WebKit's with the window, the run
    // time's workers below it.
    auto config_path = core::config_file_path();
    auto config = app::load_startup_config(config_path);

    // The guard comes first: a second launch hands its request over and ends before anything else starts.
    std::optional<app::InstanceGuard> guard;
    if (guarded) {
        auto claimed = app::claim_single_instance(
            app::SingleInstanceOptions{.identifier = std::string(context.identifier)},
            this_launch(argc, argv));
        if (!claimed) {
            fatal("the single-instance guard failed: " + claimed.error().chain());
        }
        if (std::holds_alternative<app::HandedOver>(*claimed)) {
            return 0;
        }
        guard.emplace(std::move(std::get<app::InstanceGuard>(*claimed)));
    }

    auto opened = app::DesktopShell::open(context, app::DesktopOptions{
                                                       .automation = automation,
                                                       .developer_tools = HALVARO_TEST_COMMANDS != 0,
                                                   });
    if (!opened) {
        fatal(opened.error().chain());
    }
    auto& shell = **opened;

    // Started before the window's loop; it lives as long as the process, which ends without tearing it down.
    static async::Runtime runtime;
    const auto app_context = std::make_shared<const app::AppContext>(app::AppContext{
        .runtime = &runtime,
        .shell = &shell,
        .state = app::make_app_state(std::move(config_path), std::move(config)),
    });

    app::InvokeHandler handler = app::Dispatcher(app_context);
#if HALVARO_TEST_COMMANDS
    if (automation) {
        handler = app::with_automation_events(std::move(handler), shell, runtime.blocking_executor());
    }
#endif
    shell.set_invoke_handler(std::move(handler));

    if (guard && guard->fd() >= 0) {
        shell.watch_fd(guard->fd(), [&guard, &shell] {
            while (auto launch = guard->accept()) {
                on_second_instance(shell, *launch);
            }
        });
    }

    std::function<void()> setup = [app_context] { app::setup_app(app_context); };
    shell.run(std::move(setup));
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        fatal(error.what());
    } catch (...) {
        fatal("an unknown failure ended the start");
    }
}

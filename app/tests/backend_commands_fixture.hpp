#pragma once

// The desktop side with the account, node-task and machine commands wired in: the fake backend, a fixture
// folder standing in for /proc and a folder of fake programs in place of the search path, so that
// "nvidia-smi" is absent unless a test adds one.

#include "desktop_fixture.hpp"
#include "halvaro/app/backend_commands.hpp"
#include "halvaro/app/machine_commands.hpp"

#include <halvaro/testing/temp_dir.hpp>

#include <chrono>
#include <string>

namespace halvaro::app::testing_support {

// Replaces every "{url}" in `text` with `url`.
inline std::string with_url(std::string text, const std::string& url) {
    for (auto at = text.find("{url}"); at != std::string::npos; at = text.find("{url}", at + url.size())) {
        text.replace(at, 5, url);
    }
    return text;
}

class BackendCommandTest : public DesktopTest {
protected:
    // A fresh context over `config` with these groups' options.
    void use(core::AgentConfig config) {
        make_context(std::move(config));
        context_->backend = BackendCommandOptions{
            .account_timeout = std::chrono::seconds(5),
            .task_query_timeout = std::chrono::seconds(5),
        };
        context_->machine = MachineCommandOptions{
            .system =
                {
                    .reader = {.proc_dir = proc_.path()},
                    .search_path = programs_.search_path(),
                    .nvidia_smi_time_limit = std::chrono::seconds(5),
                    .sleep = [](std::chrono::nanoseconds) {},
                },
            .available_processors = [] { return std::size_t{4}; },
        };
    }
    void use() { use(config()); }

    // The /proc file `name` holding `content`.
    void proc_file(const std::string& name, const std::string& content) const {
        testing::write_file(proc_ / name, content);
    }

    testing::TempDir proc_;
};

} // namespace halvaro::app::testing_support

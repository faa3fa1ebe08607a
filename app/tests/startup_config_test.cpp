#include "halvaro/app/startup_config.hpp"

#include <halvaro/platform/process.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace halvaro::app {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// What a child started as a library starts its helpers, with this process's environment as it is, finds in
// its environment: `env`'s output.
std::string child_environment() {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    char program[] = "env";
    char* const arguments[] = {program, nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, program, &actions, nullptr, arguments, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got = 0; spawned == 0 && (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    if (spawned == 0) {
        ::waitpid(child, nullptr, 0);
    }
    return text;
}

// Regression: the desktop program kept API_KEY and OPENAI_API_KEY in its environment after loading the
// configuration, so WebKit's web and network processes, which the window starts itself, inherited them.
TEST(StartupConfig, TakesTheSecretsFromTheEnvironmentAndLeavesNoneThereForChildren) {
    struct Case {
        const char* what;
        const char* file; // config.json's text; nullptr: no file
        bool overridden;  // whether the load applies the environment's values
    };
    const std::vector<Case> cases{
        {"no file", nullptr, true},
        {"a file", R"({"apiKey": "from the file", "backendUrl": "https://file.example"})", true},
        // An unusable file gives the defaults without the overrides; the secrets still go.
        {"a file that does not parse", "{", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
        const ScopedEnv node_key("API_KEY", "node-secret");
        const ScopedEnv provider_key("OPENAI_API_KEY", "provider-secret");
        const ScopedEnv backend("BACKEND_URL", "https://backend.example");
        const auto path = dir / "config.json";
        if (c.file != nullptr) {
            testing::write_file(path, c.file);
        }

        const core::AgentConfig config = load_startup_config(path);

        EXPECT_EQ(config.api_key == "node-secret", c.overridden);
        EXPECT_EQ(config.ai_engine.openai_api_key == "provider-secret", c.overridden);
        EXPECT_EQ(config.backend_url == "https://backend.example", c.overridden);
        for (const std::string_view name : platform::withheld_environment) {
            EXPECT_EQ(std::getenv(std::string(name).c_str()), nullptr) << name;
        }
        const std::string seen = child_environment();
        EXPECT_EQ(seen.find("node-secret"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("provider-secret"), std::string::npos) << seen;
        // The other overrides are no secrets: they stay, for the programs that may want them.
        EXPECT_NE(("\n" + seen).find("\nBACKEND_URL=https://backend.example\n"), std::string::npos) << seen;
    }
}

} // namespace
} // namespace halvaro::app

#pragma once

#include <halvaro/core/agent_config.hpp>

#include <filesystem>

namespace halvaro::app {

// The configuration the desktop program starts with: `core::load_config(path)`, environment overrides
// included. Then the variables that carry secrets (`platform::withheld_environment`) leave this process's
// environment, so that no process started later inherits them, not even those that libraries start by
// themselves (WebKit's web and network processes). Nothing reads them again after the load.
// Not thread-safe: it changes the environment, which nothing else may read or change meanwhile; call it
// before the program starts its first thread.
[[nodiscard]] core::AgentConfig load_startup_config(const std::filesystem::path& path);

} // namespace halvaro::app

#pragma once

#include <halvaro/async/async_mutex.hpp>
#include <halvaro/core/agent.hpp>
#include <halvaro/core/agent_config.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace halvaro::app {

// The state the command bodies share. Whoever needs both locks takes `agent` before `config`, and never
// waits for `agent` while holding `config`.
struct AppState {
    // Where every save made through this state writes: the path the configuration was loaded from.
    std::filesystem::path config_path;
    std::shared_ptr<async::AsyncMutex<core::AgentConfig>> config;
    // The agent slot: empty until an agent has started from the desktop; filled once, never emptied.
    std::shared_ptr<async::AsyncMutex<std::optional<core::Agent>>> agent;
};

[[nodiscard]] inline AppState make_app_state(std::filesystem::path config_path, core::AgentConfig config) {
    return AppState{
        .config_path = std::move(config_path),
        .config = std::make_shared<async::AsyncMutex<core::AgentConfig>>(std::move(config)),
        .agent = std::make_shared<async::AsyncMutex<std::optional<core::Agent>>>(),
    };
}

} // namespace halvaro::app

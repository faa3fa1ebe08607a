#pragma once

#include <halvaro/app/app_context.hpp>
#include <halvaro/core/agent_config.hpp>
#include <halvaro/support/error.hpp>

#include <memory>

namespace halvaro::app {

// Saves `config` to the state's path on the blocking pool, its credentials protected as the agent core's
// saves protect them.
async::Awaitable<support::Status> save_config_blocking(std::shared_ptr<const AppContext> context,
                                                       core::AgentConfig config);

} // namespace halvaro::app

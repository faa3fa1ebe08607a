#pragma once

#include <halvaro/app/app_context.hpp>
#include <halvaro/app/commands.hpp>

#include <memory>

namespace halvaro::app {

// The bodies of the commands that report and start the agent, complete onboarding and answer the wallet
// screens (`CommandGroup::state`). Each resolves or rejects as `CommandResult` says; none reads a key.

// "pong".
async::Awaitable<CommandResult> agent_ping(std::shared_ptr<const AppContext> context, CommandArgs args);

// {"apiKey", "nodeId", "nodeName", "onboardingCompleted", "wsConnected"}; the key itself never leaves.
// Waits for a running start (it takes the agent slot, then the configuration).
async::Awaitable<CommandResult> agent_get_status(std::shared_ptr<const AppContext> context, CommandArgs args);
// {"meta": {"version"}, "nodeId", "nodeName", "wsConnected"}; the same locks as `agent_get_status`.
async::Awaitable<CommandResult> agent_get_current_state(std::shared_ptr<const AppContext> context,
                                                        CommandArgs args);
// {"success": true} once an agent runs, or the start's failure text.
async::Awaitable<CommandResult> agent_start(std::shared_ptr<const AppContext> context, CommandArgs args);
// {"completed"}; takes the configuration lock only, so it answers while a start runs.
async::Awaitable<CommandResult> onboarding_get_state(std::shared_ptr<const AppContext> context,
                                                     CommandArgs args);
// Sets the flag and saves it, then launches the start after onboarding without waiting for it; null. A
// failed save rejects with its top message and starts nothing; the flag stays set in memory.
async::Awaitable<CommandResult> onboarding_complete(std::shared_ptr<const AppContext> context,
                                                    CommandArgs args);
// The node runs in free mode: no wallet, no balance.
async::Awaitable<CommandResult> wallet_get_native_balance(std::shared_ptr<const AppContext> context,
                                                          CommandArgs args);
async::Awaitable<CommandResult> wallet_get_info(std::shared_ptr<const AppContext> context, CommandArgs args);

} // namespace halvaro::app

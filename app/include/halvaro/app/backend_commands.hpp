#pragma once

#include <halvaro/app/app_context.hpp>
#include <halvaro/app/commands.hpp>

#include <memory>

namespace halvaro::app {

// The bodies of the commands that reach the backend's account and task services (`CommandGroup::account`
// and `node_task`).

// ---- Account commands ------------------------------------------------------------------------------------
// Both hold the configuration lock from before the request until after the save, so account calls run one
// after the other. The backend's JSON decides, never its status: `success` true with a string token stores
// the token, the e-mail and the password and saves them ({"email", "role", "success": true} for a login,
// {"email", "success": true} for a new account); any other JSON changes nothing and resolves with
// {"error", "success": false}. Rejections: a failed request, a reply that is not JSON, "No token in
// response", and the top message of a failed save (the new values then stay in memory).
// Both read the keys "email" and "password".
async::Awaitable<CommandResult> onboarding_login(std::shared_ptr<const AppContext> context, CommandArgs args);
async::Awaitable<CommandResult> onboarding_register_account(std::shared_ptr<const AppContext> context,
                                                            CommandArgs args);

// ---- Node task queries -----------------------------------------------------------------------------------
// Both read the node's key under the configuration lock and release it before the request. They fall back
// to empty or zero answers when there is no key, the request fails or the backend refuses by status, and
// reject only when a 2xx reply is not JSON (or cannot be read in time).
async::Awaitable<CommandResult> dashboard_get_recent_tasks(std::shared_ptr<const AppContext> context,
                                                           CommandArgs args);
async::Awaitable<CommandResult> wallet_get_reward_stats(std::shared_ptr<const AppContext> context,
                                                        CommandArgs args);

} // namespace halvaro::app

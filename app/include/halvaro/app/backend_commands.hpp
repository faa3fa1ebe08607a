#pragma once

#include <halvaro/app/app_context.hpp>
#include <halvaro/app/commands.hpp>
#include <halvaro/support/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace halvaro::app {

// The bodies of the commands that reach the backend's account and task services or describe the machine
// (`CommandGroup::account`, `node_task` and `machine`), with the pure parts they answer from.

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

// ---- The machine -----------------------------------------------------------------------------------------
// {"cpu", "gpu", "gpuMemory", "memory"} of a hardware description.
[[nodiscard]] support::Json hardware_answer(const core::HardwareSpecs& specs);
// Both hardware commands: the hardware description, read afresh or, while another call reads it, that
// reading's (one run of "nvidia-smi" at a time, awaited without holding a worker). Never rejects.
async::Awaitable<CommandResult> hardware_specs(std::shared_ptr<const AppContext> context, CommandArgs args);
// The node runs in free mode: {"data": {"amountEth": "0"}, "ok": true}.
async::Awaitable<CommandResult> wallet_request_faucet_gas(std::shared_ptr<const AppContext> context,
                                                          CommandArgs args);

// A figure in GiB counted in whole GiB: to one decimal (halves away from zero), then cut toward zero; a
// negative figure or one that is not a number gives 0, one beyond the range the largest value.
[[nodiscard]] std::uint64_t whole_gib(double gib) noexcept;
// The free memory of the first card in the output of "nvidia-smi --query-gpu=memory.free
// --format=csv,noheader,nounits", in MiB; nothing when its first line is not a number.
[[nodiscard]] std::optional<double> first_card_free_mib(std::string_view output);
// The one catalogue entry for a budget of `budget_gib` whole GiB: [{"name", "reason", "recommended",
// "size"}].
[[nodiscard]] support::Json recommendation_for(std::uint64_t budget_gib);
// Picks a model by the larger of the available memory and the first card's free memory, read afresh or,
// while another call reads it, that call's reading. Never rejects.
async::Awaitable<CommandResult> onboarding_recommend_models(std::shared_ptr<const AppContext> context,
                                                            CommandArgs args);

// {"cpuCores", "cpuPercent", "memoryPercent", "memoryTotalGb", "memoryUsedGb"} from a load sample, the
// hardware description's total memory (GiB to one decimal) and the processor count (0 counts as 1).
[[nodiscard]] support::Json metrics_answer(const core::SystemMetrics& sample, double memory_total_gib,
                                           std::size_t processors);
// Takes the load sample and the total memory on the blocking pool; "nvidia-smi" has no part in it. Rejects
// only when that sample could not be taken.
async::Awaitable<CommandResult> dashboard_get_system_metrics(std::shared_ptr<const AppContext> context,
                                                             CommandArgs args);

// The processors this process may run on; 0 when the system does not say.
[[nodiscard]] std::size_t available_processors();

} // namespace halvaro::app

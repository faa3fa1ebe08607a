#pragma once

#include <halvaro/app/commands.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/async/single_flight.hpp>
#include <halvaro/core/hardware_specs.hpp>
#include <halvaro/core/system_info.hpp>
#include <halvaro/support/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace halvaro::app {

struct AppContext;

// How the hardware, recommendation and metrics commands read the machine. The defaults are the program's
// own; tests point the readings at fixture files and fake programs.
struct MachineCommandOptions {
    // Where the machine is read ("/proc"), where "nvidia-smi" is looked for and how long it may run, and the
    // load sample's wait.
    core::SystemInfoOptions system{};
    // The number of processors this process may run on, 0 when unknown; empty: the system's answer.
    std::function<std::size_t()> available_processors{};
    // Shared by every copy of these options: the hardware description under way, which the hardware
    // commands that come meanwhile wait for instead of running "nvidia-smi" again.
    std::shared_ptr<async::SingleFlight<core::HardwareSpecs>> hardware =
        std::make_shared<async::SingleFlight<core::HardwareSpecs>>();
    // Likewise for the recommendation: the first card's free memory in whole GiB, being read, which the
    // recommendations that come meanwhile wait for.
    std::shared_ptr<async::SingleFlight<std::uint64_t>> card_free_memory =
        std::make_shared<async::SingleFlight<std::uint64_t>>();
};

// The bodies of the commands that describe the machine (`CommandGroup::machine`), with the pure parts they
// answer from.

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

} // namespace halvaro::app

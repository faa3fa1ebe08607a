#include "halvaro/app/machine_commands.hpp"

#include "halvaro/app/app_context.hpp"

#include <halvaro/async/run_blocking.hpp>
#include <halvaro/platform/available_processors.hpp>
#include <halvaro/platform/system_reader.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>

namespace halvaro::app {

using support::Json;

namespace {

constexpr double bytes_per_gib = 1073741824.0;
constexpr double mib_per_gib = 1024.0;

struct CatalogueEntry {
    std::uint64_t minimum_gib;
    std::string_view name;
    std::string_view size; // download size, as shown
    std::string_view reason;
};

// Largest first: a budget takes the first entry whose minimum it reaches.
constexpr std::array<CatalogueEntry, 5> catalogue{{
    {32, "qwen2.5:14b", "9.0 GB", "Top-tier 14B model, exceptional quality for high-spec machines"},
    {16, "qwen2.5:7b", "4.7 GB", "Most popular 7B model, excellent multilingual and coding ability"},
    {8, "qwen2.5:3b", "1.9 GB", "Best quality-to-size ratio, fits comfortably in 8 GB systems"},
    {4, "qwen2.5:1.5b", "986 MB", "Compact but capable, minimal resource usage"},
    {0, "qwen2.5:0.5b", "397 MB", "Ultra-light model for low-spec machines"},
}};

// The first card's free memory in whole GiB; 0 when the tool is missing, fails or prints no number. Waits
// for the tool without holding a thread, within the tool's time limit.
async::Awaitable<std::uint64_t> first_card_free_gib(core::SystemInfoOptions system) {
    const auto output = co_await core::query_nvidia_smi("memory.free", std::move(system));
    const auto mib = core::first_card_free_mib(output);
    co_return mib ? whole_gib(*mib / mib_per_gib) : 0;
}

} // namespace

Json hardware_answer(const core::HardwareSpecs& specs) {
    Json answer = Json::object();
    answer["cpu"] = specs.cpu;
    answer["memory"] = specs.memory;
    answer["gpu"] = specs.gpu;
    answer["gpuMemory"] = specs.gpu_memory;
    return answer;
}

async::Awaitable<CommandResult> hardware_specs(std::shared_ptr<const AppContext> context,
                                               CommandArgs /*args*/) {
    // The shared run reads with these options and nothing of this call's, so it may outlive the call.
    auto describe = [system = context->machine.system] { return core::collect_hardware_info(system); };
    const auto flight = context->machine.hardware;
    auto specs = co_await flight->run(context->runtime->executor(), std::move(describe));
    co_return hardware_answer(specs);
}

async::Awaitable<CommandResult> wallet_request_faucet_gas(std::shared_ptr<const AppContext> /*context*/,
                                                          CommandArgs /*args*/) {
    Json data = Json::object();
    data["amountEth"] = "0";
    Json answer = Json::object();
    answer["data"] = std::move(data);
    answer["ok"] = true;
    co_return answer;
}

std::uint64_t whole_gib(double gib) noexcept {
    const double tenths = core::round_one_decimal(gib);
    if (!(tenths > 0)) {
        return 0; // negative, zero or not a number
    }
    // 2^64 is exact as a double; anything at or above it does not fit.
    if (tenths >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(tenths);
}

Json recommendation_for(std::uint64_t budget_gib) {
    const CatalogueEntry* chosen = &catalogue.back();
    for (const auto& entry : catalogue) {
        if (budget_gib >= entry.minimum_gib) {
            chosen = &entry;
            break;
        }
    }
    Json model = Json::object();
    model["name"] = std::string(chosen->name);
    model["reason"] = std::string(chosen->reason);
    model["recommended"] = true;
    model["size"] = std::string(chosen->size);
    return Json::array({std::move(model)});
}

async::Awaitable<CommandResult> onboarding_recommend_models(std::shared_ptr<const AppContext> context,
                                                            CommandArgs /*args*/) {
    const core::SystemInfoOptions& system = context->machine.system;
    // What is free now, not what is installed.
    platform::SystemReader reader(system.reader);
    reader.refresh_memory();
    const std::uint64_t memory = whole_gib(static_cast<double>(reader.available_memory()) / bytes_per_gib);
    // As for the hardware commands: one run of the tool for all the calls that come while it runs.
    auto read_card = [system] { return first_card_free_gib(system); };
    const auto flight = context->machine.card_free_memory;
    const std::uint64_t card = co_await flight->run(context->runtime->executor(), std::move(read_card));
    co_return recommendation_for(std::max(memory, card));
}

Json metrics_answer(const core::SystemMetrics& sample, double memory_total_gib, std::size_t processors) {
    Json answer = Json::object();
    answer["cpuCores"] = std::max<std::size_t>(processors, 1);
    answer["cpuPercent"] = core::round_one_decimal(sample.cpu_percent);
    answer["memoryPercent"] = core::round_one_decimal(sample.memory_percent);
    answer["memoryTotalGb"] = memory_total_gib;
    // From the rounded total and the unrounded percentage, in this order.
    answer["memoryUsedGb"] = core::round_one_decimal(memory_total_gib * sample.memory_percent / 100.0);
    return answer;
}

async::Awaitable<CommandResult> dashboard_get_system_metrics(std::shared_ptr<const AppContext> context,
                                                             CommandArgs /*args*/) {
    const MachineCommandOptions& options = context->machine;
    // The sample sleeps through its 200 ms window: on the blocking pool, never on a worker. The total needs
    // no card, so no "nvidia-smi" runs for it.
    auto take_sample = [system = options.system] {
        const core::SystemMetrics sample = core::sample_system_metrics(system);
        return std::pair{sample, core::hardware_memory_gib(system)};
    };
    std::pair<core::SystemMetrics, double> taken;
    std::string failure;
    try {
        auto sampled =
            co_await async::run_blocking(context->runtime->blocking_executor(), std::move(take_sample));
        taken = sampled;
    } catch (const std::exception& error) {
        failure = std::string("system sample failed: ") + error.what();
    }
    if (!failure.empty()) {
        co_return std::unexpected(std::move(failure));
    }
    const std::size_t processors =
        options.available_processors ? options.available_processors() : platform::available_processors();
    co_return metrics_answer(taken.first, taken.second, processors);
}

} // namespace halvaro::app

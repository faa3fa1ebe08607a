#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/core/hardware_specs.hpp>
#include <halvaro/platform/system_reader.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The machine as the rest of the agent sees it. Nothing is kept between calls: each call opens its own
// system reader, so every operation may run on any thread, also side by side.
namespace halvaro::core {

// One load sample.
struct SystemMetrics {
    double cpu_percent = 0;               // mean usage of the listed processors, 0 to 100, not rounded
    double memory_percent = 0;            // share of physical memory in use, not rounded
    std::array<double, 3> load_average{}; // one, five and fifteen minutes; zeros when the system has none

    friend bool operator==(const SystemMetrics&, const SystemMetrics&) = default;
};

struct SystemInfoOptions {
    platform::SystemReaderOptions reader{};
    // Where "nvidia-smi" is looked for; unset: PATH.
    std::optional<std::string> search_path;
    // A hung "nvidia-smi" (a wedged driver does that) would keep its caller waiting for good; past this
    // limit it is killed and counts as no card.
    std::chrono::milliseconds nvidia_smi_time_limit{10'000};
    // Waits out the sample's 200 ms window between its two processor readings; empty: sleeps the thread.
    std::function<void(std::chrono::nanoseconds)> sleep;
};

// Processor label, total memory and the first NVIDIA card. Reads /proc on the calling worker and awaits
// "nvidia-smi" (at most the time limit) without holding a thread, on an io_context's executor. Never fails:
// what cannot be read becomes "Unknown", "None" or 0. Cancellation kills the tool and throws
// `operation_aborted`.
[[nodiscard]] async::Awaitable<HardwareSpecs> collect_hardware_info(SystemInfoOptions options = {});

// What "nvidia-smi --query-gpu=<fields> --format=csv,noheader,nounits" prints, one line per card; empty when
// the tool is absent, fails or passes its time limit. Awaits the tool without holding a thread.
// Cancellation kills the tool and throws `operation_aborted`.
[[nodiscard]] async::Awaitable<std::string> query_nvidia_smi(std::string fields, SystemInfoOptions options);

// The free memory of the first card in the output of "nvidia-smi --query-gpu=memory.free
// --format=csv,noheader,nounits", in MiB; nothing when its first line is not a number.
[[nodiscard]] std::optional<double> first_card_free_mib(std::string_view output);

// The hardware description's `memory` alone: total physical memory in GiB to one decimal, read without
// running "nvidia-smi". Never fails: 0 when it cannot be read.
[[nodiscard]] double hardware_memory_gib(const SystemInfoOptions& options = {});

// Processor usage over a 200 ms window, memory use and the load average. Sleeps the calling thread for
// the window, so callers run it on the blocking pool. Never fails.
[[nodiscard]] SystemMetrics sample_system_metrics(const SystemInfoOptions& options = {});

// `value` to one decimal: times 10, rounded half away from zero, divided by 10.
[[nodiscard]] double round_one_decimal(double value) noexcept;

} // namespace halvaro::core

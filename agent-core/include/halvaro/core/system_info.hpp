#pragma once

#include <halvaro/core/hardware_specs.hpp>
#include <halvaro/platform/system_reader.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

// The machine as the rest of the agent sees it. Nothing is kept between calls: each call opens its own
// system reader, so both operations may run on any thread, also side by side.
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
    // A hung "nvidia-smi" (a wedged driver does that) would hold its caller's thread for good; past this
    // limit it is killed and counts as no card.
    std::chrono::milliseconds nvidia_smi_time_limit{10'000};
    // Waits out the sample's 200 ms window between its two processor readings; empty: sleeps the thread.
    std::function<void(std::chrono::nanoseconds)> sleep;
};

// Processor label, total memory and the first NVIDIA card. Blocks the calling thread while "nvidia-smi"
// runs (at most the time limit). Never fails: what cannot be read becomes "Unknown", "None" or 0.
[[nodiscard]] HardwareSpecs collect_hardware_info(const SystemInfoOptions& options = {});

// Processor usage over a 200 ms window, memory use and the load average. Sleeps the calling thread for
// the window, so callers run it on the blocking pool. Never fails.
[[nodiscard]] SystemMetrics sample_system_metrics(const SystemInfoOptions& options = {});

// `value` to one decimal: times 10, rounded half away from zero, divided by 10.
[[nodiscard]] double round_one_decimal(double value) noexcept;

} // namespace halvaro::core

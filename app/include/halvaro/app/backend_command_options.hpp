#pragma once

#include <halvaro/async/single_flight.hpp>
#include <halvaro/core/hardware_specs.hpp>
#include <halvaro/core/system_info.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace halvaro::app {

// How the account, node-task, hardware, recommendation and metrics commands reach the backend and the
// machine. The defaults are the program's own; tests shorten the limits and point the machine readings at
// fixture files and fake programs.
struct BackendCommandOptions {
    // Sign-in and account creation, from the start of connecting until the reply body has been read.
    std::chrono::steady_clock::duration account_timeout = std::chrono::seconds(15);
    // The node's task list and reward total, likewise.
    std::chrono::steady_clock::duration task_query_timeout = std::chrono::seconds(5);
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

} // namespace halvaro::app

#pragma once

#include <string>

namespace halvaro::core {

// The machine's hardware as registration, onboarding and the dashboard describe it.
struct HardwareSpecs {
    std::string cpu;       // "{brand} ({n} cores)", "Unknown ({n} cores)" or "Unknown"
    std::string gpu;       // the first NVIDIA card's name, or "None"
    double memory = 0;     // total physical memory, GiB to one decimal
    double gpu_memory = 0; // total memory of the first NVIDIA card, GiB to one decimal

    friend bool operator==(const HardwareSpecs&, const HardwareSpecs&) = default;
};

} // namespace halvaro::core

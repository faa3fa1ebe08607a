#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvaro::platform {

struct SystemReaderOptions {
    // Where the kernel's process and system files are read; tests point it at a fixture folder.
    std::filesystem::path proc_dir = "/proc";
};

struct ProcessorInfo {
    std::string brand; // as the system gives it, blanks included; empty when it names none
    float usage = 0;   // percent busy between the last two refreshes; 0 after the first
};

struct LoadAverage {
    double one = 0;
    double five = 0;
    double fifteen = 0;
};

// Reads processors, memory and load of the machine. Reading never fails: what cannot be read is absent
// (no processors, zero memory, no load average). One reader belongs to one thread at a time.
class SystemReader {
public:
    explicit SystemReader(SystemReaderOptions options = {});

    // Lists the logical processors and measures each one's usage since the previous refresh.
    void refresh_processors();
    void refresh_memory();

    [[nodiscard]] const std::vector<ProcessorInfo>& processors() const noexcept { return processors_; }
    [[nodiscard]] std::uint64_t total_memory() const noexcept { return total_memory_; }         // bytes
    [[nodiscard]] std::uint64_t available_memory() const noexcept { return available_memory_; } // bytes
    // Read afresh on each call.
    [[nodiscard]] std::optional<LoadAverage> load_average() const;

private:
    struct Times {
        std::string id; // the processor's number as the system writes it
        std::uint64_t busy = 0;
        std::uint64_t total = 0;
    };

    SystemReaderOptions options_;
    std::vector<ProcessorInfo> processors_;
    std::vector<Times> times_;
    std::uint64_t total_memory_ = 0;
    std::uint64_t available_memory_ = 0;
};

} // namespace halvaro::platform

#include <halvaro/testing/resident_memory.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvaro::testing {
namespace {

// One "Name:   1234 kB" line of /proc/self/status, in bytes.
std::size_t status_field(std::string_view name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            return std::stoull(line.substr(name.size() + 1)) * 1024;
        }
    }
    throw std::runtime_error("no " + std::string(name) + " in /proc/self/status");
}

} // namespace

std::size_t resident_bytes() {
    return status_field("VmRSS");
}

std::size_t peak_resident_bytes() {
    return status_field("VmHWM");
}

ResidentPeak::ResidentPeak() {
    // "5" resets the peak to the current resident size (proc(5), /proc/pid/clear_refs).
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    if (!clear) {
        throw std::runtime_error("cannot reset the peak through /proc/self/clear_refs");
    }
    start_ = resident_bytes();
}

std::size_t ResidentPeak::growth() const {
    const std::size_t peak = peak_resident_bytes();
    return peak > start_ ? peak - start_ : 0;
}

} // namespace halvaro::testing

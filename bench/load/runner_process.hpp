#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace halvaro::bench {

// The windowless runner as a child process, its standard output discarded. Stopped with SIGTERM (SIGKILL
// when it does not end within a few seconds) on destruction.
class RunnerProcess {
public:
    // Starts `program` with the caller's environment plus `environment` (which wins).
    RunnerProcess(const std::filesystem::path& program,
                  const std::vector<std::pair<std::string, std::string>>& environment);
    ~RunnerProcess();
    RunnerProcess(const RunnerProcess&) = delete;
    RunnerProcess& operator=(const RunnerProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // False once the process has ended.
    [[nodiscard]] bool running();

    // VmRSS from /proc/<pid>/status, in KiB; 0 when it cannot be read.
    [[nodiscard]] std::uint64_t resident_kib() const;
    // User plus system time of all its threads so far, from /proc/<pid>/stat.
    [[nodiscard]] std::chrono::microseconds cpu_time() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

} // namespace halvaro::bench

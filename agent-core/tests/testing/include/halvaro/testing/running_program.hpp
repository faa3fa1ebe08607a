#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvaro::testing {

// How a child ended: exactly one of the two is set.
struct ProgramEnd {
    std::optional<int> exit_code;
    std::optional<int> signal;
};

// A program of this build run as a child of the test: started by argument vector with exactly the given
// environment (nothing of the test process's own), standard input the null device, standard output read
// through a pipe line by line, standard error written to a file. Every wait has a bound. Destruction kills
// and reaps a child that still runs, so a failing test leaves no process behind.
// Thread: one thread at a time.
class RunningProgram {
public:
    // `environment` holds "NAME=value" entries; `arguments` follow the program's path in its argument
    // vector. Throws std::system_error when the child cannot be started; once this returns, the child runs
    // the program.
    RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& environment,
                   const std::filesystem::path& standard_error_file,
                   const std::vector<std::string>& arguments = {});
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // The next line of its standard output, without the line feed. Nullopt when `bound` passes first or
    // the output ends before a whole line.
    [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds bound);
    // Closes the test's end of its standard output, the only reader: the child's writes there fail from now
    // on (with EPIPE, after a SIGPIPE that ends it unless it ignores the signal). No line is read after.
    void close_output();

    void send_signal(int number) const;
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    // How it ended; nullopt when it still runs after `bound`.
    [[nodiscard]] std::optional<ProgramEnd> wait(std::chrono::milliseconds bound);

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int output_ = -1; // read end of its standard output
    std::string pending_;
    std::optional<ProgramEnd> ended_;
};

} // namespace halvaro::testing

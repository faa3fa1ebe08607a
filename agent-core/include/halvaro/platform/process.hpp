#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/support/error.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Child processes, started by argument vector and never through a shell. A child's standard input is the
// null device unless a feed writes it, and it inherits no descriptor of ours beyond its three standard
// streams. Its environment is this process's at the moment of the start, without `withheld_environment`.
// Every function here may be called from any thread, also from several at once.
namespace halvaro::platform {

// The variables no child gets: the program's own secrets, which its configuration takes from the
// environment (the node's API key and the OpenAI-style provider's key). The tools it runs need neither, and
// the engine's server it starts outlives the program.
inline constexpr std::array<std::string_view, 2> withheld_environment = {"API_KEY", "OPENAI_API_KEY"};

// Where a child's standard output or standard error goes.
enum class Output {
    capture, // through a pipe into the result; the two pipes are drained together, so neither can stall
    discard, // the null device
    inherit, // this process's own stream
};

struct Command {
    // A bare name, looked up in `search_path`, or an absolute path. A relative path is refused.
    std::string program;
    std::vector<std::string> args;
    // Folders separated by ':'. Only absolute entries are searched: an empty or relative entry would make
    // the program depend on the current folder. Unset: this process's PATH (the system's default path
    // when PATH itself is unset).
    std::optional<std::string> search_path;
    Output standard_output = Output::capture;
    Output standard_error = Output::capture;
    // Where the child starts; unset: this process's current folder.
    std::optional<std::filesystem::path> working_directory;
    // A child that must not outlive this program nor leave behind what it starts: it gets SIGKILL when the
    // thread that started it ends (the program's end, however it ends, included), and it leads a process
    // group of its own, which is killed whole once the child has ended or is killed, on every way out of
    // the run. For `run_process` and `async_run_process`; `start_detached_process` ignores it.
    //
    // What the child itself starts gets no such signal: when this program is killed outright, only the
    // child is sure to go, and what it started is left to it (so a contained child should be one that
    // starts nothing that matters, as `tar` reading its standard input).
    bool contained = false;
    // The child's limit of virtual memory (RLIMIT_AS), in bytes: past it, its allocations fail. Unset:
    // this process's own. Only with `contained` (the start is refused otherwise); never above this
    // process's own hard limit, and the child cannot raise it.
    std::optional<std::uint64_t> address_space_limit;
};

// How a child ended: exactly one of the two is set.
struct ExitStatus {
    std::optional<int> code;   // it exited with this code
    std::optional<int> signal; // this signal ended it
    [[nodiscard]] bool success() const noexcept { return code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// How much of each captured stream is kept: the tools we run answer in a few lines, and a child that
// floods its output (a broken driver tool, a hung program that logs) must not grow our memory without
// bound. What comes beyond it is read and dropped, so the child is never stalled on a full pipe.
inline constexpr std::size_t max_captured_bytes = std::size_t{1} << 20;

struct ProcessOutput {
    ExitStatus status;
    std::string standard_output; // its first bytes, at most `max_captured_bytes`; empty unless captured
    std::string standard_error;  // its first bytes, at most `max_captured_bytes`; empty unless captured
};

using TimeLimit = std::optional<std::chrono::milliseconds>;

// Runs `command` and blocks the calling thread until the child has ended and its captured streams are
// closed. When `time_limit` passes first, the child is killed (SIGKILL) and reaped, and the run fails.
// Errors: the program cannot be found or started, the time limit, or a failed read of its output.
[[nodiscard]] support::Result<ProcessOutput> run_process(const Command& command, TimeLimit time_limit = {});

// As `run_process`, but waits without holding a thread: the exit is awaited on a pidfd and the pipes
// through the coroutine's executor (an io_context's). Cancellation and the time limit kill and reap the
// child and fail the run; a child is never left behind, also when the coroutine is destroyed unfinished.
[[nodiscard]] async::Awaitable<support::Result<ProcessOutput>> async_run_process(Command command,
                                                                                 TimeLimit time_limit = {});

// Takes a child's stream as it arrives: each piece in order, of any size, on the thread that awaits the
// child. Returning false has the child killed.
using OutputReader = std::function<bool(std::string_view piece)>;

// Where the captured streams of an awaited child go instead of into its result; an empty reader leaves its
// stream as the command says.
struct OutputReaders {
    OutputReader standard_output;
    OutputReader standard_error;
};

// As `async_run_process`, but a captured stream that has a reader goes to that reader, without a bound,
// and its text in the result stays empty. When a reader returns false, the child is killed (SIGKILL) at
// once and nothing more of that stream is read; the run then ends as the child's does, once the other
// stream has ended too, with the signal as its exit status.
[[nodiscard]] async::Awaitable<support::Result<ProcessOutput>>
async_run_process(Command command, TimeLimit time_limit, OutputReaders readers);

// A child's standard input, written by this process (a stream socket, so that a child that has gone makes a
// write fail with an error, never a SIGPIPE that would end this program). Thread: the feed's, one at a
// time; it is closed (the child reads the end of its input) as soon as the feed returns.
class ChildInput {
public:
    // Blocks until the child has taken all of `bytes`. Errors: "writing the input of \"{program}\"" over
    // "the program stopped reading its input" (it ended or closed it) or the system's text.
    [[nodiscard]] support::Status write(std::string_view bytes);
    // Whether a write failed because the child no longer read.
    [[nodiscard]] bool stopped_reading() const noexcept;

    ChildInput(ChildInput&&) noexcept;
    ChildInput& operator=(ChildInput&&) = delete;
    ChildInput(const ChildInput&) = delete;
    ChildInput& operator=(const ChildInput&) = delete;
    ~ChildInput();

private:
    friend struct ChildInputAccess; // how the awaited run opens and closes one
    struct State;
    explicit ChildInput(std::unique_ptr<State> state) noexcept;

    std::unique_ptr<State> state_; // never null but when moved from
};

// Writes a child's standard input on the blocking pool; returns when it is done or a write failed.
using InputFeed = std::move_only_function<support::Status(ChildInput&)>;

// As `async_run_process` with `readers`, but the child's standard input is a stream that `feed` writes, on
// `pool`, while the child runs; the child reads its end once `feed` has returned (its input is closed then,
// not when the last reference goes). The run ends once both the child and the feed have ended: a child that
// ends first makes the feed's next write fail; a child past the time limit is killed as before. When the
// feed fails for a cause of its own (not a write refused because the child stopped reading), the run fails
// with the feed's error; otherwise it ends as the child did. Lifetime: `feed` runs on the pool and may
// outlive a cancelled run until its next write; it must own what it uses.
[[nodiscard]] async::Awaitable<support::Result<ProcessOutput>>
async_run_process(Command command, TimeLimit time_limit, OutputReaders readers, InputFeed feed,
                  async::BlockingExecutor pool);

// True when `path` names a regular file (symbolic links followed) that this process may run.
[[nodiscard]] bool is_executable_file(const std::filesystem::path& path);

// True when a process runs a program file from inside the folder `dir` (a file anywhere in its tree, also
// one removed since), as the system shows each process's program; processes this one may not inspect are
// not seen. False when `dir` does not exist. Reads /proc: blocking work.
[[nodiscard]] bool any_program_runs_from(const std::filesystem::path& dir);

// Ends (SIGKILL) every process of this user whose program file or working folder lies inside the folder
// `dir` (also one removed since), and waits until each has ended, for at most `bound`. Returns how many it
// ended. A working folder counts when it is `dir` itself too, also the `dir` that was there before it was
// removed and made again; this process is never ended. Errors: "ending the processes in {dir}" over
// "process {pid} ({path}) still runs after {bound} ms", or the system's text. Nothing to do when `dir` does
// not exist. Reads /proc: blocking work.
[[nodiscard]] support::Result<std::size_t> end_processes_within(const std::filesystem::path& dir,
                                                                std::chrono::milliseconds bound);

// Starts `command` and returns once it runs, without waiting for it. Its three standard streams are the
// null device whatever `command` says about them, and it leads a session of its own (no controlling
// terminal, out of this program's process group). It outlives its caller (and this program)
// unless it ends first; when it ends here it is reaped in the background, so it leaves no zombie.
[[nodiscard]] support::Status start_detached_process(const Command& command);

} // namespace halvaro::platform

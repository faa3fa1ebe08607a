#include <halvaro/async/run_blocking.hpp>
#include <halvaro/async/with_deadline.hpp>
#include <halvaro/platform/process.hpp>
#include <halvaro/platform/system_failure.hpp>
#include <halvaro/platform/unique_fd.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace halvaro::platform {

struct ChildInput::State {
    UniqueFd socket; // our end; empty once closed
    std::string program;
    bool stopped_reading = false;
};

// The awaited run's way to a child's input: it opens one over its end of the socket pair and closes it once
// the feed has returned.
struct ChildInputAccess {
    static ChildInput open(UniqueFd socket, std::string program) {
        auto state = std::make_unique<ChildInput::State>();
        state->socket = std::move(socket);
        state->program = std::move(program);
        return ChildInput(std::move(state));
    }

    // The child reads the end of its input from now on: the socket is shut for writing, which the child
    // sees whatever else still holds a descriptor of it (the run keeps one, to end the feed's writes).
    static void close(ChildInput& input) noexcept {
        if (input.state_ && input.state_->socket) {
            (void)::shutdown(input.state_->socket.get(), SHUT_WR);
            input.state_->socket.reset();
        }
    }
};

namespace {

namespace asio = boost::asio;
using support::Error;
using support::Result;

// Workaround (glibc 2.36 of Debian 12): waitid takes a pidfd since Linux 5.4 (P_PIDFD, 3, in the kernel's
// include/uapi/linux/wait.h), but the `idtype_t` of <sys/wait.h> does not name it, and <linux/wait.h>
// cannot stand beside <sys/wait.h> (its P_ALL and P_PID are macros that break glibc's enumeration).
// Remove once <sys/wait.h> declares P_PIDFD.
constexpr auto p_pidfd = static_cast<idtype_t>(3);

std::string in_quotes(const std::string& text) {
    return '"' + text + '"';
}

std::string starting(const Command& command) {
    return "starting " + in_quotes(command.program);
}
std::string running(const Command& command) {
    return "running " + in_quotes(command.program);
}

Error time_limit_error(const Command& command, std::chrono::milliseconds limit) {
    return Error("killed after the time limit of " + std::to_string(limit.count()) + " ms")
        .with_context(running(command));
}

// A started child that is ours to reap. Until it is reaped, destruction kills and reaps it, so no early
// return, exception or destroyed coroutine frame leaves a child running or a zombie behind.
//
// A child that leads a process group of its own (a contained one) takes its group with it on every way
// out: the group is killed before the leader is reaped, as a zombie leader still holds the pid that is the
// group's id, so the signal cannot reach a group that a stranger leads under a pid used again.
class Child {
public:
    Child(pid_t pid, UniqueFd pidfd, bool leads_group) noexcept
        : pid_(pid)
        , pidfd_(std::move(pidfd))
        , leads_group_(leads_group) {}
    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill_and_reap(); }

    [[nodiscard]] int pidfd() const noexcept { return pidfd_.get(); }
    // The group it leads, 0 when it leads none. Valid only until it is reaped.
    [[nodiscard]] pid_t group() const noexcept { return leads_group_ ? pid_ : 0; }

    // Blocks until the child has ended, then collects it (its group killed first).
    [[nodiscard]] Result<ExitStatus> reap() {
        siginfo_t info{};
        if (leads_group_) {
            // Ended but still unreaped: what it started goes while its pid cannot name another process.
            if (const int code = wait_for_end(WNOWAIT, info); code != 0) {
                pidfd_.reset();
                return system_failure("collecting the exit status", code);
            }
            kill_group();
        }
        if (const int code = wait_for_end(0, info); code != 0) {
            pidfd_.reset();
            return system_failure("collecting the exit status", code);
        }
        pidfd_.reset();
        if (info.si_code == CLD_EXITED) {
            return ExitStatus{.code = info.si_status, .signal = std::nullopt};
        }
        return ExitStatus{.code = std::nullopt, .signal = info.si_status};
    }

    // Does nothing once the child has been reaped: the pidfd, unlike a pid, cannot name a stranger.
    void kill_and_reap() noexcept {
        if (!pidfd_) {
            return;
        }
        (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0U);
        kill_group();
        (void)reap();
    }

private:
    // Only while the leader is unreaped (the pidfd is open).
    void kill_group() const noexcept {
        if (leads_group_ && pidfd_) {
            (void)::kill(-pid_, SIGKILL);
        }
    }

    // Waits for the child's end (waitid with WEXITED and `flags`); 0 or an errno.
    int wait_for_end(int flags, siginfo_t& info) const {
        for (;;) {
            if (::waitid(p_pidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | flags) == 0) {
                return 0;
            }
            if (errno == EAGAIN) {
                // The descriptor was made non-blocking by the event loop that watched it.
                pollfd ready{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
                (void)::poll(&ready, 1, -1);
            } else if (errno != EINTR) {
                return errno;
            }
        }
    }

    pid_t pid_;
    UniqueFd pidfd_;
    bool leads_group_;
};

struct Spawned {
    Child child;
    UniqueFd output; // read ends of the pipes; empty unless captured
    UniqueFd error;
};

std::string default_search_path() {
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size == 0) {
        return "/usr/bin:/bin";
    }
    std::string path(size, '\0');
    (void)::confstr(_CS_PATH, path.data(), size);
    path.resize(size - 1);
    return path;
}

Result<std::string> resolve_program(const Command& command) {
    const std::string& name = command.program;
    if (name.empty()) {
        return support::fail("no program named");
    }
    if (name.find('/') != std::string::npos) {
        if (name.front() != '/') {
            return support::fail("the program path is not absolute");
        }
        return name;
    }
    std::string search;
    if (command.search_path) {
        search = *command.search_path;
    } else if (const char* path = std::getenv("PATH")) {
        search = path;
    } else {
        search = default_search_path();
    }
    std::size_t begin = 0;
    while (begin <= search.size()) {
        std::size_t end = search.find(':', begin);
        if (end == std::string::npos) {
            end = search.size();
        }
        std::string folder = search.substr(begin, end - begin);
        begin = end + 1;
        if (folder.empty() || folder.front() != '/') {
            continue;
        }
        if (folder.back() != '/') {
            folder += '/';
        }
        std::string candidate = folder + name;
        if (is_executable_file(candidate)) {
            return candidate;
        }
    }
    return support::fail("no such program in the search path");
}

// The child's descriptors are arranged by dup2 onto 0, 1 and 2 in turn; a source already sitting on one
// of those numbers (this process runs with a standard stream closed) would be overwritten on the way.
UniqueFd above_standard_streams(UniqueFd fd) {
    if (!fd || fd.get() > STDERR_FILENO) {
        return fd;
    }
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// This process's environment without the withheld variables. Built afresh for each start, so that what was
// set since the last one reaches the child; the entries point into `environ` and are read by the spawn
// right away, as it would read `environ` itself.
std::vector<char*> child_environment() {
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (std::find(withheld_environment.begin(), withheld_environment.end(), name) ==
            withheld_environment.end()) {
            entries.push_back(*entry);
        }
    }
    entries.push_back(nullptr);
    return entries;
}

class SpawnFileActions {
public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&value_); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&value_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() noexcept { return &value_; }

private:
    posix_spawn_file_actions_t value_{};
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&value_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&value_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() noexcept { return &value_; }

private:
    posix_spawnattr_t value_{};
};

// The descriptors a child's standard streams come from, made before it starts; both ways of starting one
// put them in place the same way.
struct ChildStreams {
    UniqueFd null_device;
    UniqueFd input;                     // the child's end of a fed input; empty: the null device
    std::array<UniqueFd, 2> read_ends;  // ours, of the captured output and error; empty unless captured
    std::array<UniqueFd, 2> write_ends; // the child's ends of those pipes
    // What goes onto descriptors 0, 1 and 2: one above 2, or -1 to keep this process's own stream.
    std::array<int, 3> sources = {-1, -1, -1};
};

Result<ChildStreams> prepare_streams(const Command& command, Output output, Output error, UniqueFd input) {
    ChildStreams streams;
    streams.null_device = above_standard_streams(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (!streams.null_device) {
        return system_failure(starting(command), errno);
    }
    if (input) {
        streams.input = above_standard_streams(std::move(input));
        if (!streams.input) {
            return system_failure(starting(command), errno);
        }
    }
    const std::array<Output, 2> routes = {output, error};
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (routes[i] != Output::capture) {
            continue;
        }
        std::array<int, 2> fds{};
        if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
            return system_failure(starting(command), errno);
        }
        streams.read_ends[i] = above_standard_streams(UniqueFd(fds[0]));
        streams.write_ends[i] = above_standard_streams(UniqueFd(fds[1]));
        if (!streams.read_ends[i] || !streams.write_ends[i]) {
            return system_failure(starting(command), errno);
        }
    }
    streams.sources[STDIN_FILENO] = streams.input ? streams.input.get() : streams.null_device.get();
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (routes[i] == Output::capture) {
            streams.sources[i + 1] = streams.write_ends[i].get();
        } else if (routes[i] == Output::discard) {
            streams.sources[i + 1] = streams.null_device.get();
        }
    }
    return streams;
}

// The child's argument vector, pointing into `command`. posix_spawn and execve take `char* const[]` for
// historical reasons; neither writes through them.
std::vector<char*> argument_vector(const Command& command) {
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// What a start needs, made before the child exists; the vectors point into the command and `environ`.
struct StartPlan {
    const Command& command;
    const std::string& path;
    const ChildStreams& streams;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// posix_spawn (a vfork-style clone in glibc) runs no fork handlers and copies no other thread's state,
// so it is safe from any thread. Every descriptor of ours is close-on-exec from its creation, and the
// child closes everything above 2 besides, which also covers descriptors that libraries opened without
// the flag.
//
// `own_session`: the child leads a new session (setsid), so that neither this program's terminal nor a
// signal sent to its process group reaches it.
Result<pid_t> start_spawned(const StartPlan& plan, bool own_session) {
    const Command& command = plan.command;
    SpawnFileActions actions;
    int rc = 0;
    if (command.working_directory) {
        rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_directory->c_str());
    }
    for (int target = STDIN_FILENO; target <= STDERR_FILENO && rc == 0; ++target) {
        const int source = plan.streams.sources[static_cast<std::size_t>(target)];
        if (source >= 0) {
            rc = ::posix_spawn_file_actions_adddup2(actions.get(), source, target);
        }
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    }

    // The child starts with no signal blocked and every signal at its default action, whatever this
    // process ignores (SIGPIPE, say) or whatever the calling thread blocks.
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigmask(attributes.get(), &none);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    }
    if (rc == 0) {
        const int session = own_session ? POSIX_SPAWN_SETSID : 0;
        rc = ::posix_spawnattr_setflags(
            attributes.get(), static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | session));
    }
    if (rc != 0) {
        return system_failure(starting(command), rc);
    }
    pid_t pid = 0;
    rc = ::posix_spawn(&pid, plan.path.c_str(), actions.get(), attributes.get(), plan.argv.data(),
                       plan.envp.data());
    if (rc != 0) {
        return system_failure(starting(command), rc);
    }
    return pid;
}

// How far a contained child came before it failed to become its program, as it reports it.
enum class StartStep : std::uint8_t { group, death_signal, address_space, folder, streams, program };

struct StartReport {
    StartStep step = StartStep::program;
    int code = 0; // the errno
};

// The kernel's resource limit (struct rlimit64 of prlimit64).
struct KernelLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

// The kernel's `struct sigaction` of rt_sigaction for SIG_DFL. SIG_DFL is 0, so the action with no handler,
// no flags and no mask is all zeros on every layout the kernel uses for it; this one is at least as large
// as any of them.
struct KernelDefaultAction {
    std::uintptr_t handler = 0;
    unsigned long flags = 0;
    std::uintptr_t restorer = 0;
    std::uint64_t mask = 0;
};

// The size of the kernel's signal set (64 signals) that rt_sigaction and rt_sigprocmask want.
constexpr std::size_t kernel_sigset_bytes = 8;
constexpr int kernel_signal_count = 64;

// What a contained child needs between fork and exec, all of it made by the parent before the fork.
struct ContainedStart {
    pid_t parent = 0;
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* folder = nullptr; // nullptr: where the parent is
    std::array<int, 3> sources = {-1, -1, -1};
    int report = -1;              // the write end of the report pipe, close-on-exec
    unsigned int descriptors = 0; // this process's descriptor limit, for kernels without close_range
    bool limit_address_space = false;
    KernelLimit address_space;
};

[[noreturn]] void report_start_failure(const ContainedStart& start, StartStep step) noexcept {
    const StartReport report{.step = step, .code = errno};
    (void)::syscall(SYS_write, start.report, &report, sizeof report);
    (void)::syscall(SYS_exit_group, 127);
    std::unreachable();
}

// Closes every descriptor above the standard streams but the report pipe's, which the exec closes.
bool close_inherited_descriptors(const ContainedStart& start) noexcept {
    const auto report = static_cast<unsigned int>(start.report);
    constexpr unsigned int first = STDERR_FILENO + 1;
    if ((report == first || ::syscall(SYS_close_range, first, report - 1, 0U) == 0) &&
        ::syscall(SYS_close_range, report + 1, ~0U, 0U) == 0) {
        return true;
    }
    if (errno != ENOSYS) {
        return false;
    }
    // Linux before 5.9.
    for (unsigned int fd = first; fd < start.descriptors; ++fd) {
        if (fd != report) {
            (void)::syscall(SYS_close, fd);
        }
    }
    return true;
}

// The contained child between fork and exec. It is the copy of one thread of a process that may have many,
// whose locks other threads may have held at the fork, so it makes only async-signal-safe calls: nothing
// but system calls, made through syscall() (which the sanitizers' run times leave alone, whereas their
// wrappers of write, close, sigaction or _exit keep books or run exit work), on what the parent prepared.
// Every signal is blocked until the actions are reset, so no handler of this program runs here.
[[noreturn]] void become_contained_program(const ContainedStart& start) noexcept {
    if (::syscall(SYS_setpgid, 0, 0) != 0) {
        report_start_failure(start, StartStep::group);
    }
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL) != 0) {
        report_start_failure(start, StartStep::death_signal);
    }
    // The parent went before the request took hold, so the signal will never come: go now (nobody reads a
    // report).
    if (::syscall(SYS_getppid) != start.parent) {
        (void)::syscall(SYS_exit_group, 127);
        std::unreachable();
    }
    if (start.limit_address_space &&
        ::syscall(SYS_prlimit64, 0, RLIMIT_AS, &start.address_space, nullptr) != 0) {
        report_start_failure(start, StartStep::address_space);
    }
    if (start.folder != nullptr && ::syscall(SYS_chdir, start.folder) != 0) {
        report_start_failure(start, StartStep::folder);
    }
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        const int source = start.sources[static_cast<std::size_t>(target)];
        // dup3 leaves the copy without close-on-exec; every source is above 2, never the target itself.
        if (source >= 0 && ::syscall(SYS_dup3, source, target, 0) < 0) {
            report_start_failure(start, StartStep::streams);
        }
    }
    if (!close_inherited_descriptors(start)) {
        report_start_failure(start, StartStep::streams);
    }
    const KernelDefaultAction default_action;
    for (int signal = 1; signal <= kernel_signal_count; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            (void)::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, kernel_sigset_bytes);
        }
    }
    const std::uint64_t no_signals = 0;
    (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, kernel_sigset_bytes);
    (void)::syscall(SYS_execve, start.path, start.argv, start.envp);
    report_start_failure(start, StartStep::program);
}

std::string start_step_context(const Command& command, StartStep step) {
    switch (step) {
    case StartStep::group:
        return "making its process group";
    case StartStep::death_signal:
        return "asking for the signal at its parent's end";
    case StartStep::address_space:
        return "limiting its address space";
    case StartStep::folder:
        return "entering the folder " + command.working_directory->string();
    case StartStep::streams:
        return "arranging its descriptors";
    case StartStep::program:
        break;
    }
    return {};
}

void collect_unstarted(pid_t pid) noexcept {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
}

// A contained child: posix_spawn can neither ask for the parent's death signal nor set a resource limit,
// so it is forked from the calling thread, which the death signal follows. That thread waits here until the
// child has run its program or failed to (a close-on-exec pipe brings its errno), so it is there throughout
// the child's preparation.
Result<pid_t> start_contained(const StartPlan& plan) {
    const Command& command = plan.command;
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return system_failure(starting(command), errno);
    }
    // Above 2, so that arranging the standard streams cannot overwrite the report's way out.
    UniqueFd report_in = above_standard_streams(UniqueFd(fds[0]));
    UniqueFd report_out = above_standard_streams(UniqueFd(fds[1]));
    if (!report_in || !report_out) {
        return system_failure(starting(command), errno);
    }
    ContainedStart start{.parent = ::getpid(),
                         .path = plan.path.c_str(),
                         .argv = plan.argv.data(),
                         .envp = plan.envp.data(),
                         .folder = command.working_directory ? command.working_directory->c_str() : nullptr,
                         .sources = plan.streams.sources,
                         .report = report_out.get()};
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        start.descriptors = static_cast<unsigned int>(std::min<rlim_t>(files.rlim_cur, INT_MAX));
    }
    if (command.address_space_limit) {
        rlimit own{};
        if (::getrlimit(RLIMIT_AS, &own) != 0) {
            return system_failure(starting(command), errno);
        }
        // Lowered for good (the hard limit too): the child cannot raise it again.
        const std::uint64_t limit = std::min<std::uint64_t>(*command.address_space_limit, own.rlim_max);
        start.limit_address_space = true;
        start.address_space = KernelLimit{.soft = limit, .hard = limit};
    }

    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    if (const int rc = ::pthread_sigmask(SIG_SETMASK, &all, &previous); rc != 0) {
        return system_failure(starting(command), rc);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        become_contained_program(start);
    }
    const int fork_error = errno;
    (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    report_out.reset();
    if (pid < 0) {
        return system_failure(starting(command), fork_error);
    }

    StartReport report;
    ssize_t n = 0;
    do {
        n = ::read(report_in.get(), &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        return pid; // the pipe closed with the exec
    }
    const int read_error = errno;
    if (n < 0) {
        // Whether it runs its program is unknown: it must not run unwatched.
        (void)::kill(pid, SIGKILL);
    }
    collect_unstarted(pid);
    if (n != static_cast<ssize_t>(sizeof report)) {
        return system_failure(starting(command), n < 0 ? read_error : EIO);
    }
    auto failure = system_failure(start_step_context(command, report.step), report.code);
    return std::unexpected(std::move(failure.error()).with_context(starting(command)));
}

// How a child is started: awaited (by `run_process` or `async_run_process`, which honour `contained`), or
// detached (`start_detached_process`).
enum class StartMode : std::uint8_t { awaited, detached };

// `input`: the child's end of its fed standard input; empty: the null device.
Result<Spawned> spawn(const Command& command, Output output, Output error, StartMode mode,
                      UniqueFd input = {}) {
    auto path = resolve_program(command);
    if (!path) {
        return std::unexpected(std::move(path.error()).with_context(starting(command)));
    }
    for (const auto& arg : command.args) {
        if (arg.find('\0') != std::string::npos) {
            return std::unexpected(Error("an argument holds a NUL byte").with_context(starting(command)));
        }
    }
    if (command.working_directory && command.working_directory->native().find('\0') != std::string::npos) {
        return std::unexpected(Error("the working folder holds a NUL byte").with_context(starting(command)));
    }
    const bool contained = mode == StartMode::awaited && command.contained;
    if (mode == StartMode::awaited && command.address_space_limit && !contained) {
        return std::unexpected(
            Error("a limit of the address space needs a contained child").with_context(starting(command)));
    }
    auto streams = prepare_streams(command, output, error, std::move(input));
    if (!streams) {
        return std::unexpected(std::move(streams.error()));
    }
    const StartPlan plan{.command = command,
                         .path = *path,
                         .streams = *streams,
                         .argv = argument_vector(command),
                         .envp = child_environment()};
    auto started = contained ? start_contained(plan) : start_spawned(plan, mode == StartMode::detached);
    if (!started) {
        return std::unexpected(std::move(started.error()));
    }
    const pid_t pid = *started;
    // Nothing else in this program reaps children, so the pid stays ours until we collect it.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    if (!pidfd) {
        const int code = errno;
        ::kill(pid, SIGKILL);
        if (contained) {
            ::kill(-pid, SIGKILL); // still unreaped: the group is its own
        }
        collect_unstarted(pid);
        return system_failure(starting(command), code);
    }
    return Spawned{.child = Child(pid, std::move(pidfd), contained),
                   .output = std::move(streams->read_ends[0]),
                   .error = std::move(streams->read_ends[1])};
}

// Appends `bytes` to `text` as far as the cap allows; the rest is dropped.
void keep_captured(std::string& text, std::string_view bytes) {
    text.append(bytes.substr(0, max_captured_bytes - std::min(text.size(), max_captured_bytes)));
}

// Appends what one read gives, up to the cap; false at the end of the stream. Closing our end after a
// failed read lets a child that still writes go on (it gets EPIPE) rather than stall.
bool read_some(UniqueFd& fd, std::string& text, int& failure) {
    std::array<char, 65536> chunk{};
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n > 0) {
        keep_captured(text, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) {
        return true;
    }
    if (n < 0) {
        failure = errno;
    }
    fd.reset();
    return false;
}

// What a descriptor polled by the blocking wait stands for.
enum class Watched : std::uint8_t { output, error, exit };

// The descriptors one pass of the blocking wait polls, each with what it stands for.
struct WatchedDescriptors {
    std::array<pollfd, 3> fds{};
    std::array<Watched, 3> what{};
    nfds_t count = 0;

    void add(int fd, Watched kind) {
        fds[count] = pollfd{.fd = fd, .events = POLLIN, .revents = 0};
        what[count++] = kind;
    }
};

// The captured streams still open, and the child until it has been reaped.
WatchedDescriptors watched_descriptors(const Spawned& spawned, bool reaped) {
    WatchedDescriptors watched;
    if (spawned.output) {
        watched.add(spawned.output.get(), Watched::output);
    }
    if (spawned.error) {
        watched.add(spawned.error.get(), Watched::error);
    }
    if (!reaped) {
        watched.add(spawned.child.pidfd(), Watched::exit);
    }
    return watched;
}

// The wait that poll may take until `deadline`, in milliseconds rounded up: -1 (no bound) without one,
// nothing once it has passed.
std::optional<int> poll_timeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
        return std::nullopt;
    }
    return static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

Result<ProcessOutput> wait_blocking(const Command& command, Spawned spawned, TimeLimit time_limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = time_limit ? std::optional(Clock::now() + *time_limit) : std::nullopt;
    ProcessOutput result;
    std::optional<ExitStatus> status;
    int read_failure = 0;
    while (spawned.output || spawned.error || !status) {
        WatchedDescriptors watched = watched_descriptors(spawned, status.has_value());
        // Checked on every pass, not only when the wait times out: a child whose output is ready at every
        // look would otherwise never meet its limit.
        const auto timeout = poll_timeout(deadline);
        if (!timeout) {
            spawned.child.kill_and_reap();
            return std::unexpected(time_limit_error(command, *time_limit));
        }
        const int ready = ::poll(watched.fds.data(), watched.count, *timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return system_failure(running(command), errno);
        }
        if (ready == 0) {
            continue; // the limit has passed; the next pass says so
        }
        for (nfds_t i = 0; i < watched.count; ++i) {
            if (watched.fds[i].revents == 0) {
                continue;
            }
            switch (watched.what[i]) {
            case Watched::output:
                (void)read_some(spawned.output, result.standard_output, read_failure);
                break;
            case Watched::error:
                (void)read_some(spawned.error, result.standard_error, read_failure);
                break;
            case Watched::exit: {
                auto reaped = spawned.child.reap();
                if (!reaped) {
                    return std::unexpected(std::move(reaped.error()).with_context(running(command)));
                }
                status = *reaped;
                break;
            }
            }
        }
    }
    if (read_failure != 0) {
        return system_failure("reading the output of " + in_quotes(command.program), read_failure);
    }
    result.status = *status;
    return result;
}

// One captured stream of an awaited child.
struct AsyncPipe {
    explicit AsyncPipe(const asio::any_io_executor& executor)
        : descriptor(executor) {}
    asio::posix::stream_descriptor descriptor;
    std::string text;
    // Takes the stream in place of `text` when set; `child` is what its refusal kills.
    OutputReader reader;
    int child = -1;
    bool ended = false; // the end of the stream was read, or its reader wanted no more
    boost::system::error_code failure;
};

// The awaited child's end, and what follows it at once: the group it leads goes (while the unreaped
// leader still holds the group's id), and its fed input refuses the feed's further writes, also when
// something the child started still holds the other end.
struct AsyncExit {
    explicit AsyncExit(const asio::any_io_executor& executor)
        : descriptor(executor) {}
    AsyncExit(const AsyncExit&) = delete;
    AsyncExit& operator=(const AsyncExit&) = delete;
    ~AsyncExit() { shut_input(); }

    void child_gone() noexcept {
        if (group > 0) {
            (void)::kill(-group, SIGKILL);
        }
        shut_input();
    }
    // A write blocked in the feed returns at once with EPIPE.
    void shut_input() noexcept {
        if (input) {
            (void)::shutdown(input.get(), SHUT_RDWR);
        }
    }

    asio::posix::stream_descriptor descriptor; // a duplicate of the pidfd; readable once the child ended
    bool ended = false;
    pid_t group = 0; // the child's own group, 0 when it leads none
    UniqueFd input;  // a duplicate of our end of a fed input's socket; empty without one
};

// How a feed ended.
struct FeedEnd {
    support::Status status;
    bool stopped_reading = false; // a write failed because the child no longer read
};

// The fed input of an awaited run: the pool's work, which runs the feed and then closes the child's input.
struct AsyncFeed {
    std::move_only_function<FeedEnd()> job; // empty without a fed input, and once handed to the pool
    std::optional<async::BlockingExecutor> pool;
    std::optional<FeedEnd> end; // once the feed has returned; at once without a fed input
};

// What a caller of the fed `async_run_process` asks for, before the socket exists.
struct InputFeedRequest {
    InputFeed feed;
    async::BlockingExecutor pool;
};

std::move_only_function<FeedEnd()> feed_job(InputFeed feed, ChildInput input, std::string program) {
    return [feed = std::move(feed), input = std::move(input), program = std::move(program)]() mutable {
        FeedEnd end;
        try {
            end.status = feed(input);
        } catch (const std::exception& e) {
            end.status =
                std::unexpected(Error(e.what()).with_context("feeding the input of " + in_quotes(program)));
        } catch (...) {
            end.status = std::unexpected(Error("an exception of unknown type")
                                             .with_context("feeding the input of " + in_quotes(program)));
        }
        end.stopped_reading = input.stopped_reading();
        ChildInputAccess::close(input);
        return end;
    };
}

// The four waits below never throw, cancellation included (an abort simply leaves `ended` false), so
// the operators that join them report every outcome as a value.
async::Awaitable<void> drain(std::shared_ptr<AsyncPipe> pipe) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (pipe->ended) {
        co_return;
    }
    // Read to the end however much comes, keeping only what the cap allows.
    std::vector<char> chunk(65536);
    boost::system::error_code ec;
    for (;;) {
        const std::size_t n = co_await pipe->descriptor.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        const std::string_view piece(chunk.data(), n);
        if (!pipe->reader) {
            keep_captured(pipe->text, piece);
        } else if (n > 0 && !pipe->reader(piece)) {
            // The child goes at once; what it still writes is not read, and its end shows as its exit.
            (void)::syscall(SYS_pidfd_send_signal, pipe->child, SIGKILL, nullptr, 0U);
            pipe->ended = true;
            boost::system::error_code ignored;
            pipe->descriptor.close(ignored);
            co_return;
        }
        if (ec) {
            break;
        }
        // A read that finds data completes at once, so a child that never pauses would never let the
        // cancellation (the time limit) reach a pending read.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            co_return;
        }
    }
    if (ec == asio::error::eof) {
        pipe->ended = true;
    } else if (ec != asio::error::operation_aborted) {
        pipe->failure = ec;
        pipe->ended = true;
        boost::system::error_code ignored;
        pipe->descriptor.close(ignored);
    }
}

async::Awaitable<void> await_exit(std::shared_ptr<AsyncExit> exit) {
    co_await asio::this_coro::throw_if_cancelled(false);
    boost::system::error_code ec;
    co_await exit->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
    exit->ended = !ec;
    if (exit->ended) {
        // Here, not once every stream has ended: what the child started may hold them open.
        exit->child_gone();
    }
}

async::Awaitable<void> await_feed(std::shared_ptr<AsyncFeed> feed) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!feed->job) {
        co_return;
    }
    auto job = std::exchange(feed->job, nullptr);
    try {
        auto end = co_await async::run_blocking(*feed->pool, std::move(job));
        feed->end = std::move(end);
    } catch (const std::exception&) {
        // Cancelled: the feed goes on on the pool until its next write, which fails as the run ends the
        // child and shuts the input.
    }
}

// The four waits together. They report cancellation by leaving `ended` false; here it becomes the
// operation_aborted that `with_deadline` expects of a cancelled operation.
async::Awaitable<void> await_all(std::shared_ptr<AsyncPipe> output, std::shared_ptr<AsyncPipe> error,
                                 std::shared_ptr<AsyncExit> exit, std::shared_ptr<AsyncFeed> feed) {
    using namespace asio::experimental::awaitable_operators;
    auto all_ended = drain(output) && drain(error) && await_exit(exit) && await_feed(feed);
    co_await std::move(all_ended);
    if (!output->ended || !error->ended || !exit->ended || !feed->end) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

support::Status adopt(asio::posix::stream_descriptor& descriptor, UniqueFd fd, const Command& command) {
    boost::system::error_code ec;
    descriptor.assign(fd.get(), ec);
    if (ec) {
        return std::unexpected(Error(ec.message()).with_context(running(command)));
    }
    (void)fd.release();
    return {};
}

// Both `async_run_process` overloads: the child, its captured streams and its fed input when asked for.
async::Awaitable<Result<ProcessOutput>> run_awaited(Command command, TimeLimit time_limit,
                                                    OutputReaders readers,
                                                    std::optional<InputFeedRequest> fed) {
    const auto executor = co_await asio::this_coro::executor;
    auto exit = std::make_shared<AsyncExit>(executor);
    auto feed = std::make_shared<AsyncFeed>();
    UniqueFd child_input;
    if (fed) {
        std::array<int, 2> ends{};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
            co_return system_failure(starting(command), errno);
        }
        UniqueFd ours(ends[0]);
        child_input = UniqueFd(ends[1]);
        exit->input = UniqueFd(::fcntl(ours.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!exit->input) {
            co_return system_failure(starting(command), errno);
        }
        feed->job = feed_job(std::move(fed->feed), ChildInputAccess::open(std::move(ours), command.program),
                             command.program);
        feed->pool = fed->pool;
    } else {
        feed->end.emplace();
    }

    auto spawned = spawn(command, command.standard_output, command.standard_error, StartMode::awaited,
                         std::move(child_input));
    if (!spawned) {
        co_return std::unexpected(std::move(spawned.error()));
    }
    // Outlives the waits below; on every way out that has not reaped the child, it kills and reaps it.
    Child child = std::move(spawned->child);
    exit->group = child.group();

    auto output = std::make_shared<AsyncPipe>(executor);
    auto error = std::make_shared<AsyncPipe>(executor);
    output->reader = std::move(readers.standard_output);
    error->reader = std::move(readers.standard_error);
    output->child = error->child = child.pidfd();
    UniqueFd exit_fd(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!exit_fd) {
        co_return system_failure(running(command), errno);
    }
    if (auto adopted = adopt(exit->descriptor, std::move(exit_fd), command); !adopted) {
        co_return std::unexpected(std::move(adopted.error()));
    }
    for (auto [pipe, fd] :
         {std::pair{output.get(), &spawned->output}, std::pair{error.get(), &spawned->error}}) {
        if (!*fd) {
            pipe->ended = true;
        } else if (auto adopted = adopt(pipe->descriptor, std::move(*fd), command); !adopted) {
            co_return std::unexpected(std::move(adopted.error()));
        }
    }

    bool timed_out = false;
    try {
        if (time_limit) {
            auto ended = co_await async::with_deadline(await_all(output, error, exit, feed), *time_limit);
            timed_out = !ended;
        } else {
            co_await await_all(output, error, exit, feed);
        }
    } catch (const std::exception&) {
        // Cancelled by the caller, also before the waits began; handled below like any other.
    }

    if (timed_out || !output->ended || !error->ended || !exit->ended || !feed->end) {
        child.kill_and_reap();
        // A feed still on the pool stops at its next write.
        exit->shut_input();
        if (timed_out) {
            co_return std::unexpected(time_limit_error(command, *time_limit));
        }
        co_return std::unexpected(Error("cancelled").with_context(running(command)));
    }
    auto status = child.reap();
    if (!status) {
        co_return std::unexpected(std::move(status.error()).with_context(running(command)));
    }
    if (!feed->end->status && !feed->end->stopped_reading) {
        co_return std::unexpected(std::move(feed->end->status.error()));
    }
    for (const auto* pipe : {output.get(), error.get()}) {
        if (pipe->failure) {
            co_return std::unexpected(
                Error(pipe->failure.message())
                    .with_context("reading the output of " + in_quotes(command.program)));
        }
    }
    co_return ProcessOutput{.status = *status,
                            .standard_output = std::move(output->text),
                            .standard_error = std::move(error->text)};
}

// The kernel names a process's program and working folder by their resolved paths, with " (deleted)"
// added once they are removed.
constexpr std::string_view removed_mark = " (deleted)";

// Which processes a scan of /proc looks for.
struct ProcessPlaces {
    std::string folder;          // resolved
    bool working_folder = false; // a working folder inside it counts, as well as a program file
    bool own_only = false;       // only this user's processes, and never this one
};

// Where the process behind `entry` (its folder in /proc) lies within the scan's folder: the path of its
// program or working folder found there, or nothing (also when neither can be read: the process went
// meanwhile, is a zombie or a kernel thread, or is another user's).
std::optional<std::string> place_within(const std::filesystem::path& entry, const ProcessPlaces& places) {
    const std::string& folder = places.folder;
    const std::string inside = folder.ends_with('/') ? folder : folder + "/";
    std::error_code unreadable;
    std::filesystem::path program = std::filesystem::read_symlink(entry / "exe", unreadable);
    if (!unreadable && program.native().starts_with(inside)) {
        return std::move(program).native();
    }
    if (!places.working_folder) {
        return std::nullopt;
    }
    std::filesystem::path working = std::filesystem::read_symlink(entry / "cwd", unreadable);
    if (unreadable) {
        return std::nullopt;
    }
    const std::string& at = working.native();
    if (at == folder || at.starts_with(inside)) {
        return std::move(working).native();
    }
    // The folder itself, removed since (and maybe made again): only a removed folder has no link left,
    // whereas a folder of that name with the mark in it may be anyone's.
    struct stat info {};
    if (at == folder + std::string(removed_mark) && ::stat((entry / "cwd").c_str(), &info) == 0 &&
        info.st_nlink == 0) {
        return std::move(working).native();
    }
    return std::nullopt;
}

// Calls `visit` with each process that lies within `places` and what of it does, until it returns false.
// Returns 0, or the errno of a failed listing of /proc.
int scan_processes(const ProcessPlaces& places, const std::function<bool(pid_t, std::string)>& visit) {
    std::error_code error;
    std::filesystem::directory_iterator processes("/proc", error);
    for (const std::filesystem::directory_iterator end; !error && processes != end;
         processes.increment(error)) {
        const std::string name = processes->path().filename().native();
        pid_t pid = 0;
        const auto [last, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (name.empty() || parsed != std::errc() || last != name.data() + name.size()) {
            continue;
        }
        if (places.own_only) {
            struct stat info {};
            if (pid == ::getpid() || ::stat(processes->path().c_str(), &info) != 0 ||
                info.st_uid != ::geteuid()) {
                continue;
            }
        }
        if (auto place = place_within(processes->path(), places); place && !visit(pid, std::move(*place))) {
            return 0;
        }
    }
    return error.value();
}

// At most this many processes are held (a pidfd each) by one round of `end_processes_within`: the count is
// up to whatever ran there, and each costs a descriptor of this program's. The rest go in later rounds.
constexpr std::size_t max_pinned_processes = 256;

// A process found within the folder, held by its pidfd from before the signal.
struct PinnedProcess {
    UniqueFd pidfd;
    pid_t pid = 0;
    std::string place;
};

// Waits until every process in `pinned` has ended or `deadline` has passed; those that still run stay.
// Returns 0 or the errno of a failed poll.
int wait_for_ends(std::vector<PinnedProcess>& pinned, std::chrono::steady_clock::time_point deadline) {
    std::vector<pollfd> watched;
    while (!pinned.empty()) {
        watched.clear();
        for (const auto& process : pinned) {
            watched.push_back(pollfd{.fd = process.pidfd.get(), .events = POLLIN, .revents = 0});
        }
        const auto timeout = poll_timeout(deadline);
        const int ready = ::poll(watched.data(), watched.size(), timeout.value_or(0));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return errno;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < pinned.size(); ++i) {
            if (watched[i].revents == 0) {
                pinned[kept++] = std::move(pinned[i]);
            }
        }
        pinned.resize(kept);
        if (!timeout) {
            break; // the last look, once the deadline had passed
        }
    }
    return 0;
}

} // namespace

ChildInput::ChildInput(std::unique_ptr<State> state) noexcept
    : state_(std::move(state)) {}
ChildInput::ChildInput(ChildInput&&) noexcept = default;
ChildInput::~ChildInput() {
    ChildInputAccess::close(*this);
}

support::Status ChildInput::write(std::string_view bytes) {
    const auto refused = [this](int code) {
        return system_failure("writing the input of " + in_quotes(state_->program), code);
    };
    if (!state_->socket) {
        return refused(EBADF);
    }
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a child that has gone is an error here, not a SIGPIPE that ends this program.
        const ssize_t sent = ::send(state_->socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            state_->stopped_reading = true;
            return std::unexpected(Error("the program stopped reading its input")
                                       .with_context("writing the input of " + in_quotes(state_->program)));
        }
        if (sent < 0) {
            return refused(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

bool ChildInput::stopped_reading() const noexcept {
    return state_->stopped_reading;
}

Result<ProcessOutput> run_process(const Command& command, TimeLimit time_limit) {
    auto spawned = spawn(command, command.standard_output, command.standard_error, StartMode::awaited);
    if (!spawned) {
        return std::unexpected(std::move(spawned.error()));
    }
    return wait_blocking(command, std::move(*spawned), time_limit);
}

async::Awaitable<Result<ProcessOutput>> async_run_process(Command command, TimeLimit time_limit) {
    return run_awaited(std::move(command), time_limit, OutputReaders{}, std::nullopt);
}

async::Awaitable<Result<ProcessOutput>> async_run_process(Command command, TimeLimit time_limit,
                                                          OutputReaders readers) {
    return run_awaited(std::move(command), time_limit, std::move(readers), std::nullopt);
}

async::Awaitable<Result<ProcessOutput>> async_run_process(Command command, TimeLimit time_limit,
                                                          OutputReaders readers, InputFeed feed,
                                                          async::BlockingExecutor pool) {
    return run_awaited(std::move(command), time_limit, std::move(readers),
                       InputFeedRequest{.feed = std::move(feed), .pool = std::move(pool)});
}

bool is_executable_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool any_program_runs_from(const std::filesystem::path& dir) {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::canonical(dir, error);
    if (error) {
        return false;
    }
    bool found = false;
    (void)scan_processes(ProcessPlaces{.folder = folder.native()}, [&found](pid_t, const std::string&) {
        found = true;
        return false;
    });
    return found;
}

Result<std::size_t> end_processes_within(const std::filesystem::path& dir, std::chrono::milliseconds bound) {
    const std::string context = "ending the processes in " + dir.string();
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::canonical(dir, error);
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
        return 0;
    }
    if (error) {
        return system_failure(context, error.value());
    }
    const ProcessPlaces places{.folder = folder.native(), .working_folder = true, .own_only = true};
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::size_t ended = 0;
    // Rounds until a look finds none: those that the ended ones started meanwhile come in the next.
    for (;;) {
        std::vector<PinnedProcess> pinned;
        int failure = 0;
        const int listing = scan_processes(places, [&](pid_t pid, std::string place) {
            if (pinned.size() == max_pinned_processes) {
                return false;
            }
            UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
            if (!pidfd) {
                failure = errno == ESRCH ? 0 : errno;
                return failure == 0;
            }
            // Held now, it is looked at again: the pid may have named another process when it was first
            // seen. Should it end before the look, the signal finds it gone and reaches no other.
            if (!place_within("/proc/" + std::to_string(pid), places)) {
                return true;
            }
            if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0U) != 0) {
                failure = errno == ESRCH ? 0 : errno;
                return failure == 0;
            }
            pinned.push_back(PinnedProcess{.pidfd = std::move(pidfd), .pid = pid, .place = std::move(place)});
            return true;
        });
        if (listing != 0) {
            return system_failure(context, listing);
        }
        if (failure != 0 && pinned.empty()) {
            return system_failure(context, failure);
        }
        if (pinned.empty()) {
            return ended;
        }
        const std::size_t signalled = pinned.size();
        if (const int code = wait_for_ends(pinned, deadline); code != 0) {
            return system_failure(context, code);
        }
        if (!pinned.empty()) {
            const PinnedProcess& first = pinned.front();
            return std::unexpected(Error("process " + std::to_string(first.pid) + " (" + first.place +
                                         ") still runs after " + std::to_string(bound.count()) + " ms")
                                       .with_context(context));
        }
        ended += signalled;
    }
}

support::Status start_detached_process(const Command& command) {
    auto spawned = spawn(command, Output::discard, Output::discard, StartMode::detached);
    if (!spawned) {
        return std::unexpected(std::move(spawned.error()));
    }
    try {
        // A thread per detached child, parked in waitid until the child ends; such children are few
        // (the local engine's server). Should the thread not start, the child is killed with it. Detached by
        // design: the child outlives the call that started it, and nothing holds it.
        std::thread([child = std::move(spawned->child)]() mutable { (void)child.reap(); }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(Error(e.what()).with_context(starting(command)));
    }
    return {};
}

} // namespace halvaro::platform

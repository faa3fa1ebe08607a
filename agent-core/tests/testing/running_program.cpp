#include <halvaro/testing/running_program.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace halvaro::testing {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// Milliseconds left until `deadline` for poll(), never negative.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// True when `fd` became readable (or hung up) before `deadline`.
bool readable_before(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&watched, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw_errno(errno, "poll");
        }
        return ready > 0;
    }
}

// The posix_spawn attribute and file-action objects, released however the start ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

RunningProgram::RunningProgram(const std::filesystem::path& program,
                               const std::vector<std::string>& environment,
                               const std::filesystem::path& standard_error_file,
                               const std::vector<std::string>& arguments) {
    int pipe_ends[2] = {-1, -1};
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        throw_errno(errno, "pipe2");
    }
    output_ = pipe_ends[0];
    const int write_end = pipe_ends[1];

    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, write_end, STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, standard_error_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Nothing of the test's own descriptors (the fakes' sockets among them) reaches the child.
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // The child starts with no signal blocked and the usual actions for the signals a test sends it.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int number : {SIGTERM, SIGINT, SIGPIPE}) {
        sigaddset(&defaults, number);
    }
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string path = program.string();
    std::vector<std::string> words = arguments;
    std::vector<char*> argv{path.data()};
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> entries = environment;
    std::vector<char*> envp;
    envp.reserve(entries.size() + 1);
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const int spawned =
        ::posix_spawn(&pid_, path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    ::close(write_end);
    if (spawned != 0) {
        ::close(output_);
        throw_errno(spawned, "starting " + path);
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        const int code = errno;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(output_);
        throw_errno(code, "pidfd_open");
    }
}

RunningProgram::~RunningProgram() {
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(pidfd_);
    if (output_ >= 0) {
        ::close(output_);
    }
}

std::optional<std::string> RunningProgram::read_line(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    if (output_ < 0) {
        return std::nullopt;
    }
    for (;;) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (!readable_before(output_, deadline)) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw_errno(errno, "reading the child's output");
        }
        if (n == 0) {
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

void RunningProgram::close_output() {
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
    pending_.clear();
}

void RunningProgram::send_signal(int number) const {
    if (!ended_ && ::kill(pid_, number) != 0) {
        throw_errno(errno, "kill");
    }
}

std::optional<ProgramEnd> RunningProgram::wait(std::chrono::milliseconds bound) {
    if (!ended_) {
        if (!readable_before(pidfd_, Clock::now() + bound)) {
            return std::nullopt;
        }
        int status = 0;
        pid_t reaped = -1;
        do {
            reaped = ::waitpid(pid_, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped != pid_) {
            throw_errno(errno, "waitpid");
        }
        ended_ = WIFEXITED(status) ? ProgramEnd{.exit_code = WEXITSTATUS(status), .signal = std::nullopt}
                                   : ProgramEnd{.exit_code = std::nullopt, .signal = WTERMSIG(status)};
    }
    return ended_;
}

} // namespace halvaro::testing

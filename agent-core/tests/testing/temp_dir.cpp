#include <halvaro/testing/temp_dir.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace halvaro::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvaro-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests take write bits away to provoke failures; give them back so that removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

unsigned mode_bits(const std::filesystem::path& path, int (*read)(const char*, struct stat*)) {
    struct stat info {};
    if (read(path.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "reading the mode of " + path.string());
    }
    return info.st_mode & 07777U;
}

} // namespace

unsigned file_mode(const std::filesystem::path& path) {
    return mode_bits(path, ::stat);
}

unsigned entry_mode(const std::filesystem::path& path) {
    return mode_bits(path, ::lstat);
}

bool give_to_another_user(const std::filesystem::path& path) {
    constexpr uid_t nobody = another_user_id;
    if (::geteuid() != 0) {
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "opening " + path.string());
    }
    const int changed = ::fchown(fd, nobody, nobody);
    const int error = errno;
    ::close(fd);
    if (changed != 0) {
        throw std::system_error(error, std::generic_category(), "handing over " + path.string());
    }
    return true;
}

namespace {

// In the forked child: only what `body` needs, then _exit, so that nothing of the test's own state (its
// results, its temporary folders) is acted on twice. Exit status 0 when `body` returned.
[[noreturn]] void run_child(int report, const std::function<std::string()>& body) {
    constexpr uid_t nobody = another_user_id;
    std::string said;
    int status = 0;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
        said = std::string("cannot become nobody: ") + std::strerror(errno);
        status = 1;
    } else {
        try {
            said = body();
        } catch (const std::exception& error) {
            said = std::string("threw: ") + error.what();
            status = 1;
        } catch (...) {
            said = "threw something other than an exception";
            status = 1;
        }
    }
    for (std::string_view left = said; !left.empty();) {
        const ssize_t written = ::write(report, left.data(), left.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            ::_exit(2);
        }
        left.remove_prefix(static_cast<std::size_t>(written));
    }
    ::_exit(status);
}

} // namespace

std::optional<std::string> run_as_another_user(const std::function<std::string()>& body) {
    // A load and a save of a small file take milliseconds; a sanitizer build and a loaded machine some
    // hundred times that at the most.
    constexpr auto bound = std::chrono::minutes(1);
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (child == 0) {
        ::close(ends[0]);
        run_child(ends[1], body);
    }
    ::close(ends[1]);
    std::string said;
    bool timed_out = false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{.fd = ends[0], .events = POLLIN, .revents = 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            timed_out = true;
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    if (timed_out) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(child, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (timed_out) {
        throw std::runtime_error("the child running as nobody had not ended after a minute");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the child running as nobody failed (status " + std::to_string(status) +
                                 "): " + said);
    }
    return said;
}

} // namespace halvaro::testing

/*
 * Finds per-user folders through the XDG variables with fallbacks under home, reports the host
 * label, time since boot, OS and architecture, and writes to standard output and error. A folder
 * variable counts only when it is set, non-empty and absolute; otherwise the folder falls back
 * under HOME, or under the password-database home when HOME fails the same test.
 * write_standard_output waits with poll in bounded periods and calls a callback after each period
 * that passes while stdout still cannot take data.
 */
#include <halvaro/platform/platform.hpp>
#include <halvaro/support/utf8.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace halvaro::platform {
namespace {

// An environment value that names an absolute folder, as the XDG base-directory rules demand.
std::optional<std::filesystem::path> absolute_env_dir(const char* name) {
    const char* value = std::getenv(name);
    // Unset, empty and relative values are all ignored, so XDG_DATA_HOME=data falls back to the
    // home default.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path dir(value);
    if (!dir.is_absolute()) {
        return std::nullopt;
    }
    return dir;
}

bool write_standard_stream(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write counts as failure, so the loop cannot spin without progress.
        if (written <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::filesystem::path> home_dir() {
    if (auto home = absolute_env_dir("HOME")) {
        return home;
    }
    // A fixed 16 KiB buffer: an entry that does not fit makes getpwuid_r fail, and the result is
    // then nothing.
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A relative home directory from the database is refused, just as for HOME.
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

// With XDG_CONFIG_HOME unset and HOME=/home/u, roaming_config_dir gives /home/u/.config.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback_under_home) {
    if (auto dir = absolute_env_dir(variable)) {
        return dir;
    }
    if (auto home = home_dir()) {
        return *home / fallback_under_home;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> roaming_config_dir() {
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_data_dir() {
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> cache_dir() {
    return xdg_dir("XDG_CACHE_HOME", ".cache");
}

std::optional<std::string> host_name() {
    // sysconf gives the length without the terminating zero; the extra byte, which gethostname is
    // never given, keeps the buffer zero-terminated even when the name is cut short.
    std::vector<char> buf(static_cast<std::size_t>(::sysconf(_SC_HOST_NAME_MAX)) + 1, '\0');
    if (::gethostname(buf.data(), buf.size() - 1) != 0) {
        return std::nullopt;
    }
    // gethostname gives whatever the administrator set, a fully qualified name too.
    return host_label(support::lossy_utf8(buf.data()));
}

std::optional<std::string> host_label(std::string_view name) {
    // "node7.lan" gives "node7"; a name that starts with a dot leaves an empty label and gives
    // nothing.
    const std::string_view label = name.substr(0, name.find('.'));
    if (label.empty()) {
        return std::nullopt;
    }
    return std::string(label);
}

std::uint64_t seconds_since_boot() {
    timespec now{};
    // CLOCK_BOOTTIME counts time spent suspended as well; a failed call yields 0.
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0 || now.tv_sec < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(now.tv_sec);
}

std::string_view os_name() noexcept {
    return "linux";
}

Architecture architecture() noexcept {
#if defined(__aarch64__)
    return Architecture::arm64;
#else
    return Architecture::x86_64;
#endif
}

std::filesystem::path temp_dir() {
    std::error_code ignored;
    auto dir = std::filesystem::temp_directory_path(ignored);
    // On failure the library returns an empty path, which falls back to /tmp.
    return dir.empty() ? std::filesystem::path("/tmp") : dir;
}

bool write_standard_output(std::string_view text, std::chrono::milliseconds period,
                           const std::function<void()>& still_full) {
    while (!text.empty()) {
        pollfd output{.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0};
        // A timeout returns 0 and calls still_full before waiting again; an interrupted poll
        // retries without calling it.
        const int ready = ::poll(&output, 1, static_cast<int>(period.count()));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready == 0) {
            still_full();
        }
        if (ready <= 0) {
            continue;
        }
        // Writable: a pipe takes PIPE_BUF bytes at once without waiting; a file or a terminal takes them.
        // An output that is closed or failed lets the write say so.
        const ssize_t written =
            ::write(STDOUT_FILENO, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
        // EAGAIN is retried, since the descriptor may be non-blocking and poll can report it
        // writable before it takes the bytes.
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool write_standard_error(std::string_view text) {
    return write_standard_stream(STDERR_FILENO, text);
}

} // namespace halvaro::platform

#include <halvaro/platform/private_files.hpp>
#include <halvaro/platform/system_failure.hpp>
#include <halvaro/platform/unique_fd.hpp>
#include <halvaro/support/utf8.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace halvaro::platform {
namespace {

bool is_folder(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// Makes a rename or link inside `folder` survive a power loss. The new name is already visible to every
// reader, so a failure here only weakens durability and is not reported as a failed write.
void sync_folder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
    }
}

int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// A file written in full under a temporary name beside `target`, removed again unless it was renamed.
class StagedFile {
public:
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() {
        if (!name_.empty()) {
            ::unlink(name_.c_str());
        }
    }

    static support::Result<StagedFile> write(const std::filesystem::path& target, std::string_view content) {
        // mkostemp creates the name with O_EXCL and mode 0600, so nobody else can hold the file open.
        std::string name = (folder_of(target) / ("." + target.filename().native() + ".tmp-XXXXXX")).native();
        UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd) {
            return system_failure({}, errno);
        }
        StagedFile staged(std::move(name));
        if (const int error = write_all(fd.get(), content); error != 0) {
            return system_failure({}, error);
        }
        if (::fsync(fd.get()) != 0 || fd.close() != 0) {
            return system_failure({}, errno);
        }
        return staged;
    }

    StagedFile(StagedFile&& other) noexcept
        : name_(std::move(other.name_)) {
        other.name_.clear();
    }

    [[nodiscard]] const char* name() const noexcept { return name_.c_str(); }
    // The file now lives under another name (or was unlinked by the caller).
    void release() noexcept { name_.clear(); }

private:
    explicit StagedFile(std::string name)
        : name_(std::move(name)) {}

    std::string name_;
};

// O_NONBLOCK: opening a pipe must not wait for a writer; `stat_regular` refuses it.
UniqueFd open_to_read(const std::filesystem::path& path, int more_flags = 0) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | more_flags));
}

// Fills `info` for the open file `fd`, refusing anything but a regular file.
support::Status stat_regular(int fd, struct stat& info) {
    if (::fstat(fd, &info) != 0) {
        return system_failure({}, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return system_failure({}, EISDIR);
    }
    if (!S_ISREG(info.st_mode)) {
        return support::fail("not a regular file");
    }
    return {};
}

support::Result<std::string> read_all(int fd) {
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return system_failure({}, errno);
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

// Errors of link() and renameat2(RENAME_NOREPLACE) that only mean "this file system cannot do that".
bool unsupported(int error) {
    return error == EPERM || error == ENOTSUP || error == EINVAL || error == ENOSYS;
}

} // namespace

support::Status create_private_directories(const std::filesystem::path& dir) {
    if (dir.empty() || is_folder(dir)) {
        return {};
    }
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (part.empty() || prefix == prefix.root_path()) {
            continue;
        }
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            continue;
        }
        if (errno != EEXIST) {
            return system_failure({}, errno);
        }
        if (!is_folder(prefix)) {
            return system_failure({}, ENOTDIR);
        }
    }
    return {};
}

support::Result<std::string> read_regular_file(const std::filesystem::path& path) {
    UniqueFd fd = open_to_read(path);
    if (!fd) {
        return system_failure({}, errno);
    }
    struct stat info {};
    if (auto checked = stat_regular(fd.get(), info); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return read_all(fd.get());
}

support::Result<FoundFile> find_own_file(const std::filesystem::path& path, Narrowing narrowing) {
    // Another user's file is told by its owner before it is opened: one that the user may not read (root's,
    // 0600, as a start as root leaves it) is theirs all the same, not a file that failed to open. The check
    // on the opened file below still holds when a file is swapped in meanwhile.
    if (struct stat entry{};
        ::lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode) && entry.st_uid != ::geteuid()) {
        return AnotherUsersFile{.owner = entry.st_uid};
    }
    // O_NOFOLLOW: a link could name any file of the user's, and the narrowing below would act on that one.
    UniqueFd fd = open_to_read(path, O_NOFOLLOW);
    if (!fd) {
        const int error = errno;
        // As std::filesystem counts it: a file inside a plain file is missing too.
        if (error == ENOENT || error == ENOTDIR) {
            return NoFile{};
        }
        struct stat link {};
        if (error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return support::fail("it is a symbolic link");
        }
        return system_failure({}, error);
    }
    struct stat info {};
    if (auto checked = stat_regular(fd.get(), info); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (info.st_uid != ::geteuid()) {
        return AnotherUsersFile{.owner = info.st_uid};
    }
    OwnFile file;
    const bool secret = narrowing == Narrowing::owner_only;
    const mode_t closed = secret ? S_IRWXG | S_IRWXO : S_IWGRP | S_IWOTH;
    if ((info.st_mode & closed) != 0) {
        const mode_t narrowed = secret ? info.st_mode & S_IRWXU : info.st_mode & 07777U & ~closed;
        if (::fchmod(fd.get(), narrowed) != 0) {
            return system_failure({}, errno);
        }
        file.narrowed_from = info.st_mode & 07777U;
    }
    auto content = read_all(fd.get());
    if (!content) {
        return std::unexpected(std::move(content.error()));
    }
    file.content = std::move(*content);
    return file;
}

support::Result<std::optional<OwnFile>> read_own_file(const std::filesystem::path& path) {
    auto found = find_own_file(path, Narrowing::owner_only);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    if (std::holds_alternative<AnotherUsersFile>(*found)) {
        return support::fail("it belongs to another user");
    }
    if (auto* own = std::get_if<OwnFile>(&*found)) {
        return std::optional<OwnFile>{std::move(*own)};
    }
    return std::optional<OwnFile>{};
}

std::string take_back_command(const std::filesystem::path& file) {
    std::string path = support::lossy_utf8(file.native());
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("/._-+,:@%").contains(c);
    });
    if (!plain) {
        // Single quotes keep everything as it is but a single quote, which closes, is escaped and reopens.
        std::string quoted = "'";
        for (const char c : path) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        path = quoted + "'";
    }
    return "sudo chown " + std::to_string(::geteuid()) + " " + path;
}

support::Result<std::filesystem::path> resolve_link_chain(const std::filesystem::path& path) {
    // The kernel's own bound on the links followed for one name.
    constexpr int most_links = 40;
    std::filesystem::path at = path;
    for (int followed = 0;; ++followed) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) {
            const int error = errno;
            if (error != ENOENT) {
                return system_failure({}, error);
            }
            if (followed > 0 && !is_folder(folder_of(at))) {
                return support::fail("it links to " + support::lossy_utf8(at.native()) +
                                     ", in a folder that does not exist");
            }
            return at;
        }
        if (!S_ISLNK(info.st_mode)) {
            return at;
        }
        if (followed == most_links) {
            return system_failure({}, ELOOP);
        }
        std::error_code error;
        std::filesystem::path next = std::filesystem::read_symlink(at, error);
        if (error) {
            return system_failure({}, error.value());
        }
        // Not normalised: ".." in a link steps out of the folder the link is in as the system resolves it,
        // which need not be the folder the path's text names.
        at = next.is_absolute() ? std::move(next) : folder_of(at) / next;
    }
}

support::Status replace_file_atomically(const std::filesystem::path& target, std::string_view content) {
    auto staged = StagedFile::write(target, content);
    if (!staged) {
        return std::unexpected(std::move(staged.error()));
    }
    if (::rename(staged->name(), target.c_str()) != 0) {
        return system_failure({}, errno);
    }
    staged->release();
    sync_folder(folder_of(target));
    return {};
}

support::Result<bool> create_file_exclusively(const std::filesystem::path& target, std::string_view content) {
    auto staged = StagedFile::write(target, content);
    if (!staged) {
        return std::unexpected(std::move(staged.error()));
    }
    // link() publishes the complete file under the new name only if that name is free; the staged name is
    // then removed by the destructor.
    if (::link(staged->name(), target.c_str()) != 0) {
        const int error = errno;
        if (error == EEXIST) {
            return false;
        }
        if (!unsupported(error)) {
            return system_failure({}, error);
        }
        if (::renameat2(AT_FDCWD, staged->name(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) {
                return false;
            }
            return system_failure({}, errno);
        }
        staged->release();
    }
    sync_folder(folder_of(target));
    return true;
}

support::Result<bool> rename_without_replacing(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error == EEXIST) {
            return false;
        }
        if (!unsupported(error)) {
            return system_failure({}, error);
        }
        if (::link(from.c_str(), to.c_str()) != 0) {
            if (errno == EEXIST) {
                return false;
            }
            return system_failure({}, errno);
        }
        ::unlink(from.c_str());
    }
    sync_folder(folder_of(to));
    return true;
}

} // namespace halvaro::platform

#include <halvaro/platform/private_files.hpp>
#include <halvaro/platform/private_folder.hpp>
#include <halvaro/platform/system_failure.hpp>
#include <halvaro/platform/unique_fd.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace halvaro::platform {

using support::Error;
using support::Result;
using support::Status;

namespace {

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

int remove_entry(int parent, const char* name);

// Removes everything in the open folder `dir`; 0 or the errno of the first failure. The names are read
// before anything is removed, so the listing is closed again before descending and each level of the tree
// holds one descriptor.
int empty_folder(int dir) {
    std::vector<std::string> names;
    {
        const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        if (listing < 0) {
            return errno;
        }
        DIR* stream = ::fdopendir(listing);
        if (stream == nullptr) {
            const int code = errno;
            ::close(listing);
            return code;
        }
        errno = 0;
        while (const dirent* entry = ::readdir(stream)) {
            const std::string_view entry_name(entry->d_name);
            if (entry_name != "." && entry_name != "..") {
                names.emplace_back(entry_name);
            }
            errno = 0;
        }
        const int code = errno;
        ::closedir(stream);
        if (code != 0) {
            return code;
        }
    }
    for (const std::string& name : names) {
        if (const int code = remove_entry(dir, name.c_str()); code != 0) {
            return code;
        }
    }
    return 0;
}

// Removes `name` in `parent` and what it holds, never through a link; 0 or an errno. Gone already: 0.
int remove_entry(int parent, const char* name) {
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISDIR(info.st_mode)) {
        return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd dir(::openat(parent, name, folder_flags));
    if (!dir && errno == EACCES && ::fchmodat(parent, name, 0700, AT_SYMLINK_NOFOLLOW) == 0) {
        // A folder that was unpacked without read or search permission for its owner.
        dir = UniqueFd(::openat(parent, name, folder_flags));
    }
    if (!dir) {
        return errno == ENOENT ? 0 : errno;
    }
    // Its entries can be removed only while it is writable; a failure shows as the removal's own.
    (void)::fchmod(dir.get(), 0700);
    if (const int code = empty_folder(dir.get()); code != 0) {
        return code;
    }
    dir.reset();
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

bool cannot_exchange(int code) {
    return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

} // namespace

struct PrivateFolder::Handle {
    UniqueFd fd;
};

struct DownloadFile::State {
    std::shared_ptr<const PrivateFolder::Handle> folder;
    std::string name; // empty once published
    UniqueFd fd;

    State(std::shared_ptr<const PrivateFolder::Handle> folder_handle, std::string file_name, UniqueFd file)
        : folder(std::move(folder_handle))
        , name(std::move(file_name))
        , fd(std::move(file)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (!name.empty()) {
            ::unlinkat(folder->fd.get(), name.c_str(), 0);
        }
    }
};

PrivateFolder::PrivateFolder(std::shared_ptr<const Handle> handle)
    : handle_(std::move(handle)) {}
PrivateFolder::PrivateFolder(PrivateFolder&&) noexcept = default;
PrivateFolder& PrivateFolder::operator=(PrivateFolder&&) noexcept = default;
PrivateFolder::~PrivateFolder() = default;

int PrivateFolder::fd() const noexcept {
    return handle_->fd.get();
}

Result<PrivateFolder> PrivateFolder::open(const std::filesystem::path& dir) {
    const std::string context = "preparing the folder " + dir.string();
    if (auto parents = create_private_directories(dir.parent_path()); !parents) {
        return std::unexpected(std::move(parents.error()).with_context(context));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return system_failure(context, errno);
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int code = errno;
        struct stat link {};
        if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return std::unexpected(Error("it is a symbolic link").with_context(context));
        }
        return system_failure(context, code);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return system_failure(context, errno);
    }
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(Error("it belongs to another user").with_context(context));
    }
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        return system_failure(context, errno);
    }
    return PrivateFolder(std::make_shared<const Handle>(Handle{.fd = std::move(fd)}));
}

Result<DownloadFile> PrivateFolder::create_download(std::string_view final_name) const {
    std::random_device random;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(tag));
        std::string name = "." + std::string(final_name) + ".partial-" + suffix;
        UniqueFd fd(::openat(handle_->fd.get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            return DownloadFile(
                std::make_unique<DownloadFile::State>(handle_, std::move(name), std::move(fd)));
        }
        if (errno != EEXIST) {
            return system_failure("creating the download file", errno);
        }
    }
    return std::unexpected(Error("no free name for the download file"));
}

Status PrivateFolder::remove_tree(std::string_view name) const {
    const std::string entry(name);
    const std::string context = "removing " + entry;
    if (!is_plain_name(name)) {
        return std::unexpected(Error("it is not a plain file name").with_context(context));
    }
    if (const int code = remove_entry(handle_->fd.get(), entry.c_str()); code != 0) {
        return system_failure(context, code);
    }
    return {};
}

Result<PrivateFolder> PrivateFolder::make_fresh_folder(std::string_view name) const {
    if (auto removed = remove_tree(name); !removed) {
        return std::unexpected(std::move(removed.error()));
    }
    const std::string entry(name);
    const std::string context = "making the folder " + entry;
    const int parent = handle_->fd.get();
    if (::mkdirat(parent, entry.c_str(), 0700) != 0) {
        return system_failure(context, errno);
    }
    UniqueFd fd(::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return system_failure(context, errno);
    }
    // The mode asked of mkdir is narrowed by the umask, never widened; this makes it exact.
    if (::fchmod(fd.get(), 0700) != 0) {
        return system_failure(context, errno);
    }
    return PrivateFolder(std::make_shared<const Handle>(Handle{.fd = std::move(fd)}));
}

Status PrivateFolder::replace_folder(const PrivateFolder& staging, std::string_view name,
                                     FolderSwap swap) const {
    const std::string entry(name);
    const std::string context = "moving " + entry + " into place";
    if (!is_plain_name(name)) {
        return std::unexpected(Error("it is not a plain file name").with_context(context));
    }
    const int from = staging.handle_->fd.get();
    const int to = handle_->fd.get();
    {
        UniqueFd fresh(::openat(from, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fresh) {
            return system_failure(context, errno);
        }
        if (::fchmod(fresh.get(), 0700) != 0) {
            return system_failure(context, errno);
        }
    }
    if (swap == FolderSwap::exchange) {
        if (::renameat2(from, entry.c_str(), to, entry.c_str(), RENAME_EXCHANGE) == 0) {
            return {};
        }
        const int code = errno;
        if (code == ENOENT) {
            // Nothing to replace (the new tree was there a moment ago).
            if (::renameat(from, entry.c_str(), to, entry.c_str()) != 0) {
                return system_failure(context, errno);
            }
            return {};
        }
        if (!cannot_exchange(code)) {
            return system_failure(context, code);
        }
    }
    const std::string aside = entry + ".replaced";
    bool replacing = true;
    if (::renameat(to, entry.c_str(), from, aside.c_str()) != 0) {
        if (errno != ENOENT) {
            return system_failure(context, errno);
        }
        replacing = false;
    }
    if (::renameat(from, entry.c_str(), to, entry.c_str()) != 0) {
        const int code = errno;
        if (replacing) {
            ::renameat(from, aside.c_str(), to, entry.c_str());
        }
        return system_failure(context, code);
    }
    return {};
}

DownloadFile::DownloadFile(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
DownloadFile::DownloadFile(DownloadFile&&) noexcept = default;
DownloadFile::~DownloadFile() = default;

Status DownloadFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(state_->fd.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return system_failure("writing the download file", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Status DownloadFile::finish() {
    if (state_->fd.close() != 0) {
        return system_failure("writing the download file", errno);
    }
    return {};
}

Status DownloadFile::publish(std::string_view final_name) {
    const std::string target(final_name);
    const int folder = state_->folder->fd.get();
    if (::renameat(folder, state_->name.c_str(), folder, target.c_str()) != 0) {
        return system_failure("renaming the download file into place", errno);
    }
    state_->name.clear();
    return {};
}

} // namespace halvaro::platform

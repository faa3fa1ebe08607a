/*
 * Keeps one folder that belongs to this user at mode 0700 open by descriptor, and makes every
 * change relative to that descriptor, so a later rename of its path does not redirect any of them.
 * PrivateFolder and each DownloadFile::State share the Handle that owns the descriptor, so the
 * folder stays open while any download is alive. A download is written under a hidden random name
 * and then renamed into place by publish; a State dropped before publish unlinks its file. Trees
 * are removed by descending through descriptors without following links. replace_folder moves a
 * tree in from a staging folder, and restore_replaced_folder puts back an old tree left aside
 * there.
 */
#include <halvaro/platform/private_files.hpp>
#include <halvaro/platform/private_folder.hpp>
#include <halvaro/platform/system_failure.hpp>
#include <halvaro/platform/unique_fd.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace halvaro::platform {

using support::Error;
using support::Result;
using support::Status;

namespace {

// Accepts one path component only: empty, ".", "..", any '/' and any NUL are refused, so the name
// cannot reach outside the folder it is resolved in. For example "a.b" passes and "a/b" fails.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The hidden names that `create_download(final_name)` gives its files start with this.
std::string download_prefix(std::string_view final_name) {
    // For final_name "model.bin" this gives ".model.bin.partial-". create_download appends 16 hex
    // digits, and remove_stale_downloads matches on the prefix alone.
    return "." + std::string(final_name) + ".partial-";
}

// Where a move-aside replacement of `entry` keeps the old tree in the staging folder.
std::string aside_name(const std::string& entry) {
    // "cache" becomes "cache.replaced". replace_folder and restore_replaced_folder both rely on
    // it, so they always look for the same name.
    return entry + ".replaced";
}

// What every entry of a private tree must be before it is used: this user's own.
Status check_owner(const struct stat& info) {
    // Compares with the effective user id, which is the one that owns the files this process
    // creates.
    if (info.st_uid != ::geteuid()) {
        return support::fail("it belongs to another user");
    }
    return {};
}

// Declared ahead because remove_entry and empty_folder call each other, one call per level of the
// tree.
int remove_entry(int parent, const char* name);

// The names in the open folder `dir` but "." and ".."; 0 or an errno. Read through a descriptor of its own,
// closed again before the call returns.
int list_names(int dir, std::vector<std::string>& names) {
    // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is handed
    // over and `dir` stays open for the caller.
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
    // readdir returns null both at the end and on failure. Only errno tells the two apart, so it
    // is cleared before every call; at a clean end the result is 0.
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
    return code;
}

// Removes everything in the open folder `dir`; 0 or the errno of the first failure. The names are read
// before anything is removed, so the listing is closed again before descending and each level of the tree
// holds one descriptor.
int empty_folder(int dir) {
    std::vector<std::string> names;
    if (const int code = list_names(dir, names); code != 0) {
        return code;
    }
    // Stops at the first failure, which leaves the remaining names in place.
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
    // AT_SYMLINK_NOFOLLOW describes a link itself, so the link is removed below as a file and its
    // target is never touched.
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    // ENOENT counts as success here and below, because the entry may vanish between any two steps.
    if (!S_ISDIR(info.st_mode)) {
        return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd dir(::openat(parent, name, folder_flags));
    // The parent's descriptor is used to make the folder 0700 only after an EACCES, and the open
    // is then tried once more.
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
    // rmdir succeeds only on an empty folder, so anything created in it after the listing gives
    // ENOTEMPTY.
    dir.reset();
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// The errnos by which the kernel or filesystem refuses RENAME_EXCHANGE; replace_folder then moves
// the old tree aside instead.
bool cannot_exchange(int code) {
    return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

// The checks of `check_private_entry` on the entry that `fd` (O_PATH, links not followed) holds.
Status check_trusted(int fd, bool folder) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return system_failure({}, errno);
    }
    // An O_PATH open with O_NOFOLLOW returns a descriptor of the link itself, so a link shows up
    // here as S_IFLNK.
    if (S_ISLNK(info.st_mode)) {
        return support::fail("it is a symbolic link");
    }
    // Only the root and the inner components must be folders; the last entry may be any type but a
    // link.
    if (folder && !S_ISDIR(info.st_mode)) {
        return system_failure({}, ENOTDIR);
    }
    if (auto own = check_owner(info); !own) {
        return own;
    }
    // Group or others' write permission on any component fails the check, whoever owns the entry.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return support::fail("others may write to it");
    }
    return {};
}

} // namespace

// Shared by the PrivateFolder and every DownloadFile created from it, so the descriptor closes
// with the last of them.
struct PrivateFolder::Handle {
    UniqueFd fd;
};

// publish clears `name`, which tells the destructor that the file now has its final name and must
// stay.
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
    // Unlinks the hidden file of a download that was never published, relative to the folder
    // descriptor it still holds.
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

// Dereferences handle_, which a moved-from PrivateFolder no longer holds.
int PrivateFolder::fd() const noexcept {
    return handle_->fd.get();
}

// Creates the parents with create_private_directories, then creates the folder itself, accepting
// one that already exists. It opens the folder without following a link, checks the owner and sets
// the mode to exactly 0700.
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
        // O_NOFOLLOW fails on a link, and lstat tells that case apart to give a clearer error than
        // the bare errno.
        if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return std::unexpected(Error("it is a symbolic link").with_context(context));
        }
        return system_failure(context, code);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return system_failure(context, errno);
    }
    if (auto own = check_owner(info); !own) {
        return std::unexpected(std::move(own.error()).with_context(context));
    }
    // The mask keeps the setuid, setgid and sticky bits, so an existing 0755 or 02700 folder is
    // changed to 0700 as well.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        return system_failure(context, errno);
    }
    return PrivateFolder(std::make_shared<const Handle>(Handle{.fd = std::move(fd)}));
}

// Makes up to 8 attempts. O_EXCL turns a name already in use into EEXIST and a new tag; any other
// error ends the search at once.
Result<DownloadFile> PrivateFolder::create_download(std::string_view final_name) const {
    std::random_device random;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Two 32-bit draws fill the high and low halves of the tag, which prints as 16 hex digits
        // plus the NUL that suffix holds.
        const std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(tag));
        std::string name = download_prefix(final_name) + suffix;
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

// Removes every entry with the prefix, of any type, including the file of a DownloadFile of the
// same final_name that is still open.
Status PrivateFolder::remove_stale_downloads(std::string_view final_name) const {
    const std::string prefix = download_prefix(final_name);
    const int folder = handle_->fd.get();
    std::vector<std::string> names;
    if (const int code = list_names(folder, names); code != 0) {
        return system_failure("listing the download files", code);
    }
    for (const std::string& name : names) {
        if (!name.starts_with(prefix)) {
            continue;
        }
        if (const int code = remove_entry(folder, name.c_str()); code != 0) {
            return system_failure("removing " + name, code);
        }
    }
    return {};
}

// A name that is already gone succeeds, because remove_entry returns 0 on ENOENT.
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

// Removes whatever has that name first, so the new folder starts empty. mkdirat fails with EEXIST
// if something is created in between. The result has a Handle of its own.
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

// `staging` holds the new tree under `name`. It is made 0700 through a short-lived descriptor,
// which closes at the end of the block before the rename.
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
        // On success the old tree is now in staging under `name`, and the entry was never missing
        // from this folder.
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
    // The fallback: the old tree goes to staging as name.replaced and then the new tree comes in.
    // The entry is missing between the two renames, which restore_replaced_folder repairs.
    const std::string aside = aside_name(entry);
    bool replacing = true;
    // ENOENT means there is no old tree, so there is nothing to move back should the next rename
    // fail.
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

// Works only when `name` is missing. For example, with staging_name "staging" and name "cache",
// "staging/cache.replaced" goes back to "cache".
Status PrivateFolder::restore_replaced_folder(std::string_view staging_name, std::string_view name) const {
    const std::string entry(name);
    const std::string context = "restoring " + entry;
    if (!is_plain_name(name) || !is_plain_name(staging_name)) {
        return std::unexpected(Error("it is not a plain file name").with_context(context));
    }
    const int parent = handle_->fd.get();
    struct stat info {};
    if (::fstatat(parent, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return {};
    }
    if (errno != ENOENT) {
        return system_failure(context, errno);
    }
    const std::string staging_entry(staging_name);
    UniqueFd staging(
        ::openat(parent, staging_entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging) {
        // No staging folder, or a link or a file in its place: no replacement stopped half-way here.
        const int code = errno;
        return code == ENOENT || code == ELOOP || code == ENOTDIR ? Status() : system_failure(context, code);
    }
    if (::fstat(staging.get(), &info) != 0) {
        return system_failure(context, errno);
    }
    // A staging folder or aside tree owned by another user is left alone, and the call still
    // succeeds.
    if (!check_owner(info)) {
        return {};
    }
    const std::string aside = aside_name(entry);
    if (::fstatat(staging.get(), aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Status() : system_failure(context, errno);
    }
    if (!S_ISDIR(info.st_mode) || !check_owner(info)) {
        return {};
    }
    if (::renameat(staging.get(), aside.c_str(), parent, entry.c_str()) != 0) {
        return system_failure(context, errno);
    }
    return {};
}

// Walks `relative` from this folder one component at a time and clears the group and others' write
// bits of each folder and of a final regular file, so 0777 becomes 0755. A missing entry, or any
// other type, ends the walk quietly.
Status PrivateFolder::narrow_entry(const std::filesystem::path& relative) const {
    const std::string context = "narrowing " + relative.string();
    UniqueFd held;
    int at = handle_->fd.get();
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (!is_plain_name(name)) {
            return std::unexpected(Error("it is not a plain file name").with_context(context));
        }
        struct stat info {};
        if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? Status() : system_failure(context, errno);
        }
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
            return {};
        }
        // Neither is a link (the mode was read without following one), and only this user can change
        // that in a private folder, so the change made through the name lands on the entry read.
        const mode_t mode = info.st_mode & 07777;
        const mode_t narrowed = mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
        if (narrowed != mode && ::fchmodat(at, name.c_str(), narrowed, 0) != 0) {
            return system_failure(context, errno);
        }
        // A regular file ends the walk even when components remain.
        if (!S_ISDIR(info.st_mode)) {
            return {};
        }
        // An O_PATH descriptor is enough to resolve the next name; `held` keeps it open until the
        // next level replaces it.
        UniqueFd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return system_failure(context, errno);
        }
        held = std::move(next);
        at = held.get();
    }
    return {};
}

Result<VolumeSpace> PrivateFolder::free_space() const {
    struct statvfs volume {};
    if (::fstatvfs(handle_->fd.get(), &volume) != 0) {
        return system_failure("reading the free space of the volume", errno);
    }
    // f_frsize is the unit of f_bavail; f_bsize is the fallback, never below 1. For example, 1000
    // free blocks of 4096 give 4096000 bytes.
    const std::uint64_t block =
        volume.f_frsize != 0 ? volume.f_frsize : std::max<std::uint64_t>(volume.f_bsize, 1);
    VolumeSpace space{.available_bytes = std::uint64_t{volume.f_bavail} * block, .block_size = block};
    // f_files of 0 means the filesystem gives no inode count, so available_inodes stays unset.
    if (volume.f_files != 0) {
        space.available_inodes = std::uint64_t{volume.f_favail};
    }
    return space;
}

// Hands the regular file to `take` in pieces of read_piece_bytes, retrying EINTR. A refusal from
// `take` stops the read and is returned as it is.
Status PrivateFolder::read_file(std::string_view name,
                                const std::function<Status(std::string_view)>& take) const {
    const std::string entry(name);
    const std::string context = "reading " + entry;
    if (!is_plain_name(name)) {
        return std::unexpected(Error("it is not a plain file name").with_context(context));
    }
    // O_NONBLOCK: a FIFO in the file's place must not hold the open until someone writes it; it makes no
    // difference to the reads of a regular file.
    UniqueFd fd(::openat(handle_->fd.get(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ELOOP) {
        // O_NOFOLLOW met a link in the file's place (the name has no folder on its way).
        return std::unexpected(Error("it is not a regular file").with_context(context));
    }
    if (!fd) {
        return system_failure(context, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return system_failure(context, errno);
    }
    // A FIFO, device or folder opened above is refused here.
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(Error("it is not a regular file").with_context(context));
    }
    std::vector<char> piece(read_piece_bytes);
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return system_failure(context, errno);
        }
        if (n == 0) {
            return {};
        }
        if (auto taken = take(std::string_view(piece.data(), static_cast<std::size_t>(n))); !taken) {
            return taken;
        }
    }
}

// Checks every component's name before opening anything. It then opens the root and each component
// relative to the previous descriptor, never through a link, and applies check_trusted to each.
// With an empty `relative`, only the root is checked, and it may be any type but a link.
Status check_private_entry(const std::filesystem::path& root, const std::filesystem::path& relative) {
    std::vector<std::string> names;
    for (const auto& part : relative) {
        names.push_back(part.string());
        if (!is_plain_name(names.back())) {
            return std::unexpected(
                Error("it is not a plain file name").with_context("checking " + (root / relative).string()));
        }
    }
    std::filesystem::path at = root;
    UniqueFd fd(::open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    for (std::size_t i = 0;; ++i) {
        // Read first so that it is the errno of the open just made, before building `context` can
        // change it.
        const int code = errno;
        const std::string context = "checking " + at.string();
        if (!fd) {
            return system_failure(context, code);
        }
        if (auto trusted = check_trusted(fd.get(), i < names.size()); !trusted) {
            return std::unexpected(std::move(trusted.error()).with_context(context));
        }
        if (i == names.size()) {
            return {};
        }
        at /= names[i];
        fd = UniqueFd(::openat(fd.get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
}

DownloadFile::DownloadFile(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
DownloadFile::DownloadFile(DownloadFile&&) noexcept = default;
DownloadFile::~DownloadFile() = default;

// Handles partial writes by dropping what was written and writing the rest; EINTR retries.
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

// Errors that surface only when the descriptor is closed are reported as write errors.
Status DownloadFile::finish() {
    if (state_->fd.close() != 0) {
        return system_failure("writing the download file", errno);
    }
    return {};
}

// Both names are relative to the same folder descriptor, so renameat atomically replaces any
// existing entry with the final name.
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

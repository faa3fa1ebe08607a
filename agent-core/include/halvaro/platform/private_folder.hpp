#pragma once

#include <halvaro/support/error.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

// A folder that only this user can reach, held open: files are made inside it through the open folder, so
// a symbolic link planted in place of the folder after it was opened cannot redirect them. Paths are taken
// as the system's own bytes. Each object belongs to one thread at a time.
namespace halvaro::platform {

class DownloadFile;

// The room left on a volume for this user.
struct VolumeSpace {
    std::uint64_t available_bytes = 0; // what this user may still write
    std::uint64_t block_size = 1;      // the unit in which files take room, never 0
    // Files this user may still make on the volume (statvfs f_favail); unset where the file system has no
    // fixed table of them (f_files == 0, as btrfs and many FUSE file systems report).
    std::optional<std::uint64_t> available_inodes;
};

// The largest piece in which `PrivateFolder::read_file` hands a file on: what it holds of the file at once.
inline constexpr std::size_t read_piece_bytes = std::size_t{1} << 20;

// How `PrivateFolder::replace_folder` puts the new tree in place.
enum class FolderSwap {
    // The two names are exchanged in one step; where the file system cannot do that (NFS, eCryptfs), as
    // `move_aside`.
    exchange,
    // The old tree is moved aside and the new one renamed after it: for a moment the name is missing.
    move_aside,
};

class PrivateFolder {
public:
    // `dir`, made (0700) when missing, its parents as `create_private_directories` makes them. Refused
    // when it is a symbolic link, anything but a folder, or someone else's; a wider mode is narrowed to
    // 0700. Errors: "preparing the folder {dir}" over the cause ("it is a symbolic link", "it belongs to
    // another user", or the system's text).
    [[nodiscard]] static support::Result<PrivateFolder> open(const std::filesystem::path& dir);

    // A new, empty file for the owner only (0600) under a hidden name of its own that starts with
    // `final_name`, created exclusively and never through a symbolic link. `final_name` must be a plain
    // file name. Errors: "creating the download file" over the system's text, "no free name for the
    // download file".
    [[nodiscard]] support::Result<DownloadFile> create_download(std::string_view final_name) const;

    // Removes the files that `create_download(final_name)` made here and that were neither published nor
    // removed: a process that ended at once leaves them. Only while no `DownloadFile` for `final_name` is
    // open in this folder, as its file would go too. Errors: "listing the download files" or "removing
    // {name}" over the system's text.
    [[nodiscard]] support::Status remove_stale_downloads(std::string_view final_name) const;

    // Removes `name` from this folder, with everything in it when it is a folder, never following a
    // symbolic link: a link goes, what it points at stays. Folders left without write or search permission
    // are opened up to be emptied. Nothing to do when `name` is missing. `name` must be a plain file name.
    // Errors: "removing {name}" over the system's text.
    [[nodiscard]] support::Status remove_tree(std::string_view name) const;

    // An empty folder `name` in this one, for the owner only (0700), made afresh: what `name` held before
    // (the leftover of a run that stopped half-way) is removed first, as by `remove_tree`. Errors: those of
    // `remove_tree`, "making the folder {name}" over the system's text.
    [[nodiscard]] support::Result<PrivateFolder> make_fresh_folder(std::string_view name) const;

    // Puts the folder `name` of `staging` in place of this folder's `name`, narrowed to 0700 whatever mode
    // it was given meanwhile, and leaves the tree that was there inside `staging`, for the caller to remove
    // with it. No link in either tree is followed. When this folder has no `name` yet, the new tree simply
    // moves in. Both folders must be on one file system. Errors: "moving {name} into place" over the
    // system's text; this folder's `name` is then as it was.
    [[nodiscard]] support::Status replace_folder(const PrivateFolder& staging, std::string_view name,
                                                 FolderSwap swap = FolderSwap::exchange) const;

    // Undoes the first half of a `move_aside` replacement whose process ended between its two steps: when
    // this folder has no `name` and its folder `staging_name` (the staging folder that replacement was
    // given) holds the tree that was moved aside, that tree goes back in place. Nothing to do otherwise,
    // also when `staging_name` is missing, a link or someone else's. To be called before the staging
    // folder is emptied. Errors: "restoring {name}" over the system's text.
    [[nodiscard]] support::Status restore_replaced_folder(std::string_view staging_name,
                                                          std::string_view name) const;

    // Takes the group's and others' write permission from each folder on the way to `relative` (plain
    // names below this folder) and from the entry there, so that `check_private_entry` passes them. No link
    // is followed: a link on the way, or nothing there, ends the walk, leaving the rest as it is. Errors:
    // "narrowing {relative}" over the system's text.
    [[nodiscard]] support::Status narrow_entry(const std::filesystem::path& relative) const;

    // The room left on this folder's volume. Errors: "reading the free space of the volume" over the
    // system's text.
    [[nodiscard]] support::Result<VolumeSpace> free_space() const;

    // Reads the regular file `name` of this folder, never through a symbolic link, in pieces of at most
    // `read_piece_bytes`, handing each to `take` in order; stops at the first error `take` returns and
    // returns it. `name` must be a plain file name. Errors: "reading {name}" over the system's text, or
    // "it is not a regular file".
    [[nodiscard]] support::Status
    read_file(std::string_view name, const std::function<support::Status(std::string_view)>& take) const;

    // POSIX only: the open folder, for calls made relative to it (openat, unlinkat). Owned by this object.
    [[nodiscard]] int fd() const noexcept;

    PrivateFolder(PrivateFolder&&) noexcept;
    PrivateFolder& operator=(PrivateFolder&&) noexcept;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

private:
    friend class DownloadFile;
    struct Handle;
    explicit PrivateFolder(std::shared_ptr<const Handle> handle);

    std::shared_ptr<const Handle> handle_; // never null but when moved from
};

// Whether `root` and what `relative` (plain names) names below it may be trusted as this user's own, for a
// program to be run from there: `root`, each folder on the way down and the entry itself are this user's,
// as `PrivateFolder::open` requires of a folder; none is a symbolic link; and none lets the group or others
// write to it, so that no one else can have put the entry there or change it before it is used. Nothing is
// made or changed. Errors: "checking {path}" over "it belongs to another user", "it is a symbolic link",
// "others may write to it" or the system's text.
[[nodiscard]] support::Status check_private_entry(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative);

// A file being downloaded into a private folder: removed when it goes, unless it was published under its
// final name. Keeps its folder open.
class DownloadFile {
public:
    // Appends `bytes`. Errors: "writing the download file" over the system's text.
    [[nodiscard]] support::Status write(std::string_view bytes);

    // Closes the file, reporting a late write error. Errors: as `write`.
    [[nodiscard]] support::Status finish();

    // Renames the file over `final_name` in its folder (a symbolic link there is replaced, not
    // followed). Errors: "renaming the download file into place" over the system's text.
    [[nodiscard]] support::Status publish(std::string_view final_name);

    DownloadFile(DownloadFile&&) noexcept;
    DownloadFile& operator=(DownloadFile&&) = delete;
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    ~DownloadFile();

private:
    friend class PrivateFolder;
    struct State;
    explicit DownloadFile(std::unique_ptr<State> state);

    std::unique_ptr<State> state_; // never null but when moved from
};

} // namespace halvaro::platform

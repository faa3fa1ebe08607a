#pragma once

#include <halvaro/support/error.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Files that hold one user's settings and secrets: created for the owner only, published whole. Paths are
// taken as the system's own bytes. Each failure's message is the system's error text alone; callers add
// what was being done. Thread-safe: no state is kept between calls.
namespace halvaro::platform {

// Creates `dir` and every missing folder above it, each new one accessible to the owner only (0700).
// Folders that already exist are left as they are.
[[nodiscard]] support::Status create_private_directories(const std::filesystem::path& dir);

// The whole content of the regular file at `path` (symbolic links followed). Anything that is not a
// regular file (a folder, a pipe) fails at once instead of blocking.
[[nodiscard]] support::Result<std::string> read_regular_file(const std::filesystem::path& path);

// What `read_own_file` read.
struct OwnFile {
    std::string content;
    // The mode the file had when it let anyone but its owner in as far as its `Narrowing` forbids: it was
    // narrowed before it was read.
    std::optional<unsigned> narrowed_from;
};

// What a file of the user's may let others do; more is taken away before the file is read.
enum class Narrowing {
    // Nothing: for a secret, which others may not even read (the owner's own permissions are kept).
    owner_only,
    // Read it: for settings, which others may read but never change, as OpenSSH has it for its own files.
    no_write_by_others,
};

// No file at the path.
struct NoFile {};

// A regular file of another user, neither read nor changed: its settings, or a secret, may be someone
// else's.
struct AnotherUsersFile {
    unsigned owner; // its user id
};

// What `find_own_file` found.
using FoundFile = std::variant<NoFile, OwnFile, AnotherUsersFile>;

// The whole content of the regular file at `path` when it belongs to the current (effective) user. The
// checks are made on the opened file, so no other file can be swapped in between: a symbolic link at `path`
// (the folders above it may be links) fails with "it is a symbolic link" and is not followed, and a file of
// another user is left as it is, also one that the user may not open (its owner is found without opening
// it); a mode that lets others in beyond `narrowing` is narrowed first, and the read fails when that fails.
[[nodiscard]] support::Result<FoundFile> find_own_file(const std::filesystem::path& path,
                                                       Narrowing narrowing);

// As `find_own_file` with `Narrowing::owner_only`, where a file of another user fails with "it belongs to
// another user"; nothing when no file is there.
[[nodiscard]] support::Result<std::optional<OwnFile>> read_own_file(const std::filesystem::path& path);

// What the user types to make `file`, which another user owns, their own again, as one line for a shell
// ("sudo chown 1000 /home/ana/.config/halvaro-agent/config.json"): the current (effective) user's id, and
// the path quoted where a shell would split or expand it.
[[nodiscard]] std::string take_back_command(const std::filesystem::path& file);

// Where a chain of symbolic links at `path` ends, each relative link read from the folder it is in, or
// `path` itself when it is no link: the file that a save of `path` replaces so that the links stay. A chain
// may end at a name that does not exist yet, when its folder does. Errors: the system's text (a chain of
// more than 40 links or a loop: "Too many levels of symbolic links"), or "it links to {file}, in a folder
// that does not exist".
[[nodiscard]] support::Result<std::filesystem::path> resolve_link_chain(const std::filesystem::path& path);

// Replaces whatever file is at `target` with a new one, readable and writable by the owner only (0600),
// holding `content`. The content goes to a temporary file in the same folder, reaches the disk, and is then
// renamed over `target`: a reader sees the old file or the new one, and a failure leaves the old one whole.
[[nodiscard]] support::Status replace_file_atomically(const std::filesystem::path& target,
                                                      std::string_view content);

// Like `replace_file_atomically`, but only when nothing is at `target` yet. Returns false, changing
// nothing, when something already is (for instance another process that got there first).
[[nodiscard]] support::Result<bool> create_file_exclusively(const std::filesystem::path& target,
                                                            std::string_view content);

// Renames `from` to `to` unless something is already at `to`: then returns false, changing nothing.
[[nodiscard]] support::Result<bool> rename_without_replacing(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);

} // namespace halvaro::platform

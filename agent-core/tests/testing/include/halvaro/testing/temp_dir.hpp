#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvaro::testing {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// The permission bits (set-id and sticky included) of what `path` names: `file_mode` follows a link,
// `entry_mode` reads the link itself. Both throw when there is nothing to read.
[[nodiscard]] unsigned file_mode(const std::filesystem::path& path);
[[nodiscard]] unsigned entry_mode(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
// The names of what the folder holds, sorted.
[[nodiscard]] std::vector<std::string> names_in(const std::filesystem::path& folder);

// Hands the file at `path` (a link is not followed) to a user other than the current one, the unprivileged
// "nobody". Only root can: returns false, changing nothing, when the process is not root.
[[nodiscard]] bool give_to_another_user(const std::filesystem::path& path);

// The user id of "nobody", to whom `give_to_another_user` hands files and as whom `run_as_another_user`
// runs.
inline constexpr unsigned another_user_id = 65534;

// Runs `body` in a child process as "nobody" (its groups too, and so without root's privileges), for whom
// root's files are another user's that it may not read, and gives back the text that `body` returned.
// Only root can: returns nullopt, running nothing, when the process is not root. The child is forked: the
// test must run no other thread then, as a lock held by one would stay held in the child. Throws
// std::runtime_error when the child cannot become "nobody", when `body` throws, and when the child has not
// ended after a minute (it is killed).
[[nodiscard]] std::optional<std::string> run_as_another_user(const std::function<std::string()>& body);

} // namespace halvaro::testing

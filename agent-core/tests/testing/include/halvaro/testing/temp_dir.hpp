#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

// Hands the file at `path` (a link is not followed) to a user other than the current one, the unprivileged
// "nobody". Only root can: returns false, changing nothing, when the process is not root.
[[nodiscard]] bool give_to_another_user(const std::filesystem::path& path);

} // namespace halvaro::testing

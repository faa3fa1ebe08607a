#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// What differs per operating system. Each platform has one implementation file under src/platform/.
namespace halvaro::platform {

// The current user's roaming application-data folder (on Linux $XDG_CONFIG_HOME, else ~/.config), or
// nothing when it cannot be determined.
[[nodiscard]] std::optional<std::filesystem::path> roaming_config_dir();

// The current user's local application-data folder (on Linux $XDG_DATA_HOME, else ~/.local/share), or
// nothing when it cannot be determined.
[[nodiscard]] std::optional<std::filesystem::path> local_data_dir();

// The current user's folder for data that may be lost (on Linux $XDG_CACHE_HOME, else ~/.cache), or
// nothing when it cannot be determined.
[[nodiscard]] std::optional<std::filesystem::path> cache_dir();

// The machine's own host name as UTF-8 (invalid sequences replaced): `host_label` of what the system
// reports, or nothing when the query fails.
[[nodiscard]] std::optional<std::string> host_name();

// The host's own label in `name`: the text before the first dot, so that a fully qualified name
// ("pc.example.org") gives "pc". Nothing when that label is empty.
[[nodiscard]] std::optional<std::string> host_label(std::string_view name);

// Seconds since the machine started, sleep included; 0 when unknown.
[[nodiscard]] std::uint64_t seconds_since_boot();

// The operating system's name as the node identity spells it ("linux", "windows").
[[nodiscard]] std::string_view os_name() noexcept;

// The processor architectures this program is built for.
enum class Architecture {
    x86_64,
    arm64,
};

// The architecture this program was built for; any but arm64 counts as x86_64.
[[nodiscard]] Architecture architecture() noexcept;

// The user's folder for temporary files.
[[nodiscard]] std::filesystem::path temp_dir();

// Writes all of `text` to the process's standard output, waiting while it is full; false when a write
// fails. While it stays full, `still_full` is called on this thread every `period`. Past the C library's
// streams and their locks: a thread that waits here for a reader holds nothing another thread needs, and
// the process may end meanwhile (its end flushes those streams).
[[nodiscard]] bool write_standard_output(std::string_view text, std::chrono::milliseconds period,
                                         const std::function<void()>& still_full);
// Writes all of `text` to standard error, as the above, waiting as long as it is full.
[[nodiscard]] bool write_standard_error(std::string_view text);

} // namespace halvaro::platform

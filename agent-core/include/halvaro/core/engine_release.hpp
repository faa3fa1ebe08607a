#pragma once

#include <halvaro/net/tls.hpp>
#include <halvaro/support/error.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Where the local engine's release comes from, and the checks its download must pass before anything of it
// is unpacked or run.
namespace halvaro::core {

// A published engine release: its archive, the publisher's SHA-256 list for that release, and the hosts
// that every redirect hop of either download must stay on. Both addresses are https.
struct EngineRelease {
    std::string archive_url;
    std::string checksums_url;
    // The archive's name in the checksum list.
    std::string archive_name;
    std::vector<std::string> hosts;
    // Null: the public roots that ship with the program.
    std::shared_ptr<const net::TlsTrust> trust;
};

// The largest release archive an installation downloads. Today's archives are around 2 GiB; a download
// without end must not fill the disk.
inline constexpr std::uint64_t engine_archive_size_limit = std::uint64_t{4} << 30;

// The vendor's latest Linux release for this machine's architecture, from its public release pages.
[[nodiscard]] EngineRelease vendor_engine_release();

// The digest that a `sha256sum`-style list gives `file_name` (64 hex digits, lower case), or an error when
// the list names it nowhere or twice with different digests. Entries may mark binary mode ("*name") or
// carry a leading "./".
[[nodiscard]] support::Result<std::string> find_published_sha256(std::string_view list,
                                                                 std::string_view file_name);

} // namespace halvaro::core

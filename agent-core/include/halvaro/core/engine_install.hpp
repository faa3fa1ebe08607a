#pragma once

#include <halvaro/net/tls.hpp>
#include <halvaro/platform/private_folder.hpp>
#include <halvaro/support/error.hpp>

#include <cstdint>
#include <memory>
#include <optional>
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

// What one installation may unpack, and the room it leaves on the volume. The checksum list comes from the
// archive's own host, so it vouches for nothing that host, a mirror or a proxy on the way serves: an
// archive of a few MB can unpack to any size or number of files. The real engine's Linux archive (about
// 1.7 GB) unpacks to a few GiB, and one at the download limit (4 GiB) of compiled code, which gzip shrinks
// to about a third, to about 12 GiB: neither reaches this.
inline constexpr std::uint64_t engine_unpack_byte_limit = std::uint64_t{16} << 30;
// Files, folders and links: the real archive holds some hundreds. One of 14 MB held 2,000,000 empty files,
// which took 33 s to remove; this many go in a fraction of a second.
inline constexpr std::uint64_t engine_unpack_entry_limit = 20'000;
// Free space that the unpack leaves on its volume, for the rest of the system and the user's models.
inline constexpr std::uint64_t engine_unpack_free_space_reserve = std::uint64_t{1} << 30;

struct UnpackBudget {
    std::uint64_t bytes = engine_unpack_byte_limit;
    std::uint64_t entries = engine_unpack_entry_limit;
    std::uint64_t free_space_reserve = engine_unpack_free_space_reserve;
};

// Judges an archive by the extractor's own listing of it (`tar --list --verbose --numeric-owner`), line by
// line as it arrives, before anything is unpacked: the extractor's parser, not a second one that could
// read the archive otherwise. Refuses it at the first entry past the budget, at the first entry that is
// neither a file, a folder nor a link (a device or a FIFO, which a start as root would make), and as soon
// as what the entries take on the volume (each rounded up to the volume's blocks, plus one block) and the
// reserve no longer fit its free space. Every error names its cause, under no context.
class ArchiveListingCheck {
public:
    ArchiveListingCheck(UnpackBudget budget, platform::VolumeSpace space);

    // Takes the next piece of the listing. Once it has failed, it fails with the same error for good.
    [[nodiscard]] support::Status feed(std::string_view piece);
    // At the end of the listing: a last line without its line end is taken too, and an archive of no
    // entries must leave the reserve free as well.
    [[nodiscard]] support::Status finish();
    // The error it refused the archive with, if it did.
    [[nodiscard]] support::Status verdict() const;

private:
    support::Status take_line(std::string_view line);
    support::Status refuse(support::Error error);
    support::Status check_room();

    UnpackBudget budget_;
    platform::VolumeSpace space_;
    std::string line_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t room_ = 0;
    std::optional<support::Error> refused_;
};

// Keeps what the extractor last said on standard error to name its failure: the last line that is not
// one of GNU tar's closing lines ("tar: Exiting with failure status due to previous errors", ...), which
// name no cause (the closing line when it said nothing else), cut to a bound and with control characters
// replaced, as the archive's names appear in it.
class ExtractorMessage {
public:
    void feed(std::string_view piece);
    // Empty when it said nothing else.
    [[nodiscard]] std::string text() const;

private:
    void take_line(std::string_view line);

    std::string line_;
    std::string last_;
    std::string closing_;
};

// The vendor's latest Linux release for this machine's architecture, from its public release pages.
[[nodiscard]] EngineRelease vendor_engine_release();

// The digest that a `sha256sum`-style list gives `file_name` (64 hex digits, lower case), or an error when
// the list names it nowhere or twice with different digests. Entries may mark binary mode ("*name") or
// carry a leading "./".
[[nodiscard]] support::Result<std::string> find_published_sha256(std::string_view list,
                                                                 std::string_view file_name);

// "Ollama installer exited with code Some(2)", or "... code None" when a signal ended it.
[[nodiscard]] std::string installer_exit_text(std::optional<int> exit_code);

} // namespace halvaro::core

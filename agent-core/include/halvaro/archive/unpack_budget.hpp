#pragma once

#include <cstdint>

// What one installation of the local engine may unpack, and what it leaves free on the volume. The checksum
// list comes from the archive's own host, so it vouches for nothing that host, a mirror or a proxy on the way
// serves: an archive of a few MB can claim any size and unpack to any size or number of files. Each bound is
// counted on what the archive's reader takes from the archive itself (`TarCheck`), never on what a header
// claims or what another tool lists.
namespace halvaro::archive {

// The engine's Linux archive (about 1.7 GB) unpacks to a few GiB, and one at the download limit (4 GiB) of
// compiled code, which gzip shrinks to about a third, to about 12 GiB: neither reaches this. Every byte of
// the decompressed stream counts, its headers and padding included.
inline constexpr std::uint64_t unpack_byte_limit = std::uint64_t{16} << 30;
// Files, folders and links: the real archive holds some hundreds. One of 14 MB held 2,000,000 empty files,
// which took 33 s to remove; this many go in a fraction of a second.
inline constexpr std::uint64_t unpack_entry_limit = 20'000;
// The metadata records before one member (PAX extended headers, GNU long names and link targets), and the
// PAX global records of the whole archive, each taken together. The extractor holds them whole in memory: one
// record of 4 GiB in an archive of 4 MB once took it to 4 GiB. A real engine's are well under 1 KiB; careful
// unpackers cap them near this.
inline constexpr std::uint64_t metadata_byte_limit = std::uint64_t{1} << 20;
// Free space that the unpack leaves on its volume, for the rest of the system and the user's models.
inline constexpr std::uint64_t unpack_free_space_reserve = std::uint64_t{1} << 30;
// Files that can still be made on the volume once the unpack is done, where the volume has a fixed table of
// them (ext4's, tmpfs's): for the rest of the system, whose programs fail with "No space left on device" when
// there are none left, as with no free space.
inline constexpr std::uint64_t unpack_free_inode_reserve = 4096;

struct UnpackBudget {
    std::uint64_t bytes = unpack_byte_limit;
    std::uint64_t entries = unpack_entry_limit;
    std::uint64_t metadata_bytes = metadata_byte_limit;
    std::uint64_t free_space_reserve = unpack_free_space_reserve;
    std::uint64_t free_inode_reserve = unpack_free_inode_reserve;
};

} // namespace halvaro::archive

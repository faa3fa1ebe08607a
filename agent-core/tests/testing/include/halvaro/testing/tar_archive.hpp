#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvaro::testing {

// One member of a test archive, written as it is given: names and link targets are not checked, so an
// archive may hold what no honest packer makes (a ".." in a name, an absolute name, a member under a link).
struct TarMember {
    // A FIFO and a device need no privilege to be written into an archive, only to be unpacked. The last
    // four are metadata records, whose `content` is the record: PAX extended ('x') and global ('g')
    // headers (see `pax_records`), and GNU long names ('L') and long link targets ('K').
    enum class Type {
        file,
        folder,
        symbolic_link,
        hard_link,
        fifo,
        character_device,
        pax,
        pax_global,
        long_name,
        long_link
    };

    std::string name; // at most 255 bytes, and any part after the last "/" within 100 of them
    Type type = Type::file;
    unsigned mode = 0644;
    std::string content = ""; // a file's bytes
    std::string link = "";    // a link's target, at most 100 bytes
    // A file's bytes after `content`: this many zeros, compressed about a thousand to one, so that a test
    // archive of a few MB unpacks to GiBs.
    std::uint64_t zeros = 0;
    // The size its header gives where that is not what it carries (`content` and `zeros`): a header that
    // lies. Its data is padded to blocks by what it carries.
    std::optional<std::uint64_t> declared_size = std::nullopt;
    // A type letter that `type` does not give ('S', 'V', 'Z', ...); 0: `type`'s own.
    char type_flag = 0;
};

// PAX records "<length> <key>=<value>\n", each length counting its whole record.
[[nodiscard]] std::string pax_records(const std::vector<std::pair<std::string, std::string>>& records);

// The tar stream of `members` in their order, uncompressed, with the two blocks of zeros that end it.
[[nodiscard]] std::string tar(const std::vector<TarMember>& members);

// `bytes` as one gzip member that stores them without compression; members concatenated are one gzip
// stream, as gzip reads them.
[[nodiscard]] std::string gzip_stored(std::string_view bytes);

// A gzip-compressed ustar archive of `members` in their order, as an engine release is published. Each
// member belongs to the stranger uid and gid 4242. The gzip stream stores the bytes without compression,
// so a cut at any point lands where the cut was made; only the members' `zeros` are compressed.
[[nodiscard]] std::string tar_gz(const std::vector<TarMember>& members);

} // namespace halvaro::testing

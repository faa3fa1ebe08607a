#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvaro::testing {

// One member of a test archive, written as it is given: names and link targets are not checked, so an
// archive may hold what no honest packer makes (a ".." in a name, an absolute name, a member under a link).
struct TarMember {
    // A FIFO and a device need no privilege to be written into an archive, only to be unpacked.
    enum class Type { file, folder, symbolic_link, hard_link, fifo, character_device };

    std::string name; // at most 255 bytes, and any part after the last "/" within 100 of them
    Type type = Type::file;
    unsigned mode = 0644;
    std::string content = ""; // a file's bytes
    std::string link = "";    // a link's target, at most 100 bytes
    // A file's bytes after `content`: this many zeros, compressed about a thousand to one, so that a test
    // archive of a few MB unpacks to GiBs.
    std::uint64_t zeros = 0;
};

// A gzip-compressed ustar archive of `members` in their order, as an engine release is published. Each
// member belongs to the stranger uid and gid 4242. The gzip stream stores the bytes without compression,
// so a cut at any point lands where the cut was made; only the members' `zeros` are compressed.
[[nodiscard]] std::string tar_gz(const std::vector<TarMember>& members);

} // namespace halvaro::testing

#pragma once

#include <halvaro/archive/tar_check.hpp>
#include <halvaro/archive/unpack_budget.hpp>
#include <halvaro/platform/private_folder.hpp>
#include <halvaro/support/error.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace halvaro::archive {

// Reads a gzip-compressed tar archive (.tgz, as engine releases are published) by its own bytes, fed in
// pieces of any size as they are read from its file: the gzip stream is decompressed here, all its members
// one after the other as gzip reads them, and the tar stream it holds is judged by a `TarCheck`, which hands
// what it judged to `sink`. Refuses, besides what the check refuses, what is not gzip, a gzip stream cut
// short or damaged (its CRC), and bytes after its last member that begin no other. The memory it holds is
// zlib's window and one piece of output, whatever the archive. Every error names its cause, under no context,
// and a refused reader stays refused.
// Thread: not synchronised; one owner at a time.
class ArchiveReader {
public:
    ArchiveReader(UnpackBudget budget, platform::VolumeSpace space, TarSink sink = {});
    ArchiveReader(ArchiveReader&&) noexcept;
    ArchiveReader& operator=(ArchiveReader&&) noexcept;
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;
    ~ArchiveReader();

    [[nodiscard]] support::Status feed(std::string_view compressed);
    // At the end of the file.
    [[nodiscard]] support::Status finish();
    [[nodiscard]] const TarTally& tally() const noexcept { return check_.tally(); }

private:
    struct Inflater;

    support::Status refuse(support::Error error);

    std::unique_ptr<Inflater> inflater_;
    TarCheck check_;
    std::optional<support::Error> refused_;
};

} // namespace halvaro::archive

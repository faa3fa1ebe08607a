#include <halvaro/archive/archive_reader.hpp>

#include <array>
#include <climits>
#include <string>
#include <utility>
#include <zlib.h>

namespace halvaro::archive {

using support::Error;
using support::Status;

namespace {

// Decompressed bytes are handed on in pieces of this size at most.
constexpr std::size_t inflate_piece_bytes = std::size_t{64} << 10U;

} // namespace

// zlib's stream, its state and window allocated by zlib (some 40 KiB), and the piece it inflates into.
struct ArchiveReader::Inflater {
    Inflater() {
        // 15: the largest window, which gzip writes with; + 16: a gzip wrapper, with its CRC and length
        // checked, and nothing else.
        ready = ::inflateInit2(&stream, MAX_WBITS + 16) == Z_OK;
    }
    ~Inflater() {
        if (ready) {
            (void)::inflateEnd(&stream);
        }
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    z_stream stream{};
    bool ready = false;
    bool in_member = false;     // a gzip member has begun and not ended
    unsigned members_ended = 0; // capped; only whether any has ended matters
    std::array<unsigned char, inflate_piece_bytes> piece{};
};

ArchiveReader::ArchiveReader(UnpackBudget budget, platform::VolumeSpace space, TarSink sink)
    : inflater_(std::make_unique<Inflater>())
    , check_(budget, space, std::move(sink)) {}

ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

Status ArchiveReader::feed(std::string_view compressed) {
    if (refused_) {
        return std::unexpected(*refused_);
    }
    Inflater& z = *inflater_;
    if (!z.ready) {
        return refuse(Error("zlib could not be set up to decompress the archive"));
    }
    while (!compressed.empty()) {
        // zlib counts its input in unsigned ints.
        const auto size = static_cast<uInt>(std::min<std::size_t>(compressed.size(), UINT_MAX));
        // zlib reads through a pointer to non-const bytes, and never writes through it.
        z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        z.stream.avail_in = size;
        bool output_full = false;
        while (z.stream.avail_in > 0 || output_full) {
            if (!z.in_member) {
                if (z.stream.avail_in == 0) {
                    break;
                }
                // The next member of a stream that gzip wrote in several, or bytes after its end.
                if (z.members_ended > 0 && ::inflateReset(&z.stream) != Z_OK) {
                    return refuse(Error("zlib could not be set up to decompress the archive"));
                }
                z.in_member = true;
            }
            z.stream.next_out = z.piece.data();
            z.stream.avail_out = static_cast<uInt>(z.piece.size());
            const uInt input_before = z.stream.avail_in;
            const int result = ::inflate(&z.stream, Z_NO_FLUSH);
            const std::size_t produced = z.piece.size() - z.stream.avail_out;
            output_full = z.stream.avail_out == 0;
            // What was decompressed before a fault goes first, so that the verdict does not depend on where
            // the pieces of the file were cut.
            if (produced > 0) {
                if (auto checked = check_.feed(
                        std::string_view(reinterpret_cast<const char*>(z.piece.data()), produced));
                    !checked) {
                    return refuse(std::move(checked.error()));
                }
            }
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                const std::string cause =
                    z.stream.msg != nullptr ? z.stream.msg : "error " + std::to_string(result);
                return refuse(Error(z.members_ended > 0
                                        ? "the archive holds bytes after its gzip stream that begin no gzip "
                                          "member: " +
                                              cause
                                        : "the archive is not a valid gzip stream: " + cause));
            }
            if (result == Z_STREAM_END) {
                z.in_member = false;
                z.members_ended = std::min(z.members_ended + 1, 2U);
            } else if (result == Z_BUF_ERROR && produced == 0 && z.stream.avail_in == input_before) {
                if (z.stream.avail_in != 0) {
                    return refuse(Error("the archive is not a valid gzip stream: zlib made no progress"));
                }
                break; // it needs more input
            }
        }
        compressed.remove_prefix(size - z.stream.avail_in);
    }
    return {};
}

Status ArchiveReader::finish() {
    if (refused_) {
        return std::unexpected(*refused_);
    }
    if (inflater_->members_ended == 0 && !inflater_->in_member) {
        return refuse(Error("the archive is empty"));
    }
    if (inflater_->in_member) {
        return refuse(Error("the archive's gzip stream is cut short"));
    }
    if (auto finished = check_.finish(); !finished) {
        return refuse(std::move(finished.error()));
    }
    return {};
}

Status ArchiveReader::refuse(Error error) {
    refused_ = error;
    return std::unexpected(std::move(error));
}

} // namespace halvaro::archive

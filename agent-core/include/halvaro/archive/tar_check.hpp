#pragma once

#include <halvaro/archive/unpack_budget.hpp>
#include <halvaro/platform/private_folder.hpp>
#include <halvaro/support/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvaro::archive {

// Takes the bytes of a tar stream that a check has judged, in order and each once: a header once it has been
// judged, a member's data as it comes (its header claimed it), a metadata record once it has been read whole,
// and last the two blocks of zeros that end an archive. An error it returns ends the check with that error.
using TarSink = std::function<support::Status(std::string_view bytes)>;

// What a check has taken so far.
struct TarTally {
    std::uint64_t bytes = 0;   // of the stream, every byte it was fed
    std::uint64_t entries = 0; // files, folders and links
    std::uint64_t room = 0;    // what they take on the volume at the most
    friend bool operator==(const TarTally&, const TarTally&) = default;
};

// Judges a tar stream (POSIX ustar or pax, GNU or v7 headers) by its own bytes, fed in pieces of any size as
// they are read, so that an extractor is handed only an archive whose every byte was judged, and as it was
// judged. It refuses, at the first byte that shows it:
// - a stream past the budget of bytes, a member past the budget of entries, metadata records past their
//   bound (before they are held), and a member that with the reserve no longer fits the volume's free space
//   or its free inodes;
// - a member of a type an installation does not unpack (a device, a FIFO, a sparse file, a GNU volume or
//   multi-volume header, any other type), and a folder or link that carries data;
// - whatever the stream's layout leaves open to another reading: a header whose checksum, size or extended
//   records do not parse, a size set by PAX records and followed by anything but the member it sizes, data
//   after the archive's end, and an end inside a header, a member or a record.
// Each member's room is its data rounded up to the volume's blocks (at least 512 bytes) and one block more;
// every other byte of the stream (metadata records, the end and the zeros after it) counts as room too, the
// end's once the stream has ended. Each refusal comes at the byte of the stream that shows it, so the
// verdict does not depend on how the stream was cut into pieces. Every error names its
// cause, under no context, and a refused check stays refused.
// Thread: not synchronised; one owner at a time.
class TarCheck {
public:
    TarCheck(UnpackBudget budget, platform::VolumeSpace space, TarSink sink = {});

    [[nodiscard]] support::Status feed(std::string_view bytes);
    // At the end of the stream. An archive must leave the reserve free also when it holds nothing. The sink
    // gets the end's blocks of zeros that the stream did not carry (all of them, when it ended with a header
    // boundary and no end).
    [[nodiscard]] support::Status finish();
    // The error the check refused the stream with, if it did.
    [[nodiscard]] support::Status verdict() const;
    [[nodiscard]] const TarTally& tally() const noexcept { return tally_; }

private:
    // What the check is in the middle of.
    enum class State { header, data, metadata, end };

    support::Status take_header();
    support::Status take_member(char type, std::uint64_t size, const std::string& name);
    support::Status take_metadata();
    support::Status take_pax_records(std::string_view records, bool global);
    support::Status take_pax_record(std::string_view key, std::string_view value, bool global);
    support::Status take_end_zeros(std::string_view zeros);
    support::Status count(std::uint64_t bytes);
    support::Status claim_room(std::uint64_t room);
    support::Status check_room();
    support::Status pass_on(std::string_view bytes);
    support::Status refuse(support::Error error);
    [[nodiscard]] std::string pending_name() const;

    UnpackBudget budget_;
    platform::VolumeSpace space_;
    TarSink sink_;
    State state_ = State::header;
    std::array<char, 512> block_{};
    std::size_t block_fill_ = 0;
    // State::data: the member's data and padding still to come.
    std::uint64_t data_left_ = 0;
    std::string member_name_;
    // State::metadata: the record's header, data and padding as read, and what is still to come of them.
    std::string metadata_;
    std::uint64_t metadata_left_ = 0;
    std::uint64_t metadata_size_ = 0;
    char metadata_type_ = 0;
    // What the records before the next member set, and their bytes together.
    std::optional<std::uint64_t> pax_size_;
    std::optional<std::string> pax_path_;
    std::optional<std::string> long_name_;
    std::uint64_t pending_metadata_bytes_ = 0;
    std::uint64_t global_metadata_bytes_ = 0;
    // State::end: the zeros of the end read, and those passed on so far.
    std::uint64_t end_bytes_ = 0;
    std::uint64_t end_passed_ = 0;
    TarTally tally_;
    std::optional<support::Error> refused_;
};

} // namespace halvaro::archive

// The engine archive's reader: the first byte chooses how the rest is read, as a tar stream by the check
// alone or as a gzip-compressed archive by the reader, and the size of the pieces it is fed in. The verdict
// and what is handed on do not depend on the pieces; what is handed on is a prefix of the stream, and, when
// the stream is accepted, the stream up to its end followed by a whole end, which is judged alike again.
#include "fuzz_check.hpp"

#include <halvaro/archive/archive_reader.hpp>
#include <halvaro/archive/tar_check.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace halvaro;

// Small enough that inputs reach every bound.
constexpr archive::UnpackBudget budget{.bytes = 256 * 1024,
                                       .entries = 16,
                                       .metadata_bytes = 2048,
                                       .free_space_reserve = 4096,
                                       .free_inode_reserve = 4};
constexpr platform::VolumeSpace space{
    .available_bytes = 512 * 1024, .block_size = 4096, .available_inodes = 24};

struct Outcome {
    support::Status status;
    std::string passed;
    archive::TarTally tally;
};

template <class Reader>
Outcome read(std::string_view input, std::size_t piece) {
    Outcome outcome;
    Reader reader(budget, space, [&outcome](std::string_view bytes) {
        outcome.passed.append(bytes);
        return support::Status();
    });
    for (std::size_t at = 0; at < input.size() && outcome.status; at += piece) {
        outcome.status = reader.feed(input.substr(at, piece));
    }
    if (outcome.status) {
        outcome.status = reader.finish();
    }
    outcome.tally = reader.tally();
    return outcome;
}

template <class Reader>
void check_reader(std::string_view input, std::size_t piece, bool tar_stream) {
    const Outcome whole = read<Reader>(input, input.size() + 1);
    const Outcome pieces = read<Reader>(input, piece);
    fuzz::check(whole.status == pieces.status, "the verdict does not depend on the pieces");
    fuzz::check(whole.status || whole.status.error().depth() == 1, "a refusal names its cause alone");
    fuzz::check(whole.tally.entries <= budget.entries, "no more entries than the budget are taken");
    if (!whole.status) {
        if (tar_stream) {
            fuzz::check(input.starts_with(whole.passed) && input.starts_with(pieces.passed),
                        "a refused stream hands on only what it read");
        }
        return;
    }
    fuzz::check(whole.passed == pieces.passed && whole.tally == pieces.tally,
                "what is handed on does not depend on the pieces");
    fuzz::check(whole.tally.bytes <= budget.bytes, "no more bytes than the budget are taken");
    fuzz::check(whole.tally.room + budget.free_space_reserve <= space.available_bytes,
                "the reserve stays free");
    fuzz::check(whole.passed.size() >= 1024 &&
                    whole.passed.substr(whole.passed.size() - 1024) == std::string(1024, '\0'),
                "the extractor is handed a whole end");
    fuzz::check(whole.passed.size() <= whole.tally.bytes + 1024, "nothing is handed on twice");
    if (tar_stream) {
        const std::string_view judged = std::string_view(whole.passed).substr(0, whole.passed.size() - 1024);
        fuzz::check(input.starts_with(judged), "an accepted stream is handed on as it was read");
    }
    const Outcome again = read<archive::TarCheck>(whole.passed, whole.passed.size() + 1);
    fuzz::check(again.status && again.passed == whole.passed && again.tally.entries == whole.tally.entries,
                "what is handed on is judged alike again");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The lowest bit chooses the reader, the others the piece length.
    const bool tar_stream = (data[0] & 1U) == 0;
    const std::size_t piece = static_cast<std::size_t>(data[0] >> 1U) * 13 + 1;
    const std::string_view input = fuzz::as_text(data + 1, size - 1);
    if (tar_stream) {
        check_reader<archive::TarCheck>(input, piece, true);
    } else {
        check_reader<archive::ArchiveReader>(input, piece, false);
    }
    return 0;
}

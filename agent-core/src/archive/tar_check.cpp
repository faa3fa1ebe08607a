#include <halvaro/archive/tar_check.hpp>
#include <halvaro/support/printable.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace halvaro::archive {

using support::Error;
using support::Status;

namespace {

constexpr std::size_t tar_block = 512;
// The end of an archive: two blocks of zeros.
constexpr std::uint64_t end_of_archive_bytes = 2 * tar_block;
// What is shown of a name from the archive in an error.
constexpr std::size_t shown_name_limit = 200;

struct HeaderField {
    std::size_t offset;
    std::size_t size;
};
// Where every kind of header (POSIX, GNU, v7) keeps these.
constexpr HeaderField name_field{0, 100};
constexpr HeaderField size_field{124, 12};
constexpr HeaderField checksum_field{148, 8};
constexpr std::size_t type_offset = 156;
// POSIX headers only: GNU's keep other fields where POSIX keeps the prefix.
constexpr HeaderField magic_field{257, 6};
constexpr HeaderField prefix_field{345, 155};

using Block = std::array<char, tar_block>;

std::string_view field_of(const Block& block, HeaderField field) {
    return {block.data() + field.offset, field.size};
}

std::string_view up_to_nul(std::string_view text) {
    return text.substr(0, std::min(text.find('\0'), text.size()));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// `count` units of `unit` bytes, or the largest value where that does not fit.
std::uint64_t saturating_units(std::uint64_t count, std::uint64_t unit) {
    return count > std::numeric_limits<std::uint64_t>::max() / unit
               ? std::numeric_limits<std::uint64_t>::max()
               : count * unit;
}

std::uint64_t blocks_of(std::uint64_t bytes, std::uint64_t unit) {
    return bytes / unit + (bytes % unit != 0 ? 1 : 0);
}

// A number of a header: octal digits after any spaces, ended by a space, a NUL or the field's end, with only
// those after them, as GNU tar reads them; or, where the first byte is 0x80, GNU tar's base-256 form of a
// number that no octal field holds (big-endian in the bytes after it). Nothing for anything else: a
// negative base-256 number, an empty or blank field, a digit past 7.
std::optional<std::uint64_t> header_number(std::string_view field) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (!field.empty() && static_cast<unsigned char>(field.front()) >= 0x80) {
        if (static_cast<unsigned char>(field.front()) != 0x80) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (const char c : field.substr(1)) {
            if (value > (most >> 8U)) {
                return std::nullopt;
            }
            value = (value << 8U) | static_cast<unsigned char>(c);
        }
        return value;
    }
    std::size_t at = 0;
    while (at < field.size() && field[at] == ' ') {
        ++at;
    }
    const std::size_t digits = at;
    std::uint64_t value = 0;
    for (; at < field.size() && field[at] >= '0' && field[at] <= '7'; ++at) {
        if (value > (most >> 3U)) {
            return std::nullopt;
        }
        value = (value << 3U) | static_cast<std::uint64_t>(field[at] - '0');
    }
    if (at == digits) {
        return std::nullopt;
    }
    for (; at < field.size(); ++at) {
        if (field[at] != ' ' && field[at] != '\0') {
            return std::nullopt;
        }
    }
    return value;
}

// A PAX record's decimal number: digits only.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    const char* const first = text.data();
    const char* const end = first + text.size();
    const auto [stop, parsed] = std::from_chars(first, end, value);
    if (text.empty() || text.front() == '+' || text.front() == '-' || parsed != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

bool is_zero(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// The checksum is the sum of the header's bytes with its own field read as spaces; GNU tar also takes the
// sum of them as signed bytes, which some old writers made.
bool checksum_matches(const Block& block) {
    const auto stored = header_number(field_of(block, checksum_field));
    if (!stored) {
        return false;
    }
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < block.size(); ++i) {
        const bool in_field = i >= checksum_field.offset && i < checksum_field.offset + checksum_field.size;
        const char byte = in_field ? ' ' : block[i];
        unsigned_sum += static_cast<unsigned char>(byte);
        signed_sum += static_cast<signed char>(byte);
    }
    return *stored == unsigned_sum || (signed_sum >= 0 && *stored == static_cast<std::uint64_t>(signed_sum));
}

std::string header_name(const Block& block) {
    std::string name(up_to_nul(field_of(block, name_field)));
    const std::string_view prefix = up_to_nul(field_of(block, prefix_field));
    if (field_of(block, magic_field) == std::string_view("ustar\0", 6) && !prefix.empty()) {
        name = std::string(prefix) + "/" + name;
    }
    return name;
}

bool is_metadata(char type) {
    // PAX extended and global headers, GNU long names and long link targets.
    return type == 'x' || type == 'g' || type == 'L' || type == 'K';
}

// What the type names, when it is none that an installation unpacks: files ('0', '\0' in old archives,
// '7' contiguous), hard and symbolic links ('1', '2') and folders ('5').
std::optional<std::string_view> refused_kind(char type) {
    switch (type) {
    case '0':
    case '\0':
    case '7':
    case '1':
    case '2':
    case '5':
        return std::nullopt;
    case '3':
        return "a character device";
    case '4':
        return "a block device";
    case '6':
        return "a FIFO";
    case 'S':
        return "a sparse file";
    case 'V':
        return "a volume label";
    case 'M':
        return "the rest of a file from another volume";
    default:
        return "an entry of another kind";
    }
}

// The entries that carry no data of their own, as the extractor reads them: a size beside them would leave
// it to the extractor whether what follows is data or the next header.
std::optional<std::string_view> dataless_kind(char type, std::string_view name) {
    switch (type) {
    case '1':
        return "a hard link";
    case '2':
        return "a symbolic link";
    case '5':
        return "a folder";
    default:
        return name.ends_with('/') ? std::optional<std::string_view>("an entry named as a folder")
                                   : std::nullopt;
    }
}

Error holds(const std::string& name, std::string_view kind) {
    const std::string what = name.empty()
                                 ? std::string(kind)
                                 : support::printable(name, shown_name_limit) + ", " + std::string(kind);
    return Error("the archive holds " + what + "; an installation unpacks only files, folders and links");
}

Error too_many_bytes(std::uint64_t limit) {
    return Error("the archive unpacks to more than " + std::to_string(limit) +
                 " bytes, more than an installation unpacks");
}

Error malformed_records() {
    return Error("the archive's PAX extended header is malformed");
}

} // namespace

TarCheck::TarCheck(UnpackBudget budget, platform::VolumeSpace space, TarSink sink)
    : budget_(budget)
    , space_(space)
    , sink_(std::move(sink)) {
    space_.block_size = std::max<std::uint64_t>(space_.block_size, tar_block);
}

Status TarCheck::feed(std::string_view bytes) {
    if (refused_) {
        return std::unexpected(*refused_);
    }
    while (!bytes.empty()) {
        Status taken;
        switch (state_) {
        case State::header: {
            const std::size_t n = std::min(tar_block - block_fill_, bytes.size());
            std::copy_n(bytes.begin(), n, block_.begin() + static_cast<std::ptrdiff_t>(block_fill_));
            block_fill_ += n;
            bytes.remove_prefix(n);
            taken = count(n);
            if (taken && block_fill_ == tar_block) {
                block_fill_ = 0;
                taken = take_header();
            }
            break;
        }
        case State::data: {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, bytes.size()));
            taken = count(n);
            if (taken) {
                taken = pass_on(bytes.substr(0, n));
            }
            bytes.remove_prefix(n);
            data_left_ -= n;
            if (data_left_ == 0) {
                state_ = State::header;
            }
            break;
        }
        case State::metadata: {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(metadata_left_, bytes.size()));
            taken = count(n);
            metadata_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            metadata_left_ -= n;
            if (taken && metadata_left_ == 0) {
                taken = take_metadata();
            }
            break;
        }
        case State::end: {
            // Each refusal at the byte that shows it, wherever the pieces were cut: the budget's at the first
            // byte past it, and the one of data after the end at its first byte.
            const std::size_t zeros = std::min(bytes.find_first_not_of('\0'), bytes.size());
            taken = count(zeros);
            if (taken) {
                taken = take_end_zeros(bytes.substr(0, zeros));
            }
            if (taken && zeros < bytes.size()) {
                taken = count(1);
                if (taken) {
                    taken = refuse(Error("the archive holds data after its end"));
                }
            }
            bytes = {};
            break;
        }
        }
        if (!taken) {
            return taken;
        }
    }
    return {};
}

Status TarCheck::finish() {
    if (refused_) {
        return std::unexpected(*refused_);
    }
    switch (state_) {
    case State::header:
        if (block_fill_ != 0) {
            return refuse(Error("the archive ends inside a header"));
        }
        break;
    case State::data:
        return refuse(Error("the archive ends inside " + support::printable(member_name_, shown_name_limit)));
    case State::metadata:
        return refuse(Error("the archive ends inside a metadata record"));
    case State::end:
        break;
    }
    // The end's room is taken here, at the end of the stream, so that a refusal for room never comes before
    // one that a byte of the end shows, wherever the pieces were cut.
    if (auto claimed = claim_room(end_bytes_); !claimed) {
        return claimed;
    }
    // The extractor is handed a whole end, also where the stream carried less of it.
    if (end_passed_ < end_of_archive_bytes) {
        const std::string zeros(end_of_archive_bytes - end_passed_, '\0');
        end_passed_ = end_of_archive_bytes;
        if (auto passed = pass_on(zeros); !passed) {
            return passed;
        }
    }
    return check_room();
}

Status TarCheck::verdict() const {
    if (refused_) {
        return std::unexpected(*refused_);
    }
    return {};
}

Status TarCheck::take_header() {
    if (is_zero(std::string_view(block_.data(), block_.size()))) {
        state_ = State::end;
        return take_end_zeros(std::string_view(block_.data(), block_.size()));
    }
    if (!checksum_matches(block_)) {
        return refuse(Error("the archive's header at byte " + std::to_string(tally_.bytes - tar_block) +
                            " is damaged: its checksum does not match"));
    }
    const char type = block_[type_offset];
    const auto size = header_number(field_of(block_, size_field));
    if (!is_metadata(type)) {
        const std::string name = long_name_.value_or(pax_path_.value_or(header_name(block_)));
        if (!size) {
            return refuse(
                Error("the archive gives no size for " + support::printable(name, shown_name_limit)));
        }
        return take_member(type, pax_size_.value_or(*size), name);
    }
    if (!size) {
        return refuse(Error("the archive gives no size for a metadata record"));
    }
    // A size that PAX records set is the next member's, and the extractor could read it as this header's.
    if (pax_size_) {
        return refuse(Error("the archive's PAX records set a size that no member follows"));
    }
    const std::uint64_t bound = budget_.metadata_bytes;
    if (*size > bound - std::min(pending_metadata_bytes_, bound) ||
        (type == 'g' && *size > bound - std::min(global_metadata_bytes_, bound))) {
        return refuse(Error("the archive holds metadata records of more than " + std::to_string(bound) +
                            " bytes, more than an installation reads"));
    }
    pending_metadata_bytes_ += *size;
    if (type == 'g') {
        global_metadata_bytes_ += *size;
    }
    metadata_type_ = type;
    metadata_size_ = *size;
    metadata_left_ = blocks_of(*size, tar_block) * tar_block;
    metadata_.assign(block_.data(), block_.size());
    if (auto claimed = claim_room(tar_block + metadata_left_); !claimed) {
        return claimed;
    }
    state_ = State::metadata;
    return metadata_left_ == 0 ? take_metadata() : Status();
}

Status TarCheck::take_member(char type, std::uint64_t size, const std::string& name) {
    if (const auto kind = refused_kind(type)) {
        return refuse(holds(name, *kind));
    }
    if (const auto kind = dataless_kind(type, name); kind && size != 0) {
        return refuse(Error("the archive holds " + support::printable(name, shown_name_limit) + ", " +
                            std::string(*kind) + " that carries " + std::to_string(size) + " bytes of data"));
    }
    if (tally_.entries >= budget_.entries) {
        return refuse(Error("the archive holds more than " + std::to_string(budget_.entries) +
                            " entries, more than an installation unpacks"));
    }
    ++tally_.entries;
    // Refused at once when its header claims more than the budget leaves; what is counted is what arrives.
    if (size > budget_.bytes - std::min(tally_.bytes, budget_.bytes)) {
        return refuse(too_many_bytes(budget_.bytes));
    }
    if (auto claimed =
            claim_room(saturating_units(blocks_of(size, space_.block_size) + 1, space_.block_size));
        !claimed) {
        return claimed;
    }
    if (auto passed = pass_on(std::string_view(block_.data(), block_.size())); !passed) {
        return passed;
    }
    pax_size_.reset();
    pax_path_.reset();
    long_name_.reset();
    pending_metadata_bytes_ = 0;
    member_name_ = name;
    data_left_ = blocks_of(size, tar_block) * tar_block;
    state_ = data_left_ == 0 ? State::header : State::data;
    return {};
}

Status TarCheck::take_metadata() {
    const std::string_view data = std::string_view(metadata_).substr(tar_block, metadata_size_);
    Status taken;
    switch (metadata_type_) {
    case 'x':
        taken = take_pax_records(data, false);
        break;
    case 'g':
        taken = take_pax_records(data, true);
        break;
    case 'L':
        long_name_ = std::string(up_to_nul(data));
        break;
    default: // 'K', a link's target: nothing here depends on it
        break;
    }
    if (taken) {
        taken = pass_on(metadata_);
    }
    std::string().swap(metadata_);
    state_ = State::header;
    return taken;
}

// Records of "<length> <key>=<value>\n", the length counting the whole record.
Status TarCheck::take_pax_records(std::string_view records, bool global) {
    while (!records.empty()) {
        const std::size_t space = records.find(' ');
        if (space == std::string_view::npos) {
            return refuse(malformed_records());
        }
        const auto length = decimal(records.substr(0, space));
        if (!length || *length < space + 3 || *length > records.size()) {
            return refuse(malformed_records());
        }
        const std::string_view record = records.substr(0, static_cast<std::size_t>(*length));
        const std::string_view pair = record.substr(space + 1, record.size() - space - 2);
        const std::size_t equals = pair.find('=');
        if (record.back() != '\n' || equals == std::string_view::npos || equals == 0) {
            return refuse(malformed_records());
        }
        if (auto taken = take_pax_record(pair.substr(0, equals), pair.substr(equals + 1), global); !taken) {
            return taken;
        }
        records.remove_prefix(record.size());
    }
    return {};
}

Status TarCheck::take_pax_record(std::string_view key, std::string_view value, bool global) {
    // Every GNU format of sparse members keeps its map in these (0.0, 0.1) or names its form with them (1.0).
    if (key.starts_with("GNU.sparse.")) {
        return refuse(holds(pending_name(), "a sparse file"));
    }
    if (key == "size") {
        if (global) {
            return refuse(Error("the archive's global PAX records set the size of every member"));
        }
        const auto size = decimal(value);
        if (!size) {
            return refuse(malformed_records());
        }
        pax_size_ = size;
    } else if (key == "path" && !global) {
        pax_path_ = std::string(value);
    }
    return {};
}

Status TarCheck::take_end_zeros(std::string_view zeros) {
    end_bytes_ += zeros.size();
    const auto passed =
        static_cast<std::size_t>(std::min<std::uint64_t>(end_of_archive_bytes - end_passed_, zeros.size()));
    end_passed_ += passed;
    return pass_on(zeros.substr(0, passed));
}

Status TarCheck::count(std::uint64_t bytes) {
    tally_.bytes = saturating_add(tally_.bytes, bytes);
    if (tally_.bytes > budget_.bytes) {
        return refuse(too_many_bytes(budget_.bytes));
    }
    return {};
}

Status TarCheck::claim_room(std::uint64_t room) {
    tally_.room = saturating_add(tally_.room, room);
    return check_room();
}

Status TarCheck::check_room() {
    const std::uint64_t free = space_.available_bytes;
    if (tally_.room > free || budget_.free_space_reserve > free - tally_.room) {
        return refuse(Error("the archive does not fit on the volume: it takes at least " +
                            std::to_string(tally_.room) + " bytes, and of the " + std::to_string(free) +
                            " bytes free there " + std::to_string(budget_.free_space_reserve) +
                            " stay free"));
    }
    if (const auto inodes = space_.available_inodes;
        inodes && (tally_.entries > *inodes || budget_.free_inode_reserve > *inodes - tally_.entries)) {
        return refuse(Error("the archive does not fit on the volume: it holds at least " +
                            std::to_string(tally_.entries) + " entries, and of the " +
                            std::to_string(*inodes) + " more files that can be made there " +
                            std::to_string(budget_.free_inode_reserve) + " stay free"));
    }
    return {};
}

Status TarCheck::pass_on(std::string_view bytes) {
    if (!sink_ || bytes.empty()) {
        return {};
    }
    if (auto passed = sink_(bytes); !passed) {
        return refuse(std::move(passed.error()));
    }
    return {};
}

Status TarCheck::refuse(Error error) {
    refused_ = error;
    return std::unexpected(std::move(error));
}

std::string TarCheck::pending_name() const {
    return long_name_.value_or(pax_path_.value_or(""));
}

} // namespace halvaro::archive

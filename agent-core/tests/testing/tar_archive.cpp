#include <halvaro/testing/tar_archive.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvaro::testing {

namespace {

constexpr std::size_t block = 512;

// Writes `value` as `width - 1` octal digits and a NUL at `field`; a value that needs more digits, which
// snprintf would cut short, is refused.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
    if ((value >> (3 * (width - 1))) != 0) {
        throw std::invalid_argument("tar number too large for its field: " + std::to_string(value));
    }
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
}

// A file's size: octal where it fits, else GNU tar's base-256 form (a leading 0x80, then big-endian).
void put_size(char* field, std::uint64_t value) {
    constexpr std::size_t width = 12;
    if ((value >> (3 * (width - 1))) == 0) {
        put_octal(field, width, value);
        return;
    }
    field[0] = static_cast<char>(0x80);
    for (std::size_t i = width - 1; i > 0; --i, value >>= 8) {
        field[i] = static_cast<char>(value & 0xFFU);
    }
}

void put_text(char* field, std::size_t width, std::string_view text) {
    if (text.size() > width) {
        throw std::invalid_argument("tar field too long: " + std::string(text));
    }
    std::copy(text.begin(), text.end(), field);
}

char type_flag(TarMember::Type type) {
    switch (type) {
    case TarMember::Type::file:
        return '0';
    case TarMember::Type::hard_link:
        return '1';
    case TarMember::Type::symbolic_link:
        return '2';
    case TarMember::Type::character_device:
        return '3';
    case TarMember::Type::folder:
        return '5';
    case TarMember::Type::fifo:
        return '6';
    case TarMember::Type::pax:
        return 'x';
    case TarMember::Type::pax_global:
        return 'g';
    case TarMember::Type::long_name:
        return 'L';
    case TarMember::Type::long_link:
        return 'K';
    }
    return '0';
}

bool carries_data(TarMember::Type type) {
    switch (type) {
    case TarMember::Type::file:
    case TarMember::Type::pax:
    case TarMember::Type::pax_global:
    case TarMember::Type::long_name:
    case TarMember::Type::long_link:
        return true;
    default:
        return false;
    }
}

// What the member carries after its header, `zeros` aside.
std::uint64_t carried(const TarMember& member) {
    return carries_data(member.type) ? member.content.size() + member.zeros : 0;
}

std::string header(const TarMember& member) {
    std::array<char, block> h{};
    std::string_view name = member.name;
    std::string_view prefix;
    if (name.size() > 100) {
        // ustar keeps a long name's leading folders apart, split at a "/".
        const std::size_t split = name.rfind('/', 155);
        if (split == std::string_view::npos || name.size() - split - 1 > 100) {
            throw std::invalid_argument("tar name too long: " + member.name);
        }
        prefix = name.substr(0, split);
        name.remove_prefix(split + 1);
    }
    put_text(&h[0], 100, name);
    put_octal(&h[100], 8, member.mode);
    put_octal(&h[108], 8, 4242);
    put_octal(&h[116], 8, 4242);
    put_size(&h[124], member.declared_size.value_or(carried(member)));
    put_octal(&h[136], 12, 1'700'000'000);
    h[156] = member.type_flag != 0 ? member.type_flag : type_flag(member.type);
    put_text(&h[157], 100, member.link);
    put_text(&h[257], 6, std::string_view("ustar\0", 6));
    put_text(&h[263], 2, "00");
    if (member.type == TarMember::Type::character_device) {
        // The null device's numbers.
        put_octal(&h[329], 8, 1);
        put_octal(&h[337], 8, 3);
    }
    put_text(&h[345], 155, prefix);
    // The checksum is taken with its own field read as spaces.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (const char c : h) {
        sum += static_cast<unsigned char>(c);
    }
    std::snprintf(&h[148], 8, "%06o", sum);
    h[155] = ' ';
    return {h.begin(), h.end()};
}

constexpr std::uint32_t crc_polynomial = 0xEDB88320U;

// The CRC-32 register (before its final inversion) after `bytes`.
std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (crc_polynomial & (0U - (crc & 1U)));
        }
    }
    return crc;
}

// A linear map of CRC registers, as the images of its 32 bits.
using CrcMap = std::array<std::uint32_t, 32>;

std::uint32_t crc_image(const CrcMap& map, std::uint32_t crc) {
    std::uint32_t image = 0;
    for (std::size_t bit = 0; crc != 0; ++bit, crc >>= 1) {
        image ^= (crc & 1U) != 0 ? map[bit] : 0;
    }
    return image;
}

CrcMap crc_square(const CrcMap& map) {
    CrcMap twice{};
    for (std::size_t bit = 0; bit < map.size(); ++bit) {
        twice[bit] = crc_image(map, map[bit]);
    }
    return twice;
}

// The register after `count` more zero bytes, in about 64 squarings rather than `count` steps.
std::uint32_t crc32_zeros(std::uint32_t crc, std::uint64_t count) {
    CrcMap step{crc_polynomial}; // one zero bit
    for (std::size_t bit = 1; bit < step.size(); ++bit) {
        step[bit] = 1U << (bit - 1);
    }
    step = crc_square(crc_square(crc_square(step))); // one zero byte
    for (; count != 0; count >>= 1, step = crc_square(step)) {
        if ((count & 1U) != 0) {
            crc = crc_image(step, crc);
        }
    }
    return crc;
}

// A gzip member written as its deflate stream is made: stored blocks for bytes, and for a run of zeros one
// block whose codes make each 258 zeros a copy of the byte before, two bits each.
class GzipWriter {
public:
    GzipWriter()
        : out_("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10) {}

    void bytes(std::string_view data) {
        pending_.append(data);
        crc_ = crc32_update(crc_, data);
        size_ += data.size();
    }

    void zeros(std::uint64_t count) {
        if (count == 0) {
            return;
        }
        store(false);
        bits(0, 1); // not the last block
        bits(2, 2); // dynamic codes
        bits(286 - 257, 5);
        bits(2 - 1, 5);
        bits(18 - 4, 4);
        // The code-length codes' lengths, in their order of transmission 16, 17, 18, 0, 8, 7, 9, 6, 10,
        // 5, 11, 4, 12, 3, 13, 2, 14, 1: "0" for 18, "10" for 1 and "11" for 2.
        for (const unsigned length : {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2}) {
            bits(length, 3);
        }
        // The literal/length codes: "10" for the literal 0, "11" for the end of the block, "0" for a copy
        // of 258; then two distance codes of one bit, "0" for a distance of 1.
        code(0b11, 2); // length 2 for 0
        unused(138);
        unused(117);   // up to 255
        code(0b11, 2); // length 2 for 256
        unused(28);    // up to 284
        code(0b10, 2); // length 1 for 285
        code(0b10, 2); // length 1 for both distance codes
        code(0b10, 2);
        code(0b10, 2);                      // a literal 0, the byte the copies repeat
        zero_bits(2 * ((count - 1) / 258)); // each copy: "0" for 258, "0" for the distance 1
        for (std::uint64_t i = 0; i < (count - 1) % 258; ++i) {
            code(0b10, 2);
        }
        code(0b11, 2); // the end of the block
        crc_ = crc32_zeros(crc_, count);
        size_ += count;
    }

    std::string finish() && {
        store(true);
        const std::uint32_t crc = ~crc_;
        for (int i = 0; i < 4; ++i) {
            out_ += static_cast<char>((crc >> (8 * i)) & 0xFFU);
        }
        for (int i = 0; i < 4; ++i) {
            out_ += static_cast<char>((size_ >> (8 * i)) & 0xFFU);
        }
        return std::move(out_);
    }

private:
    // `count` bits of `value`, the lowest first, as deflate packs its fields.
    void bits(std::uint64_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            if (used_ == 0) {
                out_ += '\0';
            }
            out_.back() =
                static_cast<char>(static_cast<unsigned char>(out_.back()) | (((value >> i) & 1U) << used_));
            used_ = (used_ + 1) % 8;
        }
    }

    // A Huffman code of `count` bits, which deflate packs from its highest bit.
    void code(unsigned value, unsigned count) {
        for (unsigned i = count; i > 0; --i) {
            bits((value >> (i - 1)) & 1U, 1);
        }
    }

    // `count` (11 to 138) symbols without a code, in the code-length code.
    void unused(unsigned count) {
        code(0, 1);
        bits(count - 11, 7);
    }

    void zero_bits(std::uint64_t count) {
        for (; count > 0 && used_ != 0; --count) {
            bits(0, 1);
        }
        out_.append(count / 8, '\0');
        bits(0, static_cast<unsigned>(count % 8));
    }

    // The pending bytes as stored blocks, the last of them final when `last`.
    void store(bool last) {
        constexpr std::size_t most = 0xFFFF;
        std::size_t at = 0;
        if (pending_.empty() && !last) {
            return;
        }
        do {
            const std::size_t size = std::min(most, pending_.size() - at);
            bits(last && at + size == pending_.size() ? 1 : 0, 1);
            bits(0, 2);
            used_ = 0; // to the byte's end
            out_ += static_cast<char>(size & 0xFFU);
            out_ += static_cast<char>(size >> 8);
            out_ += static_cast<char>(~size & 0xFFU);
            out_ += static_cast<char>((~size >> 8) & 0xFFU);
            out_.append(pending_, at, size);
            at += size;
        } while (at < pending_.size());
        pending_.clear();
    }

    std::string out_;
    unsigned used_ = 0; // bits used of the last byte of `out_`; 0: none, a new byte comes
    std::string pending_;
    std::uint32_t crc_ = 0xFFFFFFFFU;
    std::uint64_t size_ = 0;
};

// Writes the stream of `members` to `out`, which takes bytes and runs of zeros.
template <class Out>
void write_members(const std::vector<TarMember>& members, Out& out) {
    for (const TarMember& member : members) {
        out.bytes(header(member));
        if (carries_data(member.type)) {
            out.bytes(member.content);
            out.zeros(member.zeros);
            out.bytes(std::string((block - carried(member) % block) % block, '\0'));
        }
    }
    out.bytes(std::string(2 * block, '\0'));
}

struct PlainWriter {
    std::string out;
    void bytes(std::string_view data) { out.append(data); }
    void zeros(std::uint64_t count) { out.append(count, '\0'); }
};

} // namespace

std::string pax_records(const std::vector<std::pair<std::string, std::string>>& records) {
    std::string text;
    for (const auto& [key, value] : records) {
        const std::size_t rest = 1 + key.size() + 1 + value.size() + 1;
        // The length counts its own digits.
        std::size_t length = rest + 1;
        while (std::to_string(length).size() + rest != length) {
            ++length;
        }
        text.append(std::to_string(length)).append(" ").append(key).append("=").append(value).append("\n");
    }
    return text;
}

std::string tar(const std::vector<TarMember>& members) {
    PlainWriter plain;
    write_members(members, plain);
    return std::move(plain.out);
}

std::string gzip_stored(std::string_view bytes) {
    GzipWriter gzip;
    gzip.bytes(bytes);
    return std::move(gzip).finish();
}

std::string tar_gz(const std::vector<TarMember>& members) {
    GzipWriter gzip;
    write_members(members, gzip);
    return std::move(gzip).finish();
}

} // namespace halvaro::testing

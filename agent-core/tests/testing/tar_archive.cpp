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
    case TarMember::Type::folder:
        return '5';
    }
    return '0';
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
    put_octal(&h[124], 12, member.type == TarMember::Type::file ? member.content.size() : 0);
    put_octal(&h[136], 12, 1'700'000'000);
    h[156] = type_flag(member.type);
    put_text(&h[157], 100, member.link);
    put_text(&h[257], 6, std::string_view("ustar\0", 6));
    put_text(&h[263], 2, "00");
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

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

void put_le32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFFU);
    }
}

// A gzip member whose deflate stream is made of stored blocks.
std::string gzip_stored(std::string_view data) {
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    constexpr std::size_t most = 0xFFFF;
    std::size_t at = 0;
    do {
        const std::size_t size = std::min(most, data.size() - at);
        const bool last = at + size == data.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(size & 0xFFU);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(~size & 0xFFU);
        out += static_cast<char>((~size >> 8) & 0xFFU);
        out.append(data.substr(at, size));
        at += size;
    } while (at < data.size());
    put_le32(out, crc32(data));
    put_le32(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

} // namespace

std::string tar_gz(const std::vector<TarMember>& members) {
    std::string tar;
    for (const TarMember& member : members) {
        tar += header(member);
        if (member.type == TarMember::Type::file) {
            tar += member.content;
            tar.append((block - member.content.size() % block) % block, '\0');
        }
    }
    tar.append(2 * block, '\0');
    return gzip_stored(tar);
}

} // namespace halvaro::testing

#include "halvaro/app/link_rule.hpp"

#include <halvaro/support/utf8.hpp>

#include <array>

namespace halvaro::app {
namespace {

bool is_word(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Decodes the code point that starts at `bytes[at]` of well-formed UTF-8 and moves `at` past it.
char32_t next_code_point(std::string_view bytes, std::size_t& at) noexcept {
    const auto lead = static_cast<unsigned char>(bytes[at++]);
    if (lead < 0x80) {
        return lead;
    }
    const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    char32_t code = lead & (0x3F >> more);
    for (int i = 0; i < more; ++i) {
        code = (code << 6) | (static_cast<unsigned char>(bytes[at++]) & 0x3F);
    }
    return code;
}

// Control characters (C0, DEL, C1) and the code points Unicode counts as white space.
bool is_control_or_space(char32_t c) noexcept {
    if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) {
        return true;
    }
    return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

bool link_address_allowed(std::string_view address) {
    if (address.size() > link_address_limit || !support::is_valid_utf8(address)) {
        return false;
    }
    for (std::size_t at = 0; at < address.size();) {
        if (is_control_or_space(next_code_point(address, at))) {
            return false;
        }
    }
    // The scheme part of the pattern, compared as the pattern is written: letter case matters.
    constexpr std::array schemes{std::string_view("mailto:"), std::string_view("tel:"),
                                 std::string_view("http://"), std::string_view("https://")};
    for (const std::string_view scheme : schemes) {
        if (!address.starts_with(scheme)) {
            continue;
        }
        // "\w+" then ".+": one word character (the "+" can give back all but one), then at least one more
        // character, which is no line feed since none passed the check above.
        const std::string_view rest = address.substr(scheme.size());
        if (rest.size() >= 2 && is_word(rest[0])) {
            return true;
        }
    }
    return false;
}

} // namespace halvaro::app

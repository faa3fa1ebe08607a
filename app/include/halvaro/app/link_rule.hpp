#pragma once

#include <cstddef>
#include <string_view>

namespace halvaro::app {

// The longest address the link opener hands on.
inline constexpr std::size_t link_address_limit = std::size_t{8} * 1024;

// True when the link opener may hand `address` to the system's default handler: it matches
// "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+" (schemes in lower case only, \w being ASCII letters, digits
// and "_"), is well-formed UTF-8 of at most `link_address_limit` bytes, and holds no control character and
// no white space. Checked by hand, in one pass: no regex engine's recursion limit applies. Thread-safe.
[[nodiscard]] bool link_address_allowed(std::string_view address);

} // namespace halvaro::app

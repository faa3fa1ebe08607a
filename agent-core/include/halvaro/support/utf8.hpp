#pragma once

#include <string>
#include <string_view>

namespace halvaro::support {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

} // namespace halvaro::support

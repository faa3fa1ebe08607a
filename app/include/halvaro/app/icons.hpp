#pragma once

#include <span>

namespace halvaro::app {

// The sizes the product icon is rendered at, in pixels (square).
inline constexpr int icon_sizes[] = {16, 24, 32, 48, 64, 128, 256};

// The product icon of `size` pixels as PNG bytes, compiled into the program; empty for a size it lacks.
// Thread-safe: constant data.
[[nodiscard]] std::span<const unsigned char> icon_png(int size);

} // namespace halvaro::app

#pragma once

#include "halvaro/app/version.hpp"

#include <string_view>

namespace halvaro::app {

inline constexpr std::string_view product_name = "Halvaro Node Agent";
// Keys the single-instance guard and names the desktop entry and icons.
inline constexpr std::string_view app_identifier = "com.halvaro.nodeagent";
// The label of the one window.
inline constexpr std::string_view main_window_label = "main";

struct WindowGeometry {
    int width;
    int height;
};
inline constexpr WindowGeometry main_window_size{1400, 900};
inline constexpr WindowGeometry main_window_minimum{1000, 700};

// One line for `--version` and diagnostics: "Halvaro Node Agent 0.2.2".
std::string_view product_line();

} // namespace halvaro::app

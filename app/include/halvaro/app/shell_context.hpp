#pragma once

#include <halvaro/app/identity.hpp>

#include <string_view>

namespace halvaro::app {

struct WindowSettings {
    std::string_view label;
    std::string_view title;
    WindowGeometry size;    // at creation, in logical pixels
    WindowGeometry minimum; // no upper limit
    std::string_view entry_page;
};

// Everything the window shell needs before its loop starts; fixed when the program is built.
struct ShellContext {
    std::string_view product_name;
    std::string_view version;
    VersionNumbers version_numbers; // `version` in numbers
    std::string_view identifier;
    WindowSettings main_window;
    // The page's origin: the embedded files are served under this scheme and host, and nothing else may
    // show in the window or reach the native side.
    std::string_view page_scheme;
    std::string_view page_host;
};

inline constexpr ShellContext shell_context{
    .product_name = product_name,
    .version = app_version,
    .version_numbers = app_version_numbers,
    .identifier = app_identifier,
    .main_window =
        {
            .label = main_window_label,
            .title = product_name,
            .size = main_window_size,
            .minimum = main_window_minimum,
            .entry_page = "index.html",
        },
    .page_scheme = "app",
    .page_host = "localhost",
};

} // namespace halvaro::app

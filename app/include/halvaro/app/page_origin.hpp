#pragma once

#include <halvaro/app/shell_context.hpp>

#include <string>
#include <string_view>

namespace halvaro::app {

// "app://localhost/": the page's origin as the start of every address on it.
[[nodiscard]] std::string page_origin_prefix(const ShellContext& context);

// True when `address` is on the page's origin: the scheme and host exactly, no port, no user part. Only
// such documents may show in the window and reach the native side.
[[nodiscard]] bool is_page_address(std::string_view address, const ShellContext& context);

} // namespace halvaro::app

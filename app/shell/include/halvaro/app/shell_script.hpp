#pragma once

#include <string_view>

namespace halvaro::app {

// The page-side script of the shell (resources/shell.js), embedded at build time.
extern const std::string_view shell_script;

} // namespace halvaro::app

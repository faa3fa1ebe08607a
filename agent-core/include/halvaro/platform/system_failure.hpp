#pragma once

#include <halvaro/support/error.hpp>

#include <expected>
#include <string>

// POSIX only: for the Linux implementation files here and the desktop program's own system code.
namespace halvaro::platform {

// A failed system call as an error value: the system's text for `code` (an errno value), under `context`,
// what was being done ("opening {path}"). An empty context leaves the system's text alone, for functions
// whose callers say what was being done.
[[nodiscard]] std::unexpected<support::Error> system_failure(std::string context, int code);

} // namespace halvaro::platform

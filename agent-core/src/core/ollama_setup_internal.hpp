#pragma once

#include <halvaro/support/error.hpp>

#include <filesystem>
#include <string_view>

// Shared by the local-engine manager's source files only.
namespace halvaro::core::detail {

// What the engine's HTTP client reports for a final status it counts as failure.
[[nodiscard]] support::Error status_error(unsigned status, std::string_view url);

// Whether the engine folder `engine` (a plain name) in `root` holds the engine program that the status check
// and the server start run: "bin/ollama", a regular file that this process may run, where it,
// the folders on its way and `root` pass `platform::check_private_entry`. Blocking work. Errors: "checking
// {path}" over the cause (the system's text for a missing entry, "it is a symbolic link", ...).
[[nodiscard]] support::Status check_engine_program(const std::filesystem::path& root,
                                                   const std::filesystem::path& engine);

} // namespace halvaro::core::detail

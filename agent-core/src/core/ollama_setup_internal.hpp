#pragma once

#include <halvaro/support/error.hpp>

#include <string_view>

// Shared by the local-engine manager's source files only.
namespace halvaro::core::detail {

// What the engine's HTTP client reports for a final status it counts as failure.
[[nodiscard]] support::Error status_error(unsigned status, std::string_view url);

} // namespace halvaro::core::detail

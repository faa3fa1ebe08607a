#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvaro::support {

// `text` cut to `limit` bytes ("..." marks a cut), with its control characters replaced by '?': for text
// from outside (a name in an archive, a tool's message) that goes into an error or onto a terminal.
[[nodiscard]] std::string printable(std::string_view text, std::size_t limit);

} // namespace halvaro::support

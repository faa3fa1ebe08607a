#pragma once

#include <cstddef>

namespace halvaro::platform {

// The processors this process may run on; 0 when the system does not say.
[[nodiscard]] std::size_t available_processors();

} // namespace halvaro::platform

#pragma once
// Temporary stand-in with the agreed declaration, until the link rule lands.

#include <string_view>

namespace halvaro::app {
bool link_address_allowed(std::string_view address);
}

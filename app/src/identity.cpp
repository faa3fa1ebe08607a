#include "halvaro/app/identity.hpp"

#include <string>

namespace halvaro::app {

std::string_view product_line() {
    static const std::string line = std::string(product_name) + " " + std::string(app_version);
    return line;
}

} // namespace halvaro::app

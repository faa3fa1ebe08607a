#include "halvaro/app/startup_config.hpp"

#include <halvaro/platform/process.hpp>

#include <cstdlib>
#include <string>

namespace halvaro::app {

core::AgentConfig load_startup_config(const std::filesystem::path& path) {
    core::AgentConfig config = core::load_config(path);
    for (const std::string_view name : platform::withheld_environment) {
        ::unsetenv(std::string(name).c_str());
    }
    return config;
}

} // namespace halvaro::app

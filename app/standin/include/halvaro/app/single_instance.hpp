#pragma once
// Temporary stand-in with the agreed declarations, until the single-instance guard lands.

#include <halvaro/support/error.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvaro::app {
struct LaunchRequest {
    std::string working_directory;
    std::vector<std::string> arguments;
};
class InstanceGuard {
public:
    int fd() const { return -1; }
    std::optional<LaunchRequest> accept() { return std::nullopt; }
};
struct HandedOver {};
struct SingleInstanceOptions {
    std::string identifier;
    std::optional<std::filesystem::path> runtime_dir;
};
support::Result<std::variant<InstanceGuard, HandedOver>>
claim_single_instance(const SingleInstanceOptions& options, const LaunchRequest& self);
} // namespace halvaro::app

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a second launch hands to the running instance: where it was started and with what arguments.
namespace halvaro::app {

struct LaunchRequest {
    std::string working_directory;
    std::vector<std::string> arguments;

    friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// The bytes a launch request travels as, and back. Decoding rejects anything that encoding cannot give.
[[nodiscard]] std::string encode_launch_request(const LaunchRequest& request);
[[nodiscard]] std::optional<LaunchRequest> decode_launch_request(std::string_view bytes);

} // namespace halvaro::app

#include "halvaro/app/launch_request.hpp"

#include <utility>

namespace halvaro::app {
namespace {

// A tag and a version, then the working folder and each argument, every one ended by a NUL byte (which no
// path or argument can hold).
constexpr std::string_view request_magic{"halvaro-launch-1\0", 17};

} // namespace

std::string encode_launch_request(const LaunchRequest& request) {
    std::string bytes(request_magic);
    bytes.append(request.working_directory).push_back('\0');
    for (const std::string& argument : request.arguments) {
        bytes.append(argument).push_back('\0');
    }
    return bytes;
}

std::optional<LaunchRequest> decode_launch_request(std::string_view bytes) {
    if (!bytes.starts_with(request_magic) || !bytes.ends_with('\0') || bytes.size() == request_magic.size()) {
        return std::nullopt;
    }
    bytes.remove_prefix(request_magic.size());
    LaunchRequest request;
    bool first = true;
    while (!bytes.empty()) {
        const auto end = bytes.find('\0');
        std::string field(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
        if (first) {
            request.working_directory = std::move(field);
            first = false;
        } else {
            request.arguments.push_back(std::move(field));
        }
    }
    return request;
}

} // namespace halvaro::app

// A launch of the program as the single-instance tests see it. Configured by its environment:
//   PROBE_RUNTIME_DIR  the folder that holds the instance's folder
//   PROBE_CWD          the working folder to start in
//   PROBE_ARGS         the launch's arguments, separated by the unit separator (0x1F)
//   PROBE_SERVE        as the primary, the number of launch requests to take before it ends;
//                      unset: it holds the claim until it is killed
// It prints "primary", then a line "request <folder>" and "arg <argument>" lines per request taken and
// "done"; or "handed-over" (exit 0); or "error <message>" (exit 1).
#include "halvaro/app/identity.hpp"
#include "halvaro/app/single_instance.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <poll.h>
#include <unistd.h>

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

} // namespace

// The test reads each line as it comes, so every line is flushed at once; an exception that escapes ends the
// probe abnormally, which the test sees as a failed run.
// NOLINTBEGIN(performance-avoid-endl,bugprone-exception-escape)
int main() {
    using namespace halvaro::app;
    if (const std::string cwd = env("PROBE_CWD"); !cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        std::cout << "error chdir" << std::endl;
        return 1;
    }
    LaunchRequest self{.working_directory = std::filesystem::current_path().string()};
    if (const std::string args = env("PROBE_ARGS"); !args.empty()) {
        std::size_t start = 0;
        for (;;) {
            const auto end = args.find('\x1f', start);
            self.arguments.push_back(args.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    auto claim = claim_single_instance(
        {.identifier = std::string(app_identifier), .runtime_dir = env("PROBE_RUNTIME_DIR")}, self);
    if (!claim) {
        std::cout << "error " << claim.error().chain() << std::endl;
        return 1;
    }
    if (std::holds_alternative<HandedOver>(*claim)) {
        std::cout << "handed-over" << std::endl;
        return 0;
    }
    auto& guard = std::get<InstanceGuard>(*claim);
    std::cout << "primary" << std::endl;
    const std::string serve = env("PROBE_SERVE");
    if (serve.empty()) {
        for (;;) {
            ::pause();
        }
    }
    for (int left = std::stoi(serve); left > 0;) {
        pollfd entry{.fd = guard.fd(), .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, 30'000) <= 0) {
            std::cout << "error no launch came" << std::endl;
            return 1;
        }
        if (const auto request = guard.accept()) {
            std::cout << "request " << request->working_directory << '\n';
            for (const auto& argument : request->arguments) {
                std::cout << "arg " << argument << '\n';
            }
            std::cout << std::flush;
            --left;
        }
    }
    std::cout << "done" << std::endl;
    return 0;
}
// NOLINTEND(performance-avoid-endl,bugprone-exception-escape)

// A program that stands in for the agent in the test of contained children: it runs one contained child
// and waits for it, the way an installation waits for `tar`, until the test kills it outright. The child
// writes its pid to the FIFO named by the first argument, then sleeps for a minute; the test sees whether
// it outlives this program.
//
// Usage: platform_contained_starter FIFO blocking|async

#include <halvaro/async/executor.hpp>
#include <halvaro/platform/process.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace platform = halvaro::platform;

int run(std::string_view fifo, std::string_view how) {
    const platform::Command command{
        .program = "/bin/sh",
        .args = {"-c", "echo $$ > \"$1\"; exec sleep 60", "sh", std::string(fifo)},
        .search_path = std::nullopt,
        .standard_output = platform::Output::discard,
        .standard_error = platform::Output::inherit,
        .working_directory = std::nullopt,
        .contained = true,
        .address_space_limit = std::nullopt};
    if (how == "blocking") {
        return platform::run_process(command) ? 0 : 1;
    }
    boost::asio::io_context io;
    int code = 1;
    boost::asio::co_spawn(
        io, platform::async_run_process(command),
        [&code](const std::exception_ptr& e, const halvaro::support::Result<platform::ProcessOutput>& ran) {
            code = !e && ran ? 0 : 1;
        });
    io.run();
    return code;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    try {
        return run(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "platform_contained_starter: " << error.what() << '\n';
    } catch (...) {
        std::cerr << "platform_contained_starter: an unknown failure\n";
    }
    return 3;
}

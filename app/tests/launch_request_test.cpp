#include "halvaro/app/launch_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvaro::app {
namespace {

TEST(LaunchRequestBytes, RoundTripAndRejectWhatEncodingCannotGive) {
    const LaunchRequest request{.working_directory = "/home/u", .arguments = {"a", "", "b c"}};
    EXPECT_EQ(decode_launch_request(encode_launch_request(request)), request);
    EXPECT_EQ(decode_launch_request(encode_launch_request({})), LaunchRequest{});
    const std::string valid = encode_launch_request(request);
    for (const std::string& garbage : {std::string(), std::string("hello"), valid.substr(0, valid.size() - 1),
                                       valid.substr(1), valid.substr(0, 17)}) {
        EXPECT_FALSE(decode_launch_request(garbage).has_value()) << garbage.size();
    }
}

} // namespace
} // namespace halvaro::app

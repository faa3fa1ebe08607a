#include <halvaro/platform/platform.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace halvaro::platform {
namespace {

using testing::ScopedEnv;

TEST(PlatformFolders, FollowTheXdgVariablesAndFallBackUnderHome) {
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
        ScopedEnv data("XDG_DATA_HOME", "/x/data");
        EXPECT_EQ(roaming_config_dir(), std::filesystem::path("/x/config"));
        EXPECT_EQ(local_data_dir(), std::filesystem::path("/x/data"));
    }
    {
        // Relative or empty values do not count, as the base-directory rules say.
        ScopedEnv config("XDG_CONFIG_HOME", "relative");
        ScopedEnv data("XDG_DATA_HOME", "");
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(roaming_config_dir(), std::filesystem::path("/home/someone/.config"));
        EXPECT_EQ(local_data_dir(), std::filesystem::path("/home/someone/.local/share"));
    }
}

TEST(PlatformMachine, ReportsAHostNameAndTheTimeSinceBoot) {
    auto name = host_name();
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
    EXPECT_GT(seconds_since_boot(), 0U);
    EXPECT_TRUE(temp_dir().is_absolute());
}

} // namespace
} // namespace halvaro::platform

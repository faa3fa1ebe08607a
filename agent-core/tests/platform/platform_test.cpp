/*
 * Checks the platform queries: the configuration, data and cache folders take absolute XDG
 * variables as they are and otherwise fall back to fixed folders under HOME. The host name is
 * reduced to its first label, the boot time and temporary folder are sane, and at least one
 * processor is counted.
 */
#include <halvaro/platform/available_processors.hpp>
#include <halvaro/platform/platform.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace halvaro::platform {
namespace {

using testing::ScopedEnv;

TEST(PlatformFolders, FollowTheXdgVariablesAndFallBackUnderHome) {
    {
        // Absolute values are returned unchanged, with nothing appended.
        ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
        ScopedEnv data("XDG_DATA_HOME", "/x/data");
        ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
        EXPECT_EQ(roaming_config_dir(), std::filesystem::path("/x/config"));
        EXPECT_EQ(local_data_dir(), std::filesystem::path("/x/data"));
        EXPECT_EQ(cache_dir(), std::filesystem::path("/x/cache"));
    }
    {
        // Relative or empty values do not count, as the base-directory rules say.
        ScopedEnv config("XDG_CONFIG_HOME", "relative");
        // The fallback is checked once each for a relative value, an empty value and a nullopt
        // value, one per variable.
        ScopedEnv data("XDG_DATA_HOME", "");
        ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(roaming_config_dir(), std::filesystem::path("/home/someone/.config"));
        EXPECT_EQ(local_data_dir(), std::filesystem::path("/home/someone/.local/share"));
        EXPECT_EQ(cache_dir(), std::filesystem::path("/home/someone/.cache"));
    }
}

TEST(PlatformMachine, ReportsAHostNameAndTheTimeSinceBoot) {
    auto name = host_name();
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
    // Any dot would mean more than the first label reached the caller.
    EXPECT_EQ(name->find('.'), std::string::npos) << *name;
    EXPECT_GT(seconds_since_boot(), 0U);
    EXPECT_TRUE(temp_dir().is_absolute());
}

TEST(PlatformMachine, TheHostNameIsTheLabelBeforeTheFirstDot) {
    struct Row {
        const char* what;
        std::string_view name;
        std::optional<std::string> label;
    };
    // For example "pc..example" gives "pc", since only the text before the first dot counts, while
    // ".example.org" has an empty first label and so yields nullopt.
    const Row rows[] = {
        {"a bare label", "pc", "pc"},
        // A fully qualified name would put the domain into the node's name and identity.
        {"fully qualified", "pc.example.org", "pc"},
        {"the root's trailing dot", "pc.", "pc"},
        {"an empty label between dots", "pc..example", "pc"},
        {"other letters kept as they are", "B\u00FCro-PC.local", "B\u00FCro-PC"},
        // No label at all counts as no host name.
        {"empty", "", std::nullopt},
        {"a leading dot", ".example.org", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(host_label(row.name), row.label) << row.what;
    }
}

TEST(AvailableProcessors, CountsAtLeastOneProcessorForThisProcess) {
    EXPECT_GE(available_processors(), 1U);
}

} // namespace
} // namespace halvaro::platform

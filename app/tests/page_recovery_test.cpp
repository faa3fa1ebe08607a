#include "halvaro/app/page_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace halvaro::app {
namespace {

using namespace std::chrono_literals;

TEST(PageRecovery, ReloadsUntilThePageEndsTooOftenWithinThePeriodAndThenGivesUpForGood) {
    struct Case {
        const char* name;
        // When the page's process ended, in seconds after the first end.
        std::vector<int> ends;
        // What each end decided: true to load the page anew.
        std::vector<bool> reloads;
    };
    const Case cases[] = {
        {"one end, and a second: the page comes back each time", {0, 1}, {true, true}},
        {"the third end within the period gives up", {0, 30, 59}, {true, true, false}},
        {"ends further apart than the period never add up",
         {0, 30, 60, 90, 120, 150},
         {true, true, true, true, true, true}},
        {"the period's edge: an end one whole period old no longer counts", {0, 30, 60}, {true, true, true}},
        {"giving up is final, however long after", {0, 0, 0, 3600}, {true, true, false, false}},
    };
    for (const auto& c : cases) {
        PageRecovery recovery(PageRecoveryOptions{.ends_to_give_up = 3, .period = 60s});
        const auto start = std::chrono::steady_clock::time_point{} + 1h;
        std::vector<bool> reloads;
        reloads.reserve(c.ends.size());
        for (const int at : c.ends) {
            reloads.push_back(recovery.reload_after_end(start + std::chrono::seconds(at)));
        }
        EXPECT_EQ(reloads, c.reloads) << c.name;
        EXPECT_EQ(recovery.given_up(), !c.reloads.back()) << c.name;
    }
}

} // namespace
} // namespace halvaro::app

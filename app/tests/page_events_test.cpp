#include "halvaro/app/page_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvaro::app {
namespace {

PageEvent event(int n) {
    return PageEvent{.event = "agent:event", .payload_json = std::to_string(n)};
}

// "token:payload" for each delivery.
std::vector<std::string> shown(const std::vector<PageDelivery>& deliveries) {
    std::vector<std::string> out;
    out.reserve(deliveries.size());
    for (const auto& d : deliveries) {
        out.push_back(d.page_token + ":" + d.event.payload_json);
    }
    return out;
}

TEST(PageEventQueue, HoldsEventsUntilThePageListensAndThenDeliversThemInOrder) {
    PageEventQueue queue;
    EXPECT_FALSE(queue.emit(event(1))); // before any document
    queue.page_started();
    EXPECT_FALSE(queue.emit(event(2)));
    EXPECT_EQ(queue.waiting(), 2U);
    EXPECT_EQ(shown(queue.page_ready("a")), (std::vector<std::string>{"a:1", "a:2"}));
    EXPECT_EQ(queue.waiting(), 0U);
    const auto now = queue.emit(event(3));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->page_token, "a");
    EXPECT_EQ(now->event.payload_json, "3");
}

TEST(PageEventQueue, AReloadStartsAFreshPageThatGetsOnlyWhatCameAfterItsStart) {
    PageEventQueue queue;
    queue.page_started();
    EXPECT_TRUE(queue.page_ready("old").empty());
    ASSERT_TRUE(queue.emit(event(1))); // sent to the old page
    queue.page_started();              // the reload
    EXPECT_EQ(queue.generation(), 2U);
    EXPECT_FALSE(queue.emit(event(2))); // the new page does not listen yet
    EXPECT_EQ(shown(queue.page_ready("new")), (std::vector<std::string>{"new:2"}));
    const auto later = queue.emit(event(3));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->page_token, "new"); // never addressed to the old page again
}

} // namespace
} // namespace halvaro::app

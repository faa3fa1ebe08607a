#include "halvaro/app/page_events.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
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

// What a script of steps does to a queue: 's' a page instance starts, 'e' the next event (numbered from 1)
// is emitted, 'r' the current instance is ready (its token is "p" and the generation). Gives what reached a
// page, in order, as "token:event", the events dropped for the last instance and the limits told.
struct Outcome {
    std::vector<std::string> delivered;
    std::uint64_t dropped = 0;
    std::vector<std::size_t> notices;
    bool operator==(const Outcome&) const = default;
};

Outcome run_script(std::size_t waiting_limit, std::string_view script) {
    Outcome out;
    PageEventQueue queue(PageEventQueueOptions{
        .waiting_limit = waiting_limit,
        .on_first_drop = [&out](std::size_t limit) { out.notices.push_back(limit); },
    });
    int next = 0;
    for (const char step : script) {
        if (step == 's') {
            queue.page_started();
        } else if (step == 'e') {
            if (auto now = queue.emit(event(++next))) {
                out.delivered.push_back(now->page_token + ":" + now->event.payload_json);
            }
        } else if (step == 'r') {
            for (auto& d : shown(queue.page_ready("p" + std::to_string(queue.generation())))) {
                out.delivered.push_back(std::move(d));
            }
        }
    }
    out.dropped = queue.dropped();
    return out;
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "delivered";
    for (const auto& d : o.delivered) {
        os << ' ' << d;
    }
    return os << ", dropped " << o.dropped << ", told " << o.notices.size() << " times";
}

TEST(PageEventQueue, KeepsAtMostItsLimitWaitingAndDropsWhatWaitedForAPageThatIsGone) {
    struct Case {
        const char* name;
        std::size_t waiting_limit;
        std::string_view script;
        Outcome expected;
    };
    const Case cases[] = {
        {"up to the limit everything waits and arrives in order",
         3,
         "seeer",
         {{"p1:1", "p1:2", "p1:3"}, 0, {}}},
        {"one over the limit drops the oldest and says so once",
         3,
         "seeeer",
         {{"p1:2", "p1:3", "p1:4"}, 1, {3}}},
        {"far over, the newest stay, every drop counts, and it is still said once",
         2,
         "seeeeeer",
         {{"p1:5", "p1:6"}, 4, {2}}},
        {"before any document the same bound holds; the first page's own count starts at its start",
         2,
         "eeesr",
         {{"p1:2", "p1:3"}, 0, {2}}},
        {"once the page listens nothing waits, so nothing counts towards the bound",
         1,
         "sreee",
         {{"p1:1", "p1:2", "p1:3"}, 0, {}}},
        {"a page that never listened is replaced: what waited for it is not handed to the next",
         10,
         "seesser",
         {{"p3:3"}, 0, {}}},
        {"each page instance is told of its own first drop, and counts its own",
         1,
         "seeseeer",
         {{"p2:5"}, 2, {1, 1}}},
        {"a page lost with its process: nothing from before the loss reaches the page loaded after it",
         10,
         "sreeseser",
         {{"p1:1", "p1:2", "p3:4"}, 0, {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_script(c.waiting_limit, c.script), c.expected) << c.name;
    }
}

} // namespace
} // namespace halvaro::app

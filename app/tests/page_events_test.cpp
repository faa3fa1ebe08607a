#include "halvaro/app/page_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvaro::app {
namespace {

using namespace std::chrono_literals;

PageEvent event(std::string payload) {
    return PageEvent{.event = "agent:event", .payload_json = std::move(payload)};
}

const auto start_time = std::chrono::steady_clock::time_point{} + 1h;

TEST(PageEventQueue, HoldsEventsUntilThePageListensAndThenDeliversThemInOrder) {
    PageEventQueue queue;
    EXPECT_FALSE(queue.emit(event("1"), start_time)); // before any document
    queue.page_started();
    EXPECT_FALSE(queue.emit(event("2"), start_time));
    EXPECT_EQ(queue.waiting(), 2U);
    queue.page_ready("a");
    const auto ready = queue.take();
    ASSERT_EQ(ready.size(), 2U);
    EXPECT_EQ(ready[0].page_token, "a");
    EXPECT_EQ(ready[0].event.payload_json, "1");
    EXPECT_EQ(ready[1].event.payload_json, "2");
    EXPECT_EQ(queue.waiting(), 0U);
    EXPECT_EQ(queue.in_flight(), 2U);
    queue.delivered(ready[0].generation, 2, ready[0].event.size() + ready[1].event.size());
    EXPECT_TRUE(queue.emit(event("3"), start_time));
    const auto now = queue.take();
    ASSERT_EQ(now.size(), 1U);
    EXPECT_EQ(now[0].page_token, "a");
    EXPECT_EQ(now[0].event.payload_json, "3");
    EXPECT_EQ(now[0].generation, 1U);
}

// The shell posts one hand-over for the events to the UI thread, and only when there is something the page
// can take: a flood of emits costs one job, however many events wait.
TEST(PageEventQueue, AsksForOneHandOverAtATimeAndNoneWhileTheWindowIsFull) {
    PageEventQueue queue(PageEventQueueOptions{.calls = 1});
    queue.page_started();
    queue.page_ready("p");
    EXPECT_TRUE(queue.take().empty());
    EXPECT_TRUE(queue.emit(event("1"), start_time));
    EXPECT_FALSE(queue.emit(event("2"), start_time)); // asked for already
    const auto first = queue.take();
    EXPECT_EQ(first.size(), 2U);
    EXPECT_FALSE(queue.emit(event("3"), start_time)); // the window is full
    EXPECT_FALSE(queue.emit(event("4"), start_time));
    EXPECT_TRUE(queue.take().empty());
    queue.delivered(first[0].generation, 2, first[0].event.size() + first[1].event.size());
    const auto second = queue.take();
    ASSERT_EQ(second.size(), 2U);
    EXPECT_EQ(second[0].event.payload_json, "3");
    EXPECT_EQ(second[1].event.payload_json, "4");
    queue.delivered(second[0].generation, 2, second[0].event.size() + second[1].event.size());
    EXPECT_TRUE(queue.emit(event("5"), start_time)); // room again, and nothing asked for
}

// Each call into the page carries a batch; what comes while the window is full goes together in the next.
TEST(PageEventQueue, HandsOverInBatchesOfAtMostItsSizeAWindowOfCallsAtATime) {
    PageEventQueue queue(PageEventQueueOptions{.calls = 2, .batch = 2});
    queue.page_started();
    for (int n = 1; n <= 7; ++n) {
        EXPECT_FALSE(queue.emit(event(std::to_string(n)), start_time)); // the page does not listen yet
    }
    queue.page_ready("p");
    const auto payloads = [](const std::vector<PageDelivery>& batch) {
        std::vector<std::string> out;
        out.reserve(batch.size());
        for (const auto& d : batch) {
            out.push_back(d.event.payload_json);
        }
        return out;
    };
    EXPECT_EQ(payloads(queue.take()), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(payloads(queue.take()), (std::vector<std::string>{"3", "4"}));
    EXPECT_TRUE(queue.take().empty()); // two calls out: the window is full
    EXPECT_EQ(queue.in_flight(), 4U);
    EXPECT_EQ(queue.calls_in_flight(), 2U);
    queue.delivered(1, 2, 2);
    EXPECT_EQ(payloads(queue.take()), (std::vector<std::string>{"5", "6"}));
    EXPECT_TRUE(queue.take().empty());
    queue.delivered(1, 2, 2);
    EXPECT_EQ(payloads(queue.take()), (std::vector<std::string>{"7"}));
    EXPECT_TRUE(queue.take().empty());
    EXPECT_EQ(queue.waiting(), 0U);
    EXPECT_EQ(queue.in_flight(), 3U);
}

TEST(PageEventQueue, ABatchIsAListOfNameAndPayloadPairsWithEachPayloadAsItCame) {
    const std::vector<PageDelivery> batch = {
        {.page_token = "p", .event = {.event = "say \"hi\"", .payload_json = R"({"x":[1,"\u2028"]})"}},
        {.page_token = "p", .event = {.event = "agent:event", .payload_json = "null"}},
    };
    EXPECT_EQ(page_event_batch_json(batch), R"([["say \"hi\"",{"x":[1,"\u2028"]}],["agent:event",null]])");
    EXPECT_EQ(page_event_batch_json({}), "[]");
}

struct Limits {
    std::size_t waiting = 1000;
    std::size_t behind = 1000;
    std::size_t calls = 1000;
    std::size_t batch = 1000;
    std::size_t waiting_bytes = 1U << 20U;
    std::size_t window_bytes = 1U << 20U;
};

// What a page saw and what was told on standard error: each delivery as "token:payload" in order, the events
// dropped for the last instance, and each report of drops as "L" (the page listened) or "W" (not yet), the
// number waiting, "/" and the number dropped so far.
struct Outcome {
    std::vector<std::string> delivered;
    std::uint64_t dropped = 0;
    std::vector<std::string> told;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "delivered";
    for (const auto& d : o.delivered) {
        os << ' ' << d;
    }
    os << ", dropped " << o.dropped << ", told";
    for (const auto& t : o.told) {
        os << ' ' << t;
    }
    return os;
}

constexpr std::size_t big_size = 100;

// Runs a script of steps against a queue, with a stand-in for the shell that hands over at once whenever the
// queue says a hand-over is due, and keeps each call out until the script says the page has taken it:
// 's' a page instance starts; 'r' the current instance is ready (its token "p" and the generation); 'e' the
// next event (numbered from 1; 'B' the same with a payload of `big_size` bytes, shown as "b" and its number);
// 'k' the next one as kept news of the connection (shown as "k" and its number); 'a' the oldest call still
// out, of whichever instance, completes; 't' the report period passes.
Outcome run_script(const Limits& limits, std::string_view script) {
    Outcome out;
    PageEventQueue queue(PageEventQueueOptions{
        .waiting_limit = limits.waiting,
        .behind_limit = limits.behind,
        .waiting_bytes = limits.waiting_bytes,
        .calls = limits.calls,
        .batch = limits.batch,
        .window_bytes = limits.window_bytes,
        .drops_told_every = 10s,
        .on_drops =
            [&out](const PageEventDrops& drops) {
                out.told.push_back((drops.page_listens ? "L" : "W") + std::to_string(drops.waiting) + "/" +
                                   std::to_string(drops.dropped));
            },
    });
    struct Call {
        std::uint64_t generation = 0;
        std::size_t count = 0;
        std::size_t bytes = 0;
    };
    std::deque<Call> out_there;
    const auto hand_over = [&] {
        for (auto batch = queue.take(); !batch.empty(); batch = queue.take()) {
            Call call{.generation = batch.front().generation};
            for (const auto& d : batch) {
                const auto& payload = d.event.payload_json;
                out.delivered.push_back(d.page_token + ":" + payload.substr(0, payload.find('.')));
                ++call.count;
                call.bytes += d.event.size();
            }
            out_there.push_back(call);
        }
    };
    auto now = start_time;
    int next = 0;
    for (const char step : script) {
        switch (step) {
        case 's':
            queue.page_started();
            break;
        case 'r':
            queue.page_ready("p" + std::to_string(queue.generation()));
            hand_over();
            break;
        case 'e':
        case 'B': {
            std::string payload = std::to_string(++next);
            if (step == 'B') {
                payload.insert(0, "b");
                payload.resize(big_size, '.');
            }
            if (queue.emit(event(std::move(payload)), now)) {
                hand_over();
            }
            break;
        }
        case 'k':
            if (queue.emit_kept("connection", event("k" + std::to_string(++next)), now)) {
                hand_over();
            }
            break;
        case 'a':
            if (!out_there.empty()) {
                queue.delivered(out_there.front().generation, out_there.front().count,
                                out_there.front().bytes);
                out_there.pop_front();
                hand_over();
            }
            break;
        case 't':
            now += 10s;
            break;
        default:
            ADD_FAILURE() << "no step " << step;
        }
    }
    out.dropped = queue.dropped();
    return out;
}

TEST(PageEventQueue, KeepsAtMostItsLimitWaitingAndDropsWhatWaitedForAPageThatIsGone) {
    struct Case {
        const char* name;
        Limits limits;
        std::string_view script;
        Outcome expected;
    };
    const Case cases[] = {
        {"up to the limit everything waits and arrives in order",
         {.waiting = 3},
         "seeer",
         {{"p1:1", "p1:2", "p1:3"}, 0, {}}},
        {"one over the limit drops the oldest and says so once",
         {.waiting = 3},
         "seeeer",
         {{"p1:2", "p1:3", "p1:4"}, 1, {"W3/1"}}},
        {"far over, the newest stay, every drop counts, and it is still said once",
         {.waiting = 2},
         "seeeeeer",
         {{"p1:5", "p1:6"}, 4, {"W2/1"}}},
        {"before any document the same bound holds; the first page's own count starts at its start",
         {.waiting = 2},
         "eeesr",
         {{"p1:2", "p1:3"}, 0, {"W2/1"}}},
        {"once the page listens and takes each event as it comes, nothing waits",
         {.waiting = 1, .behind = 1},
         "sreaeaea",
         {{"p1:1", "p1:2", "p1:3"}, 0, {}}},
        {"a page that never listened is replaced: what waited for it is not handed to the next",
         {.waiting = 10},
         "seesser",
         {{"p3:3"}, 0, {}}},
        {"each page instance is told of its own first drop, and counts its own",
         {.waiting = 1},
         "seeseeer",
         {{"p2:5"}, 2, {"W1/1", "W1/1"}}},
        {"a page lost with its process: nothing from before the loss reaches the page loaded after it",
         {.waiting = 10},
         "sreeseser",
         {{"p1:1", "p1:2", "p3:4"}, 0, {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_script(c.limits, c.script), c.expected) << c.name;
    }
}

TEST(PageEventQueue, HandsAWindowAtATimeAndDropsTheOldestOfABacklogPastItsBound) {
    struct Case {
        const char* name;
        Limits limits;
        std::string_view script;
        Outcome expected;
    };
    const Case cases[] = {
        {"at most a window of calls is out before the page has taken them",
         {.calls = 2},
         "sreeee",
         {{"p1:1", "p1:2"}, 0, {}}},
        {"what came meanwhile follows as the page takes what it has, in order and together",
         {.calls = 2},
         "sreeeeaa",
         {{"p1:1", "p1:2", "p1:3", "p1:4"}, 0, {}}},
        {"a backlog up to its bound loses nothing",
         {.behind = 3, .calls = 1},
         "sreeeeaaa",
         {{"p1:1", "p1:2", "p1:3", "p1:4"}, 0, {}}},
        {"past its bound the oldest waiting go, the one out stays, and it is said once",
         {.behind = 2, .calls = 1},
         "sreeeeeaaa",
         {{"p1:1", "p1:4", "p1:5"}, 2, {"L2/1"}}},
        {"drops that go on past the period are told again, with the count so far",
         {.behind = 1, .calls = 1},
         "sreeetee",
         {{"p1:1"}, 3, {"L1/1", "L1/2"}}},
        {"the bound before the page listens is its own, and the backlog's applies from then on",
         {.waiting = 1, .behind = 3, .calls = 1},
         "seereeeaaaa",
         {{"p1:2", "p1:3", "p1:4", "p1:5"}, 1, {"W1/1"}}},
        {"a reload: what is out for the old page does not hold back the new one",
         {.calls = 1},
         "sreesre",
         {{"p1:1", "p2:3"}, 0, {}}},
        {"the old page's completions after a reload free nothing of the new page's window",
         {.calls = 1},
         "sresreea",
         {{"p1:1", "p2:2"}, 0, {}}},
        {"the new page's own completions do", {.calls = 1}, "sresreeaa", {{"p1:1", "p2:2", "p2:3"}, 0, {}}},
        {"the bound on the waiting text drops the oldest too",
         {.waiting_bytes = 250},
         "sBBBr",
         {{"p1:b2", "p1:b3"}, 1, {"W2/1"}}},
        {"an event larger than that bound still goes, alone",
         {.waiting_bytes = 50},
         "seBr",
         {{"p1:b2"}, 1, {"W1/1"}}},
        {"the window by text holds the next large delivery until the page has taken the one before",
         {.calls = 10, .window_bytes = 150},
         "srBBBa",
         {{"p1:b1", "p1:b2"}, 0, {}}},
        {"a delivery larger than the window's text goes when nothing else is out",
         {.calls = 10, .window_bytes = 50},
         "srBe",
         {{"p1:b1"}, 0, {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_script(c.limits, c.script), c.expected) << c.name;
    }
}

TEST(PageEventQueue, APageAfterAReloadGetsTheKeptNewsOfItsStartAndTheFirstPageNothingTwice) {
    struct Case {
        const char* name;
        std::string_view script;
        std::vector<std::string> delivered;
    };
    const Case cases[] = {
        {"the first page gets what waited for it, the kept news among it, once", "ksr", {"p1:k1"}},
        {"nor does a first page that listens before any news", "srk", {"p1:k1"}},
        {"a page after a reload gets the kept news first, then what followed its start",
         "srkser",
         {"p1:k1", "p2:k1", "p2:2"}},
        {"only the latest of a kind as of the page's start; one after its start comes in its own place",
         "srkkskr",
         {"p1:k1", "p1:k2", "p2:k2", "p2:k3"}},
        {"other events are never kept", "sreser", {"p1:1", "p2:2"}},
        {"a reload with no news at all adds nothing", "srsr", {}},
        {"a page loaded after one that never listened is owed the news all the same",
         "srkssr",
         {"p1:k1", "p3:k1"}},
        {"news that waited for a page that never listened reaches the next one", "sksr", {"p2:k1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_script(Limits{}, c.script), (Outcome{c.delivered, 0, {}})) << c.name;
    }
}

} // namespace
} // namespace halvaro::app

/*
 * Tests the reconnect backoff and the policy that chooses each step of the reconnect loop.
 * reconnect_delay_ms doubles a base delay per attempt, stops the exponent at 20, saturates on
 * overflow and then applies the cap. ReconnectPolicy counts attempts within a generation, and
 * begin_generation starts a new generation for each keyed connect. next maps a loop outcome to
 * wait, connect, give up or stop. connected resets the count for the current generation only.
 * refusal rejects connects of older generations and reconnects after auto-reconnect went off.
 */
#include <halvaro/core/reconnect_policy.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace halvaro::core {
namespace {

// One turn: what happens, written as words, and what the reconnect loop does next ("" for what is no step
// of a loop). Inputs: "keyed" (a keyed connect), "lost", "waited", "failed", "succeeded" (the loop's
// outcomes), "connected" (a "connected" message); "old" makes it one of the generation before the current
// one, "off" reports auto-reconnect as off.
struct Turn {
    // A kind comes first, then old and off in any order. Any other later word is ignored.
    std::string input;
    // As describe prints it, and empty for keyed and connected turns, which call no next.
    std::string step;
};

// Scripts one run of a policy under one configuration.
struct PolicyCase {
    const char* name;
    ReconnectConfig config;
    std::vector<Turn> turns;
};

// Renders a step as text so a whole script compares as one vector. Anything that is not a wait,
// connect or give up prints as stop.
std::string describe(const ReconnectStep& step) {
    if (const auto* wait = std::get_if<reconnect_step::Wait>(&step)) {
        return "wait " + std::to_string(wait->delay_ms);
    }
    if (std::holds_alternative<reconnect_step::Connect>(step)) {
        return "connect";
    }
    if (const auto* give_up = std::get_if<reconnect_step::GiveUp>(&step)) {
        return "give up: " + give_up->message;
    }
    return "stop";
}

// Plays `turns` on a policy that has seen one keyed connect; returns the step of each turn.
std::vector<std::string> play(const PolicyCase& c) {
    ReconnectPolicy policy(c.config);
    // Every case starts as if one keyed connect had already happened, so an old turn refers to
    // generation - 1.
    policy.begin_generation();
    std::vector<std::string> steps;
    for (const auto& turn : c.turns) {
        std::istringstream words(turn.input);
        std::string kind;
        words >> kind;
        bool old = false;
        bool enabled = true;
        // old marks the turn as one of the previous generation. off reports auto-reconnect as off
        // for that turn alone.
        for (std::string word; words >> word;) {
            old = old || word == "old";
            enabled = enabled && word != "off";
        }
        // Taken before a keyed turn begins the next generation, though a keyed turn does not use
        // it.
        const std::uint64_t generation = policy.generation() - (old ? 1 : 0);
        if (kind == "keyed") {
            policy.begin_generation();
            steps.emplace_back();
        } else if (kind == "connected") {
            policy.connected(generation);
            steps.emplace_back();
        } else {
            // Any kind not named, succeeded included, becomes succeeded.
            const ReconnectOutcome outcome = kind == "lost"     ? ReconnectOutcome::lost
                                             : kind == "waited" ? ReconnectOutcome::waited
                                             : kind == "failed" ? ReconnectOutcome::failed
                                                                : ReconnectOutcome::succeeded;
            steps.push_back(describe(policy.next(generation, outcome, enabled)));
        }
    }
    return steps;
}

TEST(ReconnectDelay, DoublesFromTheBaseUpToTheCapAndSaturates) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    const ReconnectConfig defaults;
    struct Case {
        ReconnectConfig config;
        std::uint32_t attempt;
        std::uint64_t delay;
    };
    // Worked numbers: with the defaults, attempt 5 would wait 1000 × 32 = 32000, which is over the
    // 30000 cap. With base 2^43 at exponent 20 the product is 2^63, which fits. A base of 2^44
    // gives 2^64, which saturates to the largest value before the cap.
    const Case cases[] = {
        // The defaults: 1, 2, 4, 8, 16 s, then the 30 s cap.
        {defaults, 0, 1000},
        {defaults, 1, 2000},
        {defaults, 2, 4000},
        {defaults, 3, 8000},
        {defaults, 4, 16000},
        {defaults, 5, 30000},
        {defaults, 9, 30000},
        // A zero base never waits.
        {{.base_delay = 0}, 0, 0},
        {{.base_delay = 0}, 7, 0},
        // A cap below the base caps every wait, the first included.
        {{.base_delay = 500, .max_delay = 100}, 0, 100},
        {{.base_delay = 500, .max_delay = 100}, 3, 100},
        // The exponent stops at 20.
        {{.base_delay = 1, .max_delay = most}, 20, 1u << 20},
        {{.base_delay = 1, .max_delay = most}, 21, 1u << 20},
        {{.base_delay = 1, .max_delay = most}, std::numeric_limits<std::uint32_t>::max(), 1u << 20},
        // Exactly 64 bits still multiplies; beyond saturates, and the cap then applies.
        {{.base_delay = std::uint64_t{1} << 43, .max_delay = most}, 20, std::uint64_t{1} << 63},
        {{.base_delay = std::uint64_t{1} << 44, .max_delay = most}, 20, most},
        {{.base_delay = most, .max_delay = 30000}, 1, 30000},
    };
    // Each case calls the free function directly, without a policy, so only the configuration and
    // the attempt decide the delay.
    for (const auto& c : cases) {
        EXPECT_EQ(reconnect_delay_ms(c.config, c.attempt), c.delay)
            << "base " << c.config.base_delay << ", attempt " << c.attempt;
    }
}

TEST(ReconnectPolicy, AnswersEachOutcomeWithTheNextStep) {
    const ReconnectConfig defaults;
    // Tracing the carried count with two retries: lost waits 10 and succeeds, then the next loss
    // waits 20 because one attempt is already spent. After that success, a further loss gives up.
    // A connected message of the current generation resets the count, while an old one or an off
    // before the attempt spends nothing.
    const PolicyCase cases[] = {
        {"the defaults double the wait from 1 s before every attempt and cap it at 30 s",
         defaults,
         {{"lost", "wait 1000"},
          {"waited", "connect"},
          {"failed", "wait 2000"},
          {"waited", "connect"},
          {"failed", "wait 4000"},
          {"waited", "connect"},
          {"failed", "wait 8000"},
          {"waited", "connect"},
          {"failed", "wait 16000"},
          {"waited", "connect"},
          {"failed", "wait 30000"}}},
        {"no retries gives up at once, without a wait",
         {.max_retries = 0, .base_delay = 10000, .max_delay = 10000},
         {{"lost", "give up: Max reconnect attempts (0) reached"}}},
        {"the last failed attempt gives up with the number of attempts",
         {.max_retries = 2, .base_delay = 10, .max_delay = 1000},
         {{"lost", "wait 10"},
          {"waited", "connect"},
          {"failed", "wait 20"},
          {"waited", "connect"},
          {"failed", "give up: Max reconnect attempts (2) reached"}}},
        {"a zero base never waits; a cap below the base caps the first wait too",
         {.max_retries = 3, .base_delay = 0, .max_delay = 0},
         {{"lost", "wait 0"}, {"waited", "connect"}, {"failed", "wait 0"}}},
        {"a cap below the base",
         {.max_retries = 3, .base_delay = 500, .max_delay = 100},
         {{"lost", "wait 100"}, {"waited", "connect"}, {"failed", "wait 100"}}},
        {"a success ends the loop, and the count carries over to the next loop",
         {.max_retries = 2, .base_delay = 10, .max_delay = 1000},
         {{"lost", "wait 10"},
          {"waited", "connect"},
          {"succeeded", "stop"},
          {"lost", "wait 20"},
          {"waited", "connect"},
          {"succeeded", "stop"},
          {"lost", "give up: Max reconnect attempts (2) reached"}}},
        {"a \"connected\" message starts the count again",
         {.max_retries = 2, .base_delay = 10, .max_delay = 1000},
         {{"lost", "wait 10"},
          {"waited", "connect"},
          {"succeeded", "stop"},
          {"connected", ""},
          {"lost", "wait 10"}}},
        {"one of an older connection does not",
         {.max_retries = 2, .base_delay = 10, .max_delay = 1000},
         {{"lost", "wait 10"}, {"waited", "connect"}, {"connected old", ""}, {"failed", "wait 20"}}},
        {"auto-reconnect found off before or after the wait ends the loop quietly",
         defaults,
         {{"lost off", "stop"}, {"lost", "wait 1000"}, {"waited off", "stop"}, {"failed off", "stop"}}},
        {"an off that ends a loop before its attempt does not count one",
         {.max_retries = 1, .base_delay = 10, .max_delay = 1000},
         {{"lost", "wait 10"}, {"waited off", "stop"}, {"lost", "wait 10"}}},
        {"a keyed connect supersedes the loop of the generation before and starts the count again",
         defaults,
         {{"lost", "wait 1000"},
          {"waited", "connect"},
          {"failed", "wait 2000"},
          {"keyed", ""},
          {"waited old", "stop"},
          {"failed old", "stop"},
          {"lost old", "stop"},
          {"lost", "wait 1000"}}},
    };
    // The expected steps are collected from the turns so each case is one vector comparison named
    // after the case.
    for (const auto& c : cases) {
        std::vector<std::string> expected;
        expected.reserve(c.turns.size());
        for (const auto& turn : c.turns) {
            expected.push_back(turn.step);
        }
        EXPECT_EQ(play(c), expected) << c.name;
    }
}

TEST(ReconnectPolicy, RefusesAConnectOfAnOlderGenerationAndAReconnectOnceAutoReconnectIsOff) {
    ReconnectPolicy policy({});
    // first is the number that begin_generation returns, so first - 1 names the generation before
    // it.
    const auto first = policy.begin_generation();
    struct Row {
        std::uint64_t generation;
        bool reconnecting;
        bool enabled;
        const char* refusal; // null: accepted
    };
    const Row rows[] = {
        // The current generation's keyed connect, and its reconnect while auto-reconnect is on.
        {first, false, true, nullptr},
        {first, true, true, nullptr},
        // A keyed connect is no reconnect: the flag does not matter.
        {first, false, false, nullptr},
        // A reconnect that opened after auto-reconnect went off.
        {first, true, false, "auto-reconnect was turned off"},
        // Anything of an older generation.
        {first - 1, false, true, "superseded by a newer connect"},
        {first - 1, true, true, "superseded by a newer connect"},
    };
    for (const auto& row : rows) {
        // A null return means accepted; otherwise the returned text must match the row.
        const char* refused = policy.refusal(row.generation, row.reconnecting, row.enabled);
        EXPECT_EQ(refused == nullptr, row.refusal == nullptr);
        if (refused != nullptr && row.refusal != nullptr) {
            EXPECT_STREQ(refused, row.refusal);
        }
    }
    // After another keyed connect, even a keyed connect of the former current generation is
    // refused.
    policy.begin_generation();
    EXPECT_STREQ(policy.refusal(first, false, true), "superseded by a newer connect");
}

} // namespace
} // namespace halvaro::core

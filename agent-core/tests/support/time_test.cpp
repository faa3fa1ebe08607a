#include <halvaro/support/time.hpp>

#include <gtest/gtest.h>

namespace halvaro::support {
namespace {

using namespace std::chrono;

// In whole seconds first: near the ends of UtcTime's range the day alone does not fit in nanoseconds.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds sub = {}) {
    return UtcTime{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s}} + sub;
}

TEST(Rfc3339, WritesTheFewestFractionDigitsThatHoldTheTimeAndAlwaysTheNumericOffset) {
    EXPECT_EQ(format_rfc3339(at(2025, 3, 1, 8, 15, 30)), "2025-03-01T08:15:30+00:00");
    EXPECT_EQ(format_rfc3339(at(2025, 3, 1, 8, 15, 30, 250ms)), "2025-03-01T08:15:30.250+00:00");
    EXPECT_EQ(format_rfc3339(at(2025, 3, 1, 8, 15, 30, 1us)), "2025-03-01T08:15:30.000001+00:00");
    EXPECT_EQ(format_rfc3339(at(1999, 12, 31, 23, 59, 59, 123456789ns)),
              "1999-12-31T23:59:59.123456789+00:00");
    EXPECT_EQ(format_rfc3339(at(1969, 12, 31, 23, 59, 59, 999ms)), "1969-12-31T23:59:59.999+00:00");
}

// Regression: a time on the first day of the range overflowed while its day was taken off it.
TEST(Rfc3339, WritesTheEndsOfTheRange) {
    EXPECT_EQ(format_rfc3339(UtcTime::min()), "1677-09-21T00:12:43.145224192+00:00");
    EXPECT_EQ(format_rfc3339(UtcTime::max()), "2262-04-11T23:47:16.854775807+00:00");
    EXPECT_EQ(format_rfc3339(at(1677, 9, 21, 18, 0, 31, 890ms)), "1677-09-21T18:00:31.890+00:00");
}

TEST(Rfc3339, ReadsOffsetsIntoUtcAndRefusesWhatIsNotADateTime) {
    struct Case {
        const char* text;
        std::optional<UtcTime> expected;
    };
    const Case cases[] = {
        {"2025-03-01T08:15:30Z", at(2025, 3, 1, 8, 15, 30)},
        {"2025-03-01t08:15:30z", at(2025, 3, 1, 8, 15, 30)},
        {"2025-03-01 08:15:30+00:00", at(2025, 3, 1, 8, 15, 30)},
        {"2025-03-01T10:15:30.5+02:00", at(2025, 3, 1, 8, 15, 30, 500ms)},
        {"2025-03-01T00:15:30-01:30", at(2025, 3, 1, 1, 45, 30)},
        {"2024-02-29T00:00:00.1234567891Z", at(2024, 2, 29, 0, 0, 0, 123456789ns)},
        {"2025-02-29T00:00:00Z", std::nullopt},     // not a leap year
        {"2025-03-01T08:15:30", std::nullopt},      // no offset
        {"2025-03-01T24:00:00Z", std::nullopt},     // hour out of range
        {"2025-03-01T08:15:30.Z", std::nullopt},    // empty fraction
        {"2025-03-01T08:15:30+0200", std::nullopt}, // offset without colon
        {"2025-3-1T08:15:30Z", std::nullopt},
        {"2025-03-01T08:15:30Z ", std::nullopt},
        {"", std::nullopt},
        // Regression: a time beyond UtcTime's 64-bit nanoseconds overflowed the count; it is refused.
        {"9999-12-31T23:59:59Z", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},
        {"2262-04-11T23:47:16Z", std::nullopt},     // the first second out of range
        {"1677-09-21T00:12:44.999Z", std::nullopt}, // in a second that starts out of range
        {"2262-04-11T23:47:15.999999999Z", at(2262, 4, 11, 23, 47, 15, 999999999ns)},
        {"1677-09-21T00:12:45Z", at(1677, 9, 21, 0, 12, 45)},
        {"2262-04-12T00:00:00+01:00", at(2262, 4, 11, 23, 0, 0)}, // the range holds in UTC
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
    }
}

TEST(Rfc3339, WrittenTimesReadBack) {
    const UtcTime t = at(2026, 12, 15, 9, 56, 2, 7ms);
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
}

} // namespace
} // namespace halvaro::support

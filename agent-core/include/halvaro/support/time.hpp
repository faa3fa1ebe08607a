#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvaro::support {

// A point in UTC with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Where "now" comes from; tests hand in a fixed clock.
using UtcClock = std::function<UtcTime()>;
[[nodiscard]] UtcTime utc_now();

// RFC 3339 in UTC with the offset written "+00:00": the fraction appears only when it is not zero, with 3, 6
// or 9 digits, the fewest that hold it exactly. For example 2025-03-01T08:15:30.250+00:00.
[[nodiscard]] std::string format_rfc3339(UtcTime time);

// Reads an RFC 3339 date and time with its offset (or "Z") and converts it to UTC. Lenient where RFC 3339
// allows it: "t" or a blank for "T", "z" for "Z", any number of fraction digits (cut to nanoseconds).
// Refuses a time that UtcTime cannot hold: before 1677-09-21T00:12:45Z or from 2262-04-11T23:47:16Z on.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);

} // namespace halvaro::support

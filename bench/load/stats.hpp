#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvaro::bench {

using Clock = std::chrono::steady_clock;

// Order statistics of a set of durations, in microseconds.
struct Spread {
    double median_us = 0;
    double p99_us = 0;
    double max_us = 0;
};

// Nearest-rank percentiles; an empty set gives zeros.
inline Spread spread_of(std::vector<std::int64_t> nanoseconds) {
    if (nanoseconds.empty()) {
        return {};
    }
    std::sort(nanoseconds.begin(), nanoseconds.end());
    const auto at = [&nanoseconds](double fraction) {
        const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(nanoseconds.size() - 1));
        return static_cast<double>(nanoseconds[rank]) / 1000.0;
    };
    return {.median_us = at(0.5), .p99_us = at(0.99), .max_us = at(1.0)};
}

// The median of repeated measurements of one figure.
inline double median_of(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace halvaro::bench

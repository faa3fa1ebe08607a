#pragma once

#include "stats.hpp"

#include <cstddef>

namespace halvaro::bench {

struct TransportOutcome {
    bool finished = false;
    double round_trips_per_second = 0; // with `window` messages in flight
    Spread windowed;                   // round trip with `window` in flight
    Spread single;                     // round trip with one message in flight
};

// The WebSocket stack's own limit: a bare client on the same Beast/Asio stack sends task-sized text
// messages to the fake backend's endpoint, which answers each with one message of the same size. No agent
// logic is involved. Blocks the calling thread.
[[nodiscard]] TransportOutcome measure_transport(std::size_t messages, std::size_t window,
                                                 std::size_t single_round_trips);

} // namespace halvaro::bench

#pragma once

// The resident memory of the test process, for the tests that flood the node: what a peer can make the node
// hold is asserted as growth of the peak over a start, not as a time.

#include <cstddef>

namespace halvaro::testing {

inline constexpr std::size_t mib = std::size_t{1} << 20U;

// Whether the sanitizers' run time is in the process: its shadow memory and its quarantine of freed blocks
// make every figure larger, so bounds are scaled there (`memory_bound`).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif

// Whether the build is optimised (release). A flood goes out at its full size there; elsewhere (debug, the
// sanitizers') the node takes in a few MiB a second, a flood of the full size would measure the build rather
// than the node, and the tests send one just large enough to pass the bound they show.
#ifdef NDEBUG
inline constexpr bool optimised_build = true;
#else
inline constexpr bool optimised_build = false;
#endif

// The bound a test asserts for what it measured as `optimised` on a plain build: the same there, and with
// room for the sanitizers' own memory under them (where a slow reader seldom lets a flood build up anyway).
[[nodiscard]] constexpr std::size_t memory_bound(std::size_t optimised) {
    return sanitized_build ? 4 * optimised + 512 * mib : optimised;
}

// Marks the start of a measurement: the process's peak resident memory is set back to what it holds now
// (through /proc/self/clear_refs), and `growth` tells how far the peak has risen above that since.
// Throws when /proc cannot be read or written.
class ResidentPeak {
public:
    ResidentPeak();

    // Bytes by which the peak has risen over the resident memory at the start.
    [[nodiscard]] std::size_t growth() const;

private:
    std::size_t start_;
};

// The process's resident memory now, and its peak (VmRSS and VmHWM of /proc/self/status), in bytes.
[[nodiscard]] std::size_t resident_bytes();
[[nodiscard]] std::size_t peak_resident_bytes();

} // namespace halvaro::testing

#pragma once

#include <halvaro/archive/unpack_budget.hpp>
#include <halvaro/core/engine_release.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The installation of a downloaded engine release: its archive unpacked beside the engine folder, the
// unpacked program run once, and the tree swapped in.
namespace halvaro::core {

// The extractor's limit of virtual memory: GNU tar unpacking from its input holds a few MiB (the archive's
// metadata records it holds are within `archive::metadata_byte_limit`, as the reader checked); past this,
// its allocations fail rather than taking the user's desktop with it.
inline constexpr std::uint64_t extractor_address_space_limit = std::uint64_t{512} << 20;

// How long an installation waits for what an earlier one left running in its staging folder to end once
// killed: the kernel ends a killed process within milliseconds, unless it is stuck in the kernel.
inline constexpr std::chrono::milliseconds leftover_end_bound{5000};

// Keeps what a program last said on standard error to name its failure: the last line that is not one of
// GNU tar's closing lines ("tar: Exiting with failure status due to previous errors", ...), which name no
// cause (the closing line when it said nothing else), cut to a bound and with control characters replaced,
// as the archive's names appear in it.
class ExtractorMessage {
public:
    void feed(std::string_view piece);
    // Empty when it said nothing else.
    [[nodiscard]] std::string text() const;

private:
    void take_line(std::string_view line);

    std::string line_;
    std::string last_;
    std::string closing_;
};

// "Ollama installer exited with code Some(2)", or "... code None" when a signal ended it.
[[nodiscard]] std::string installer_exit_text(std::optional<int> exit_code);

} // namespace halvaro::core

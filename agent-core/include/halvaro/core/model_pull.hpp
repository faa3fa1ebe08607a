#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The local engine's streamed pull report, without any I/O: bytes in, progress records out.
namespace halvaro::core {

// One line of a model pull, as the caller's progress callback receives it.
struct PullProgress {
    std::string status;
    std::uint64_t total = 0;
    std::uint64_t completed = 0;
    std::uint64_t percent = 0;

    friend bool operator==(const PullProgress&, const PullProgress&) = default;
};

// 0 when `total` is 0; otherwise completed / total in double precision, times 100.0, cut toward zero, the
// largest value when that reaches 2^64. Not capped at 100: 29 of 100 gives 28, 5000 of 4000 gives 125.
[[nodiscard]] std::uint64_t pull_percent(std::uint64_t completed, std::uint64_t total) noexcept;

// What one line of the stream says.
struct PullLine {
    PullProgress progress;
    // The engine's text when the line carries a string `error`: the pull ends there, failed.
    std::optional<std::string> error;
};

// Reads one complete line (without its line feed): nothing when it is blank or not JSON. A value that is
// not an object, and members that are missing or of another kind, give an empty status and zeros.
[[nodiscard]] std::optional<PullLine> read_pull_line(std::string_view line);

// Cuts the pull stream into lines. Bytes are buffered and split on the line-feed byte before they are
// decoded, so a character split between two pieces arrives whole; each line is then decoded as UTF-8
// (invalid sequences replaced) and trimmed of white space at both ends. A line longer than
// `max_line_bytes` is dropped unread, so a stream without line feeds cannot grow the buffer without bound.
// Text after the last line feed is never handed out.
class PullStreamSplitter {
public:
    static constexpr std::size_t max_line_bytes = std::size_t{1} << 20;

    // The lines that `piece` completes, in order; blank lines are left out.
    [[nodiscard]] std::vector<std::string> feed(std::string_view piece);

private:
    std::string pending_;   // bytes of the line not yet ended
    bool dropping_ = false; // the current line passed the limit: skip to its line feed
};

} // namespace halvaro::core

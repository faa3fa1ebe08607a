#include <halvaro/core/model_pull.hpp>
#include <halvaro/support/json.hpp>
#include <halvaro/support/utf8.hpp>

#include <array>
#include <limits>

namespace halvaro::core {

using support::Json;

namespace {

// The characters with the Unicode White_Space property beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> wide_spaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The byte length of the white-space character that `text` starts (or, with `at_end`, ends) with; 0 when
// there is none.
std::size_t space_at(std::string_view text, bool at_end) {
    if (text.empty()) {
        return 0;
    }
    if (is_ascii_space(at_end ? text.back() : text.front())) {
        return 1;
    }
    for (const std::string_view space : wide_spaces) {
        if (at_end ? text.ends_with(space) : text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

std::string trimmed(std::string_view text) {
    while (const std::size_t n = space_at(text, false)) {
        text.remove_prefix(n);
    }
    while (const std::size_t n = space_at(text, true)) {
        text.remove_suffix(n);
    }
    return std::string(text);
}

// A member read as an unsigned 64-bit integer: 0 when missing, negative, written with a fraction or an
// exponent, or of another kind.
std::uint64_t count_member(const Json& line, const char* key) {
    const auto found = line.find(key);
    if (found == line.end()) {
        return 0;
    }
    if (found->is_number_unsigned()) {
        return found->get<std::uint64_t>();
    }
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return 0;
}

} // namespace

std::uint64_t pull_percent(std::uint64_t completed, std::uint64_t total) noexcept {
    if (total == 0) {
        return 0;
    }
    const double percent = static_cast<double>(completed) / static_cast<double>(total) * 100.0;
    // 2^64 exactly: the first double that no longer fits.
    constexpr double limit = 18446744073709551616.0;
    if (percent >= limit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(percent);
}

std::optional<PullLine> read_pull_line(std::string_view line) {
    auto value = support::parse_json(line);
    if (!value) {
        return std::nullopt;
    }
    PullLine read;
    if (!value->is_object()) {
        return read;
    }
    if (const auto status = value->find("status"); status != value->end() && status->is_string()) {
        read.progress.status = status->get<std::string>();
    }
    read.progress.total = count_member(*value, "total");
    read.progress.completed = count_member(*value, "completed");
    read.progress.percent = pull_percent(read.progress.completed, read.progress.total);
    if (const auto error = value->find("error"); error != value->end() && error->is_string()) {
        read.error = error->get<std::string>();
    }
    return read;
}

std::vector<std::string> PullStreamSplitter::feed(std::string_view piece) {
    std::vector<std::string> lines;
    while (!piece.empty()) {
        const std::size_t end = piece.find('\n');
        const std::string_view part = piece.substr(0, end);
        if (!dropping_) {
            if (part.size() > max_line_bytes - pending_.size()) {
                dropping_ = true;
                std::string().swap(pending_);
            } else {
                pending_ += part;
            }
        }
        if (end == std::string_view::npos) {
            break;
        }
        if (!dropping_) {
            std::string line = trimmed(support::lossy_utf8(pending_));
            if (!line.empty()) {
                lines.push_back(std::move(line));
            }
        }
        pending_.clear();
        dropping_ = false;
        piece.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace halvaro::core

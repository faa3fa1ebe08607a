// The local engine's pull stream: the same bytes fed whole and fed in pieces give the same lines, each of
// which is read as a progress line.
#include "fuzz_check.hpp"

#include <halvaro/core/model_pull.hpp>
#include <halvaro/support/utf8.hpp>

#include <string>
#include <vector>

namespace {

using namespace halvaro;

bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses the piece length, the rest is the stream.
    const std::size_t piece = static_cast<std::size_t>(data[0] % 16) + 1;
    const std::string_view stream = fuzz::as_text(data + 1, size - 1);

    core::PullStreamSplitter whole_splitter;
    const std::vector<std::string> whole = whole_splitter.feed(stream);

    core::PullStreamSplitter piece_splitter;
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        for (std::string& line : piece_splitter.feed(stream.substr(at, piece))) {
            pieces.push_back(std::move(line));
        }
    }
    fuzz::check(whole == pieces, "the lines do not depend on how the stream is cut");

    for (const std::string& line : whole) {
        fuzz::check(!line.empty(), "blank lines are left out");
        fuzz::check(line.find('\n') == std::string::npos, "a line holds no line feed");
        fuzz::check(support::is_valid_utf8(line), "a line is valid UTF-8");
        fuzz::check(!is_ascii_space(line.front()) && !is_ascii_space(line.back()), "a line is trimmed");
        if (auto read = core::read_pull_line(line)) {
            fuzz::check(read->progress.percent ==
                            core::pull_percent(read->progress.completed, read->progress.total),
                        "the percent is the completed part of the total");
        }
    }
    return 0;
}

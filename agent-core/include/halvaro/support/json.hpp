#pragma once

#include <halvaro/support/error.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace halvaro::support {

// A JSON value whose objects keep their keys in ascending byte order: what the system builds as values
// (command answers, event payloads, outgoing messages) goes out in that order.
using Json = nlohmann::json;
// A JSON value whose objects keep insertion order: records written from their declared fields.
using OrderedJson = nlohmann::ordered_json;

// Outside input nests at most this deep; deeper input counts as unparsable.
inline constexpr std::size_t max_json_depth = 128;

// What a key given twice in one object means. Input read as a JSON value keeps the last one; a record read
// straight from its text (the configuration file) refuses it. `mark` keeps one member holding a duplicate
// marker instead, so that record decoding refuses the key only when the record knows it (engine replies:
// their unknown members are skipped whatever they hold).
enum class DuplicateKeys { keep_last, reject, mark };

// Parses outside input strictly: one JSON value with nothing but white space after it, no comments, no byte
// order mark, well-formed UTF-8, nesting at most `max_json_depth` deep.
[[nodiscard]] Result<Json> parse_json(std::string_view text,
                                      DuplicateKeys duplicates = DuplicateKeys::keep_last);

// True for the stand-in of a member given more than once (DuplicateKeys::mark). No JSON text yields it
// otherwise.
[[nodiscard]] bool is_duplicate_marker(const Json& value) noexcept;

// Compact text; invalid UTF-8 inside strings is replaced by U+FFFD instead of throwing.
[[nodiscard]] std::string dump_json(const Json& value);
[[nodiscard]] std::string dump_json(const OrderedJson& value);
// Appends the compact text of `value` (as `dump_json` writes it) to `text`, without a string of its own in
// between: for text built around a large value.
void append_json(std::string& text, const Json& value);

// Pretty text: each member on its own line, `indent` spaces per level, no newline at the end.
[[nodiscard]] std::string dump_json_pretty(const OrderedJson& value, int indent = 2);

} // namespace halvaro::support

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

// What the value built from outside input may cost, in bytes as counted while it is built: each value's
// slot, the allocation of each object, array and string, each object member's node, and the characters of
// keys and strings. Tiny values cost many times their text (`{}` takes 3 bytes to send and about 100 to
// hold), so the size of the text alone bounds nothing; a larger document counts as unparsable. No real
// peer comes near it: the largest text the node takes in is a reply body of 64 MiB (a WebSocket message at
// most 16 MiB); a chat or completion answer, mostly one string, costs about its size, an embedding of tens
// of thousands of floats a few MiB, the backend's records and the engine's model list some KiB, and this
// is twice the largest body.
inline constexpr std::size_t max_json_built_bytes = std::size_t{128} << 20;

// What a key given twice in one object means. Input read as a JSON value keeps the last one; a record read
// straight from its text (the configuration file) refuses it. `mark` keeps one member holding a duplicate
// marker instead, so that record decoding refuses the key only when the record knows it (engine replies:
// their unknown members are skipped whatever they hold).
enum class DuplicateKeys { keep_last, reject, mark };

// Parses outside input strictly: one JSON value with nothing but white space after it, no comments, no byte
// order mark, well-formed UTF-8, nesting at most `max_json_depth` deep and costing at most `max_built_bytes`
// once built (the parse stops there, before it holds more). Outside input keeps the default budget; a
// smaller one serves this reader's own tests.
[[nodiscard]] Result<Json> parse_json(std::string_view text,
                                      DuplicateKeys duplicates = DuplicateKeys::keep_last,
                                      std::size_t max_built_bytes = max_json_built_bytes);

// A value parsed from outside input with what it cost to build, as `max_json_built_bytes` counts it: what
// the value holds for as long as it is kept.
struct BuiltJson {
    Json value;
    std::size_t cost = 0;
};

// As `parse_json`, with the value's cost.
[[nodiscard]] Result<BuiltJson> parse_json_costed(std::string_view text,
                                                  DuplicateKeys duplicates = DuplicateKeys::keep_last,
                                                  std::size_t max_built_bytes = max_json_built_bytes);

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

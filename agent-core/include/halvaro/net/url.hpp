#pragma once

#include <string>
#include <string_view>

namespace halvaro::net {

// An address fit for error texts and logs: without user info, query and fragment, where keys and
// credentials travel. Works on text that does not parse as an address, too.
[[nodiscard]] std::string redact_url(std::string_view url);

// `value` percent-encoded for use as one query value: RFC 3986 unreserved characters stay as they are.
[[nodiscard]] std::string encode_query_value(std::string_view value);

} // namespace halvaro::net

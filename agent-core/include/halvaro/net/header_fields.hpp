#pragma once

#include <halvaro/support/error.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Header fields as the HTTP client sends and receives them.
namespace halvaro::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Whether `a` and `b` are equal when ASCII letters are compared without case, as field names and host
// names are.
[[nodiscard]] bool equal_ignoring_case(std::string_view a, std::string_view b);

// The first value of header `name` (compared ASCII-case-insensitively), or null.
[[nodiscard]] const std::string* find_header(const Headers& headers, std::string_view name);

// Whether the Connection fields among `headers` hold the "close" option.
[[nodiscard]] bool asks_to_close(const Headers& headers);

// Refuses a field whose name is not a token or whose value holds a control character other than a tab, so
// that no caller's value can end the field or the head early.
[[nodiscard]] support::Status check_header_field(const std::string& name, const std::string& value);

// Takes every field named one of `names` out of `headers`.
void remove_header_fields(Headers& headers, std::initializer_list<std::string_view> names);

} // namespace halvaro::net

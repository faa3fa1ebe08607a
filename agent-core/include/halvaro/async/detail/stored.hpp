#pragma once

#include <type_traits>
#include <variant>

namespace halvaro::async::detail {

// A result type that can be stored: `std::monostate` stands in for `void`.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

} // namespace halvaro::async::detail

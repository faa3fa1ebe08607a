#pragma once

#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Strict decoding of plain records from JSON values: members by key in an object, or by position in an
// array that lists them in field order. Unknown keys are skipped; a member given twice (also as a
// DuplicateKeys::mark marker), a missing required member, or a value of the wrong kind or width fails with a
// text that names the fault.
namespace halvaro::support {

// A record member's JSON key, and a second key that is accepted for it.
struct FieldKey {
    std::string_view key;
    std::string_view alias = {};
};

// How a value looks, for error texts: "null", "integer `5`", "string \"x\"", "map", ...
[[nodiscard]] std::string describe_json(const Json& value);

[[nodiscard]] Error invalid_type(const Json& value, std::string_view expected);

class RecordFields {
public:
    // `record` names the record ("TaskData"); `array_form` is what an array of the wrong length is expected
    // to be ("struct TaskData with 6 elements").
    [[nodiscard]] static Result<RecordFields> read(const Json& value, std::span<const FieldKey> fields,
                                                   std::string_view record, std::string_view array_form);

    // The value given for field `index`, or null when it was not given.
    [[nodiscard]] const Json* find(std::size_t index) const { return values_[index]; }

    // The value of a required field. An absent one fails with "missing field `key`", or in array form with
    // "invalid length n, expected <array form>".
    [[nodiscard]] Result<const Json*> require(std::size_t index) const;

    [[nodiscard]] std::string_view key(std::size_t index) const { return fields_[index].key; }

private:
    RecordFields(std::span<const FieldKey> fields, std::string_view array_form)
        : fields_(fields)
        , array_form_(array_form)
        , values_(fields.size(), nullptr) {}

    std::span<const FieldKey> fields_;
    std::string_view array_form_;
    std::vector<const Json*> values_;
    std::optional<std::size_t> array_length_;
};

// Value readers. `field` names the member in error texts.
[[nodiscard]] Result<std::string> read_string(const Json& value, std::string_view field);
[[nodiscard]] Result<bool> read_bool(const Json& value, std::string_view field);
[[nodiscard]] Result<float> read_f32(const Json& value, std::string_view field);
[[nodiscard]] Result<std::vector<std::string>> read_string_list(const Json& value, std::string_view field);

namespace detail {
[[nodiscard]] Error field_error(std::string_view field, std::string message);
[[nodiscard]] Result<std::uint64_t> read_u64(const Json& value, std::string_view field,
                                             std::string_view type);
} // namespace detail

// A non-negative integer that fits `T`: no fraction, no exponent, no sign.
template <std::unsigned_integral T>
[[nodiscard]] Result<T> read_unsigned(const Json& value, std::string_view field) {
    constexpr std::string_view type = sizeof(T) == 1   ? "u8"
                                      : sizeof(T) == 2 ? "u16"
                                      : sizeof(T) == 4 ? "u32"
                                                       : "u64";
    auto wide = detail::read_u64(value, field, type);
    if (!wide) {
        return std::unexpected(std::move(wide.error()));
    }
    if (*wide > std::numeric_limits<T>::max()) {
        return std::unexpected(detail::field_error(field, "invalid value: integer `" + std::to_string(*wide) +
                                                              "`, expected " + std::string(type)));
    }
    return static_cast<T>(*wide);
}

// An optional member: absent or null is "not given"; anything else goes through `reader`.
template <class Reader>
[[nodiscard]] auto read_optional(const Json* value, std::string_view field, Reader reader) -> Result<
    std::optional<typename std::invoke_result_t<Reader, const Json&, std::string_view>::value_type>> {
    using T = typename std::invoke_result_t<Reader, const Json&, std::string_view>::value_type;
    if (value == nullptr || value->is_null()) {
        return std::optional<T>{};
    }
    auto read = reader(*value, field);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return std::optional<T>{std::move(*read)};
}

} // namespace halvaro::support

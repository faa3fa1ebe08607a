#include <halvaro/support/json_record.hpp>

#include <cmath>
#include <limits>

namespace halvaro::support {

std::string describe_json(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
        return "integer `" + dump_json(value) + "`";
    case Json::value_t::number_float:
        return "floating point `" + dump_json(value) + "`";
    case Json::value_t::string:
        return "string " + dump_json(value);
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

Error invalid_type(const Json& value, std::string_view expected) {
    return Error("invalid type: " + describe_json(value) + ", expected " + std::string(expected));
}

namespace detail {

Error field_error(std::string_view field, std::string message) {
    return Error("field `" + std::string(field) + "`: " + std::move(message));
}

Result<std::uint64_t> read_u64(const Json& value, std::string_view field, std::string_view type) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) {
            return static_cast<std::uint64_t>(signed_value);
        }
        return std::unexpected(
            field_error(field, "invalid value: " + describe_json(value) + ", expected " + std::string(type)));
    }
    return std::unexpected(field_error(field, invalid_type(value, type).top()));
}

} // namespace detail

Result<RecordFields> RecordFields::read(const Json& value, std::span<const FieldKey> fields,
                                        std::string_view record, std::string_view array_form) {
    RecordFields out(fields, array_form);
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (key != fields[i].key && (fields[i].alias.empty() || key != fields[i].alias)) {
                    continue;
                }
                if (out.values_[i] != nullptr || is_duplicate_marker(member)) {
                    return fail("duplicate field `" + std::string(fields[i].key) + "`");
                }
                out.values_[i] = &member;
                break;
            }
        }
        return out;
    }
    if (value.is_array()) {
        if (value.size() > fields.size()) {
            return fail("invalid length " + std::to_string(value.size()) +
                        ", expected fewer elements in array");
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            out.values_[i] = &value[i];
        }
        out.array_length_ = value.size();
        return out;
    }
    return std::unexpected(invalid_type(value, "struct " + std::string(record)));
}

Result<const Json*> RecordFields::require(std::size_t index) const {
    if (values_[index] != nullptr) {
        return values_[index];
    }
    if (array_length_) {
        return fail("invalid length " + std::to_string(*array_length_) + ", expected " +
                    std::string(array_form_));
    }
    return fail("missing field `" + std::string(fields_[index].key) + "`");
}

Result<std::string> read_string(const Json& value, std::string_view field) {
    if (!value.is_string()) {
        return std::unexpected(detail::field_error(field, invalid_type(value, "a string").top()));
    }
    return value.get<std::string>();
}

Result<bool> read_bool(const Json& value, std::string_view field) {
    if (!value.is_boolean()) {
        return std::unexpected(detail::field_error(field, invalid_type(value, "a boolean").top()));
    }
    return value.get<bool>();
}

Result<float> read_f32(const Json& value, std::string_view field) {
    if (!value.is_number()) {
        return std::unexpected(detail::field_error(field, invalid_type(value, "f32").top()));
    }
    // Each kind converts straight to the nearest float; going through double could round twice.
    if (value.is_number_unsigned()) {
        return static_cast<float>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<float>(value.get<std::int64_t>());
    }
    // Beyond the float range the nearest float is an infinity; the plain conversion would be undefined.
    const double wide = value.get<double>();
    if (std::abs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
        return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(wide > 0 ? 1 : -1));
    }
    return static_cast<float>(wide);
}

Result<std::vector<std::string>> read_string_list(const Json& value, std::string_view field) {
    if (!value.is_array()) {
        return std::unexpected(detail::field_error(field, invalid_type(value, "a sequence").top()));
    }
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto text = read_string(element, field);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        out.push_back(std::move(*text));
    }
    return out;
}

} // namespace halvaro::support

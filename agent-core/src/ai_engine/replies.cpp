#include "replies.hpp"

namespace halvaro::ai_engine::detail {

using support::Json;
using support::RecordFields;
using support::Result;

Result<std::string> required_string(const RecordFields& fields, std::size_t index) {
    const Json* value = nullptr;
    HALVARO_ASSIGN_OR_RETURN(value, fields.require(index));
    return support::read_string(*value, fields.key(index));
}

Result<std::uint32_t> optional_count(const RecordFields& fields, std::size_t index) {
    const Json* value = fields.find(index);
    if (value == nullptr) {
        return 0U;
    }
    return support::read_unsigned<std::uint32_t>(*value, fields.key(index));
}

Result<std::vector<double>> required_f64_list(const RecordFields& fields, std::size_t index) {
    const Json* value = nullptr;
    HALVARO_ASSIGN_OR_RETURN(value, fields.require(index));
    const std::string_view field = fields.key(index);
    if (!value->is_array()) {
        return std::unexpected(
            support::detail::field_error(field, support::invalid_type(*value, "a sequence").top()));
    }
    std::vector<double> out;
    out.reserve(value->size());
    for (const Json& element : *value) {
        if (!element.is_number()) {
            return std::unexpected(
                support::detail::field_error(field, support::invalid_type(element, "f64").top()));
        }
        out.push_back(element.get<double>());
    }
    return out;
}

} // namespace halvaro::ai_engine::detail

#include <halvaro/net/header_fields.hpp>

#include <algorithm>

namespace halvaro::net {

namespace {

bool is_token_char(char c) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
}

std::string_view trim_spaces(std::string_view option) {
    while (!option.empty() && (option.front() == ' ' || option.front() == '\t')) {
        option.remove_prefix(1);
    }
    while (!option.empty() && (option.back() == ' ' || option.back() == '\t')) {
        option.remove_suffix(1);
    }
    return option;
}

} // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

bool asks_to_close(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!equal_ignoring_case(name, "Connection")) {
            continue;
        }
        for (std::size_t start = 0; start <= value.size();) {
            const std::size_t comma = std::min(value.find(',', start), value.size());
            if (equal_ignoring_case(trim_spaces(std::string_view(value.data() + start, comma - start)),
                                    "close")) {
                return true;
            }
            start = comma + 1;
        }
    }
    return false;
}

support::Status check_header_field(const std::string& name, const std::string& value) {
    if (name.empty() || !std::ranges::all_of(name, is_token_char)) {
        return support::fail("invalid header name");
    }
    const bool has_control = std::ranges::any_of(value, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
    });
    if (has_control) {
        return support::fail("invalid value for header " + name + ": control character");
    }
    return {};
}

void remove_header_fields(Headers& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [names](const auto& field) {
        return std::ranges::any_of(
            names, [&field](std::string_view name) { return equal_ignoring_case(field.first, name); });
    });
}

} // namespace halvaro::net

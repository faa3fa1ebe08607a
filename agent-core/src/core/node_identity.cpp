#include <halvaro/core/node_identity.hpp>

#include <array>
#include <cstdio>

namespace halvaro::core {

std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string derive_node_id(const std::optional<std::string>& host_name, std::string_view os_name,
                           std::string_view processor_brand) {
    std::string input = host_name.value_or("unknown-host");
    input += '-';
    input += os_name;
    input += '-';
    input += processor_brand;
    std::array<char, 17> hex{};
    std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(fnv1a_64(input)));
    return {hex.data(), 16};
}

std::vector<std::string> model_families(const std::vector<std::string>& model_names) {
    std::vector<std::string> families;
    families.reserve(model_names.size());
    for (const auto& name : model_names) {
        families.push_back(name.substr(0, name.find(':')));
    }
    return families;
}

} // namespace halvaro::core

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvaro::core {

// 64-bit FNV-1a over `bytes`.
[[nodiscard]] std::uint64_t fnv1a_64(std::string_view bytes) noexcept;

// A stable node identity for a machine that has none: 16 lowercase hex digits of the FNV-1a hash of
// "{host}-{os}-{processor brand}", with "unknown-host" for a missing host name.
[[nodiscard]] std::string derive_node_id(const std::optional<std::string>& host_name,
                                         std::string_view os_name, std::string_view processor_brand);

// The installed models as registration offers them: each name up to its first ':', in the engine's order,
// neither de-duplicated nor sorted.
[[nodiscard]] std::vector<std::string> model_families(const std::vector<std::string>& model_names);

} // namespace halvaro::core

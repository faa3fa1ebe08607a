#pragma once

#include <halvaro/core/agent_config.hpp>
#include <halvaro/platform/credential_protector.hpp>
#include <halvaro/support/error.hpp>

#include <string_view>

// The configuration reader without its file, for the fuzz targets; the load itself stays in agent_config.cpp.
namespace halvaro::core::detail {

// config.json's text (already checked as UTF-8) as the record it holds, before any environment override.
// Errors carry no context: the caller names the file. Without a protector the credentials stay as stored;
// with one, a protected credential that it cannot unprotect comes out unset.
[[nodiscard]] support::Result<AgentConfig> decode_config_text(std::string_view text,
                                                              const platform::CredentialProtector* protector);

} // namespace halvaro::core::detail

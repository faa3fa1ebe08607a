#pragma once

#include <halvaro/core/hardware_specs.hpp>
#include <halvaro/inference/ai_engine_config.hpp>
#include <halvaro/platform/credential_protector.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvaro::core {

// How the WebSocket reconnect retries (`reconnect` in config.json).
struct ReconnectConfig {
    std::uint32_t max_retries = 10;
    std::uint64_t base_delay = 1000; // milliseconds
    std::uint64_t max_delay = 30000; // milliseconds

    friend bool operator==(const ReconnectConfig&, const ReconnectConfig&) = default;
};

// The stored form of credentials that the load could not reveal because the credential key could not be
// read (it is there, but unreadable or damaged): kept so that a passing fault of the key file loses none
// of them. Their members of the record stay unset; every save writes these texts back unchanged until a
// value is set in their place.
struct WithheldCredentials {
    std::optional<std::string> api_key;
    std::optional<std::string> operator_jwt;
    std::optional<std::string> login_password;
    std::optional<std::string> openai_api_key;

    friend bool operator==(const WithheldCredentials&, const WithheldCredentials&) = default;
};

// "Node-" and the machine's host name, or "Node-unknown" when the host name cannot be had.
[[nodiscard]] std::string default_node_name();

// The node agent's whole configuration, persisted as config.json. A plain value: copies are independent.
// The credentials are held in clear here and only ever written protected.
struct AgentConfig {
    bool onboarding_completed = false;
    std::string backend_url = "http://127.0.0.1:6000";
    std::string ws_url = "ws://127.0.0.1:6000";
    std::string web_dashboard_url = "http://localhost:6001";
    std::optional<std::string> node_id;
    std::string node_name = default_node_name();
    std::optional<std::string> api_key; // credential
    std::optional<std::string> claim_code;
    std::optional<std::string> claim_code_expires_at; // kept as received, not read as a time
    std::optional<std::string> operator_jwt;          // credential
    std::optional<std::string> login_email;
    std::optional<std::string> login_password; // credential
    std::vector<std::string> capabilities{"chat", "completion"};
    std::vector<std::string> supported_models{"llama2", "mistral"};
    inference::AiEngineConfig ai_engine;
    std::uint64_t heartbeat_interval = 30; // seconds
    ReconnectConfig reconnect;
    std::uint64_t max_concurrent_tasks = 1; // 0 counts as 1 where the queue is built
    std::uint64_t task_timeout = 120;       // seconds
    // Collected at each start; never written to the file nor read from it.
    std::optional<HardwareSpecs> hardware;
    // Set only by a load whose credential key could not be read.
    WithheldCredentials withheld;

    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// `halvaro-agent/config.json` under the user's roaming application-data folder, or under the working
// directory (a relative path) when that folder is unknown. The path keeps the system's own bytes.
[[nodiscard]] std::filesystem::path config_file_path();

// Where a load says what it did about a config.json that it would not take as it was: one line each time,
// without a line end.
using ConfigNotice = std::function<void(std::string_view line)>;

// Writes each line to standard error.
[[nodiscard]] ConfigNotice config_notice_to_standard_error();

// The configuration at `path`; never fails. No file gives the defaults; a file that cannot be read or
// parsed gives the defaults without the environment overrides and stays untouched (the first save moves it
// aside, and says so). Otherwise
// BACKEND_URL, WS_URL, NODE_NAME, API_KEY, OLLAMA_URL and OPENAI_API_KEY, when set to valid UTF-8, replace
// their members. A protected credential that `protector` cannot unprotect loads as unset; when that is
// because its key cannot be read, the stored text is kept in `withheld` as well.
// The file read is the one a chain of symbolic links at `path` leads to, and only when it belongs to the
// current (effective) user, as OpenSSH has it for its own files: a file of another user (one left by a
// start as root, say) is not used, as if it were missing, is left as it is, and `notice` says so, naming it
// and the command that makes it the user's ("config file {} belongs to another user (uid {}): not used (the
// defaults are), and never saved over; if it is yours (left by a start as root, say), take it back: sudo
// chown {uid} {}"); one of the user's that the group or others may write to loses their write permission
// before it is read, and `notice` says so ("config file {} was writable by others (0666); narrowed to
// 0644"). A file reached through a link is named "{file} (linked from {path})". Writes nothing else.
// Reads the environment: call it before other threads change it.
[[nodiscard]] AgentConfig load_config(const std::filesystem::path& path,
                                      const platform::CredentialProtector& protector,
                                      const ConfigNotice& notice);
// Says it on standard error.
[[nodiscard]] AgentConfig load_config(const std::filesystem::path& path,
                                      const platform::CredentialProtector& protector);
[[nodiscard]] AgentConfig load_config(const std::filesystem::path& path);

// Writes `config` to `path` with its credentials protected by `protector` (an unset one that is withheld
// as its stored text, unchanged), creating missing folders for
// the owner only; config.json itself is readable by the owner only. Saves in this process run one at a
// time, and each replaces the file whole: a failed save leaves the previous file as it was. A config.json
// there that would not load is first renamed to "config.json.invalid-<UTC time>" beside it, never
// overwritten, and `notice` says so, on the saving thread ("config file {} would not load; moved aside to
// {}.invalid-<UTC time>").
// When `path` is a symbolic link (or a chain of them) the links stay: all of this happens to the file the
// chain leads to, under its own name and beside it; a chain that leads to no file yet creates it when its
// folder exists.
// Errors: "creating config directory {}", "serializing config to JSON" (also when no key can be had for a
// credential), "writing config to {}", each over the cause; a file there (past the links) that belongs to
// another user is neither replaced nor moved aside, and the save fails with one message, as the load's
// line but "...: not saved over; if it is yours ...". Blocks on file-system work.
[[nodiscard]] support::Status save_config(const std::filesystem::path& path, const AgentConfig& config,
                                          const platform::CredentialProtector& protector,
                                          const ConfigNotice& notice);
// Says it on standard error.
[[nodiscard]] support::Status save_config(const std::filesystem::path& path, const AgentConfig& config,
                                          const platform::CredentialProtector& protector);
[[nodiscard]] support::Status save_config(const std::filesystem::path& path, const AgentConfig& config);

// Null for an absent text, else the text as a JSON string.
[[nodiscard]] support::Json option_string_to_value(const std::optional<std::string>& text);

} // namespace halvaro::core

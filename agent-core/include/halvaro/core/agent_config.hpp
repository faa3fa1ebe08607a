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

// Where a loaded address came from.
enum class ValueOrigin {
    defaults,    // the built-in value: no file, a file that names none, or one that would not load
    file,        // config.json's own value
    environment, // its variable (BACKEND_URL, WS_URL), over the file's
};

// What a load made of config.json.
enum class ConfigFileUse {
    missing,    // none there: the defaults, with the environment's overrides
    used,       // its values, with the environment's overrides
    unloadable, // the user's own that could not be read or parsed, or links that lead nowhere: the
                // defaults without the overrides; the first save moves such a file aside
    refused,    // not the agent's to use or replace (see `RefusedConfigFile`)
};

// A config.json that is neither used nor ever replaced nor moved aside: another user's (one left by a start
// as root, say), or the file that a link at the path leads to when it would not load (it is the user's,
// and nothing says it is the agent's). The user decides what it is, so every text about it names it, what
// happens, and what mends it.
struct RefusedConfigFile {
    // "config file {file}[ (linked from {path})] belongs to another user (uid {owner})", or "... would not
    // load".
    std::string subject;
    // "if it is yours (left by a start as root, say), take it back: sudo chown {uid} {file}", or "mend it,
    // or remove the link {path} to start afresh".
    std::string remedy;

    // "{subject}: {what_happens}; {remedy}".
    [[nodiscard]] std::string text(std::string_view what_happens) const;
};

// What happens to a refused file while the configuration stays as loaded (the desktop program's case).
inline constexpr std::string_view refused_file_not_used = "not used (the defaults are), and never saved over";

// A load with what it found: the configuration, what it made of the file, and where the addresses came
// from.
struct ConfigLoad {
    AgentConfig config;
    ConfigFileUse file = ConfigFileUse::missing;
    ValueOrigin backend_url = ValueOrigin::defaults;
    ValueOrigin ws_url = ValueOrigin::defaults;
    // Set exactly when `file` is `refused`.
    std::optional<RefusedConfigFile> refused;
};

// The configuration at `path`; never fails. No file gives the defaults; a file that cannot be read or
// parsed gives the defaults without the environment overrides and stays untouched (the first save moves it
// aside, and says so). Otherwise BACKEND_URL, WS_URL, NODE_NAME, API_KEY, OLLAMA_URL and OPENAI_API_KEY,
// when set to valid UTF-8, replace their members. A protected credential that `protector` cannot unprotect
// loads as unset; when that is because its key cannot be read, the stored text is kept in `withheld` as well.
// The file read is the one a chain of symbolic links at `path` leads to, and only when it belongs to the
// current (effective) user, as OpenSSH has it for its own files: a file of another user (one left by a
// start as root, say) is not used, as if it were missing, and is left as it is; one of the user's that a
// link leads to and that would not load (or is no regular file) is not used either, gives the defaults
// without the overrides as an unloadable file does, and is left as it is. Either is refused: `refused`
// names it, and the caller says what becomes of it. One of the user's that the group or others may write
// to loses their write permission before it is read, and `notice` says so ("config file {} was writable by
// others (0666); narrowed to 0644"). A file reached through a link is named "{file} (linked from {path})".
// Writes nothing else. Reads the environment: call it before other threads change it.
[[nodiscard]] ConfigLoad load_config_with_origin(const std::filesystem::path& path,
                                                 const platform::CredentialProtector& protector,
                                                 const ConfigNotice& notice);

// As `load_config_with_origin`, the configuration alone; a refused file is one more line of `notice`
// (`refused_file_not_used`: "config file {} belongs to another user (uid {}): not used (the defaults
// are), and never saved over; if it is yours (left by a start as root, say), take it back: sudo chown {uid}
// {}").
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
// credential), "writing config to {}", each over the cause; a file there that the load refuses (another
// user's, or one that a link leads to and that would not load) is neither replaced nor moved aside, and
// the save fails with one message, as the load's line but "...: not saved over; ...". Blocks on
// file-system work.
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

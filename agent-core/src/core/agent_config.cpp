#include "agent_config_internal.hpp"

#include <halvaro/core/agent_config.hpp>
#include <halvaro/platform/platform.hpp>
#include <halvaro/platform/private_files.hpp>
#include <halvaro/support/json_record.hpp>
#include <halvaro/support/time.hpp>
#include <halvaro/support/utf8.hpp>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

namespace halvaro::core {
namespace {

using support::Error;
using support::FieldKey;
using support::Json;
using support::OrderedJson;
using support::RecordFields;
using support::Result;
using support::Status;

// A credential in config.json is this prefix and the Base64 of the protector's bytes; any other text is a
// plain value from a file written in clear.
constexpr std::string_view protected_prefix = "protected:v1:";

struct AgentKey {
    enum : std::size_t {
        onboarding_completed,
        backend_url,
        ws_url,
        web_dashboard_url,
        node_id,
        node_name,
        api_key,
        claim_code,
        claim_code_expires_at,
        operator_jwt,
        login_email,
        login_password,
        capabilities,
        supported_models,
        ai_engine,
        heartbeat_interval,
        reconnect,
        max_concurrent_tasks,
        task_timeout,
    };
};
constexpr FieldKey agent_keys[] = {
    {"onboardingCompleted"},
    {"backendUrl"},
    {"wsUrl"},
    {"webDashboardUrl"},
    {"nodeId"},
    {"nodeName"},
    {"apiKey"},
    {"claimCode"},
    {"claimCodeExpiresAt"},
    {"operatorJwt"},
    {"loginEmail"},
    {"loginPassword"},
    {"capabilities"},
    {"supportedModels"},
    {"aiEngine"},
    {"heartbeatInterval"},
    {"reconnect"},
    {"maxConcurrentTasks"},
    {"taskTimeout"},
};

struct AiEngineKey {
    enum : std::size_t { provider, ollama_url, openai_api_key, openai_base_url };
};
constexpr FieldKey ai_engine_keys[] = {{"provider"}, {"ollamaUrl"}, {"openaiApiKey"}, {"openaiBaseUrl"}};

struct ReconnectKey {
    enum : std::size_t { max_retries, base_delay, max_delay };
};
constexpr FieldKey reconnect_keys[] = {{"maxRetries"}, {"baseDelay"}, {"maxDelay"}};

std::string lossy(const std::filesystem::path& path) {
    return support::lossy_utf8(path.native());
}

std::string to_base64(const platform::CredentialProtector::Bytes& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// Standard Base64 with padding and nothing else: OpenSSL's decoder alone would also take white space and
// would not say how much of its output is padding.
std::optional<platform::CredentialProtector::Bytes> from_base64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    for (const char c : text.substr(0, text.size() - padding)) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '+' || c == '/';
        if (!letter) {
            return std::nullopt;
        }
    }
    platform::CredentialProtector::Bytes bytes(text.size() / 4 * 3);
    const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0 || static_cast<std::size_t>(length) != bytes.size()) {
        return std::nullopt;
    }
    bytes.resize(bytes.size() - padding);
    return bytes;
}

// A credential as read from the file: a plain value as it is; a protected one unprotected, or unset when
// that fails (protected by another user or machine, or altered). When it fails because the key cannot be
// read, the stored text goes to `withheld`, to be written back as it is. Without a protector the value is
// only checked for its JSON type.
void reveal(std::optional<std::string>& member, std::optional<std::string>& withheld,
            const platform::CredentialProtector* protector) {
    if (!member || protector == nullptr || !member->starts_with(protected_prefix)) {
        return;
    }
    std::optional<std::string> stored = std::exchange(member, std::nullopt);
    auto sealed = from_base64(std::string_view(*stored).substr(protected_prefix.size()));
    if (!sealed) {
        return;
    }
    auto plain = protector->try_unprotect(*sealed);
    if (plain) {
        member = std::move(*plain);
    } else if (plain.error().reason == platform::CredentialProtector::Failure::Reason::key_unreadable) {
        withheld = std::move(stored);
    }
}

// Reads the members of one record, each key on its own: an absent key keeps the member's default. Keeps
// the first fault.
class MemberReader {
public:
    explicit MemberReader(const RecordFields& fields)
        : fields_(fields) {}

    template <class T, class Reader>
    void read(std::size_t index, T& member, Reader reader) {
        const Json* value = fields_.find(index);
        if (error_ || value == nullptr) {
            return;
        }
        auto read = reader(*value, fields_.key(index));
        if (!read) {
            error_ = std::move(read.error());
            return;
        }
        member = std::move(*read);
    }

    void read_optional_string(std::size_t index, std::optional<std::string>& member) {
        if (error_) {
            return;
        }
        auto read = support::read_optional(fields_.find(index), fields_.key(index), support::read_string);
        if (!read) {
            error_ = std::move(read.error());
            return;
        }
        member = std::move(*read);
    }

    template <class T>
    [[nodiscard]] Result<T> finish(T record) && {
        if (error_) {
            return std::unexpected(std::move(*error_));
        }
        return record;
    }

private:
    const RecordFields& fields_;
    std::optional<Error> error_;
};

Result<ReconnectConfig> decode_reconnect(const Json& value) {
    auto fields = RecordFields::read(value, reconnect_keys, "ReconnectConfig",
                                     "struct ReconnectConfig with 3 elements");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    ReconnectConfig record;
    MemberReader reader(*fields);
    reader.read(ReconnectKey::max_retries, record.max_retries, support::read_unsigned<std::uint32_t>);
    reader.read(ReconnectKey::base_delay, record.base_delay, support::read_unsigned<std::uint64_t>);
    reader.read(ReconnectKey::max_delay, record.max_delay, support::read_unsigned<std::uint64_t>);
    return std::move(reader).finish(record);
}

// Its credential is revealed with the others, by `decode_agent_config`.
Result<inference::AiEngineConfig> decode_ai_engine(const Json& value) {
    auto fields =
        RecordFields::read(value, ai_engine_keys, "AiEngineConfig", "struct AiEngineConfig with 4 elements");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    inference::AiEngineConfig record;
    MemberReader reader(*fields);
    reader.read(AiEngineKey::provider, record.provider, support::read_string);
    reader.read(AiEngineKey::ollama_url, record.ollama_url, support::read_string);
    reader.read_optional_string(AiEngineKey::openai_api_key, record.openai_api_key);
    reader.read_optional_string(AiEngineKey::openai_base_url, record.openai_base_url);
    return std::move(reader).finish(std::move(record));
}

// Which addresses a source (the file, the environment) sets, for the texts that say where they came from.
struct AddressesSet {
    bool backend_url = false;
    bool ws_url = false;
};

Result<AgentConfig> decode_agent_config(const Json& value, const platform::CredentialProtector* protector,
                                        AddressesSet* named) {
    auto fields = RecordFields::read(value, agent_keys, "AgentConfig", "struct AgentConfig with 19 elements");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    AgentConfig record;
    MemberReader reader(*fields);
    reader.read(AgentKey::onboarding_completed, record.onboarding_completed, support::read_bool);
    reader.read(AgentKey::backend_url, record.backend_url, support::read_string);
    reader.read(AgentKey::ws_url, record.ws_url, support::read_string);
    reader.read(AgentKey::web_dashboard_url, record.web_dashboard_url, support::read_string);
    reader.read_optional_string(AgentKey::node_id, record.node_id);
    reader.read(AgentKey::node_name, record.node_name, support::read_string);
    reader.read_optional_string(AgentKey::api_key, record.api_key);
    reader.read_optional_string(AgentKey::claim_code, record.claim_code);
    reader.read_optional_string(AgentKey::claim_code_expires_at, record.claim_code_expires_at);
    reader.read_optional_string(AgentKey::operator_jwt, record.operator_jwt);
    reader.read_optional_string(AgentKey::login_email, record.login_email);
    reader.read_optional_string(AgentKey::login_password, record.login_password);
    reader.read(AgentKey::capabilities, record.capabilities, support::read_string_list);
    reader.read(AgentKey::supported_models, record.supported_models, support::read_string_list);
    reader.read(AgentKey::ai_engine, record.ai_engine,
                [](const Json& member, std::string_view) { return decode_ai_engine(member); });
    reader.read(AgentKey::heartbeat_interval, record.heartbeat_interval,
                support::read_unsigned<std::uint64_t>);
    reader.read(AgentKey::reconnect, record.reconnect,
                [](const Json& member, std::string_view) { return decode_reconnect(member); });
    reader.read(AgentKey::max_concurrent_tasks, record.max_concurrent_tasks,
                support::read_unsigned<std::uint64_t>);
    reader.read(AgentKey::task_timeout, record.task_timeout, support::read_unsigned<std::uint64_t>);
    auto decoded = std::move(reader).finish(std::move(record));
    if (decoded) {
        auto& withheld = decoded->withheld;
        reveal(decoded->api_key, withheld.api_key, protector);
        reveal(decoded->operator_jwt, withheld.operator_jwt, protector);
        reveal(decoded->login_password, withheld.login_password, protector);
        reveal(decoded->ai_engine.openai_api_key, withheld.openai_api_key, protector);
        if (named != nullptr) {
            *named = {.backend_url = fields->find(AgentKey::backend_url) != nullptr,
                      .ws_url = fields->find(AgentKey::ws_url) != nullptr};
        }
    }
    return decoded;
}

Result<AgentConfig> decode_text(std::string_view text, const platform::CredentialProtector* protector,
                                AddressesSet* named) {
    auto json = support::parse_json(text, support::DuplicateKeys::reject);
    if (!json) {
        return std::unexpected(std::move(json.error()));
    }
    return decode_agent_config(*json, protector, named);
}

// The record in config.json's `text`, or why it is unusable; `file` names it in the errors. Without a
// protector the credentials are left as stored, which is enough to tell whether the file would load.
Result<AgentConfig> decode_config_file(const std::string& text, const std::filesystem::path& file,
                                       const platform::CredentialProtector* protector,
                                       AddressesSet* named = nullptr) {
    if (!support::is_valid_utf8(text)) {
        return std::unexpected(
            Error("stream did not contain valid UTF-8").with_context("reading config from " + lossy(file)));
    }
    auto config = decode_text(text, protector, named);
    if (!config) {
        return std::unexpected(
            std::move(config.error()).with_context("parsing config JSON at " + lossy(file)));
    }
    return config;
}

// The file that a load of `path` reads and a save replaces: where the links at `path` lead, so that they
// stay links.
struct ConfigFile {
    std::filesystem::path file;
    // Read only when the user owns it; one that others may write to is narrowed first, as OpenSSH has it.
    support::Result<platform::FoundFile> found;
};

Result<ConfigFile> find_config_file(const std::filesystem::path& path) {
    auto file = platform::resolve_link_chain(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    auto found = platform::find_own_file(*file, platform::Narrowing::no_write_by_others);
    return ConfigFile{.file = std::move(*file), .found = std::move(found)};
}

// How the texts name config.json: the file itself, and the link the user gave when it is one.
std::string config_file_name(const std::filesystem::path& path, const std::filesystem::path& file) {
    std::string name = "config file " + lossy(file);
    if (file != path) {
        name += " (linked from " + lossy(path) + ")";
    }
    return name;
}

// A file left by a start as root (or by another account) is the likely case; the user decides whether it
// is theirs.
RefusedConfigFile another_users_file(const std::filesystem::path& path, const std::filesystem::path& file,
                                     const platform::AnotherUsersFile& theirs) {
    return {.subject = config_file_name(path, file) + " belongs to another user (uid " +
                       std::to_string(theirs.owner) + ")",
            .remedy = "if it is yours (left by a start as root, say), take it back: " +
                      platform::take_back_command(file)};
}

// The user put the link there, and it may lead to any file of theirs (notes, a key, a hand-edited copy of
// the configuration in a folder of their own): one that would not load is not known to be the agent's, so
// it is neither renamed nor written through.
RefusedConfigFile linked_unloadable_file(const std::filesystem::path& path,
                                         const std::filesystem::path& file) {
    return {.subject = config_file_name(path, file) + " would not load",
            .remedy = "mend it, or remove the link " + lossy(path) + " to start afresh"};
}

// Whether the file there is the user's own and would load, credentials aside.
bool holds_configuration(const ConfigFile& target) {
    if (!target.found) {
        return false;
    }
    const auto* own = std::get_if<platform::OwnFile>(&*target.found);
    return own != nullptr && decode_config_file(own->content, target.file, nullptr).has_value();
}

// The file a save must neither replace nor move aside, if it is one.
std::optional<RefusedConfigFile> refused_file(const std::filesystem::path& path, const ConfigFile& target) {
    if (target.found) {
        if (const auto* theirs = std::get_if<platform::AnotherUsersFile>(&*target.found)) {
            return another_users_file(path, target.file, *theirs);
        }
        if (std::holds_alternative<platform::NoFile>(*target.found)) {
            return std::nullopt;
        }
    }
    if (target.file != path && !holds_configuration(target)) {
        return linked_unloadable_file(path, target.file);
    }
    return std::nullopt;
}

std::string octal_mode(unsigned mode) {
    std::array<char, 8> text{};
    const int length = std::snprintf(text.data(), text.size(), "%04o", mode & 07777U);
    return std::string(text.data(), static_cast<std::size_t>(length));
}

AddressesSet apply_environment_overrides(AgentConfig& config) {
    const auto take = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr || !support::is_valid_utf8(value)) {
            return std::nullopt;
        }
        return std::string(value);
    };
    AddressesSet overridden;
    if (auto value = take("BACKEND_URL")) {
        config.backend_url = std::move(*value);
        overridden.backend_url = true;
    }
    if (auto value = take("WS_URL")) {
        config.ws_url = std::move(*value);
        overridden.ws_url = true;
    }
    if (auto value = take("NODE_NAME")) {
        config.node_name = std::move(*value);
    }
    if (auto value = take("API_KEY")) {
        config.api_key = std::move(*value);
    }
    if (auto value = take("OLLAMA_URL")) {
        config.ai_engine.ollama_url = std::move(*value);
    }
    if (auto value = take("OPENAI_API_KEY")) {
        config.ai_engine.openai_api_key = std::move(*value);
    }
    return overridden;
}

OrderedJson optional_value(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

Result<OrderedJson> protected_value(const std::optional<std::string>& plain,
                                    const std::optional<std::string>& withheld,
                                    const platform::CredentialProtector& protector) {
    if (!plain) {
        return withheld ? OrderedJson(*withheld) : OrderedJson(nullptr);
    }
    auto sealed = protector.protect(*plain);
    if (!sealed) {
        return std::unexpected(std::move(sealed.error()));
    }
    return OrderedJson(std::string(protected_prefix) + to_base64(*sealed));
}

Result<std::string> to_config_text(const AgentConfig& config,
                                   const platform::CredentialProtector& protector) {
    auto api_key_value = protected_value(config.api_key, config.withheld.api_key, protector);
    if (!api_key_value) {
        return std::unexpected(std::move(api_key_value.error()));
    }
    auto operator_jwt_value = protected_value(config.operator_jwt, config.withheld.operator_jwt, protector);
    if (!operator_jwt_value) {
        return std::unexpected(std::move(operator_jwt_value.error()));
    }
    auto login_password_value =
        protected_value(config.login_password, config.withheld.login_password, protector);
    if (!login_password_value) {
        return std::unexpected(std::move(login_password_value.error()));
    }
    auto openai_api_key_value =
        protected_value(config.ai_engine.openai_api_key, config.withheld.openai_api_key, protector);
    if (!openai_api_key_value) {
        return std::unexpected(std::move(openai_api_key_value.error()));
    }

    OrderedJson engine = OrderedJson::object();
    engine["provider"] = config.ai_engine.provider;
    engine["ollamaUrl"] = config.ai_engine.ollama_url;
    engine["openaiApiKey"] = std::move(*openai_api_key_value);
    engine["openaiBaseUrl"] = optional_value(config.ai_engine.openai_base_url);

    OrderedJson retry = OrderedJson::object();
    retry["maxRetries"] = config.reconnect.max_retries;
    retry["baseDelay"] = config.reconnect.base_delay;
    retry["maxDelay"] = config.reconnect.max_delay;

    OrderedJson json = OrderedJson::object();
    json["onboardingCompleted"] = config.onboarding_completed;
    json["backendUrl"] = config.backend_url;
    json["wsUrl"] = config.ws_url;
    json["webDashboardUrl"] = config.web_dashboard_url;
    json["nodeId"] = optional_value(config.node_id);
    json["nodeName"] = config.node_name;
    json["apiKey"] = std::move(*api_key_value);
    json["claimCode"] = optional_value(config.claim_code);
    json["claimCodeExpiresAt"] = optional_value(config.claim_code_expires_at);
    json["operatorJwt"] = std::move(*operator_jwt_value);
    json["loginEmail"] = optional_value(config.login_email);
    json["loginPassword"] = std::move(*login_password_value);
    json["capabilities"] = config.capabilities;
    json["supportedModels"] = config.supported_models;
    json["aiEngine"] = std::move(engine);
    json["heartbeatInterval"] = config.heartbeat_interval;
    json["reconnect"] = std::move(retry);
    json["maxConcurrentTasks"] = config.max_concurrent_tasks;
    json["taskTimeout"] = config.task_timeout;
    return support::dump_json_pretty(json);
}

// "20261215T095602Z": the current UTC time to the second.
std::string utc_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(support::utc_now()));
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    std::array<char, 32> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &parts);
    return std::string(text.data(), length);
}

// An existing config.json that would not load was left untouched by the load; before a save replaces it,
// it moves beside itself so that a hand-edited file with one typo is not lost. `target` is where the save
// lands (a file that a link leads to is refused before); only a regular file there would be replaced, as a
// folder makes the write fail. Gives the name it moved to, if it moved.
Result<std::optional<std::filesystem::path>> keep_unloadable_file_aside(const ConfigFile& target) {
    const std::filesystem::path& path = target.file;
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored))) {
        return std::nullopt;
    }
    if (target.found) {
        const auto* own = std::get_if<platform::OwnFile>(&*target.found);
        if (own == nullptr || decode_config_file(own->content, path, nullptr)) {
            return std::nullopt;
        }
    }
    std::filesystem::path aside = path;
    aside += ".invalid-" + utc_stamp();
    // A second unloadable file within the same second gets a numbered name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate = aside;
        if (attempt > 0) {
            candidate += "-" + std::to_string(attempt);
        }
        auto moved = platform::rename_without_replacing(path, candidate);
        if (!moved) {
            return std::unexpected(std::move(moved.error()));
        }
        if (*moved) {
            return candidate;
        }
    }
    return support::fail("no free name to keep the unloadable file beside it");
}

// Serialises every save of this process: the check for an unloadable file and the replacement belong
// together, and the agent's copy and the application state's record are saved from different tasks.
std::mutex& save_lock() {
    static std::mutex lock;
    return lock;
}

} // namespace

namespace detail {

Result<AgentConfig> decode_config_text(std::string_view text,
                                       const platform::CredentialProtector* protector) {
    return decode_text(text, protector, nullptr);
}

} // namespace detail

std::string default_node_name() {
    return "Node-" + platform::host_name().value_or("unknown");
}

std::filesystem::path config_file_path() {
    const auto root = platform::roaming_config_dir().value_or(std::filesystem::path("."));
    return root / "halvaro-agent" / "config.json";
}

ConfigNotice config_notice_to_standard_error() {
    return [](std::string_view line) {
        const std::string text = std::string(line) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}

std::string RefusedConfigFile::text(std::string_view what_happens) const {
    return subject + ": " + std::string(what_happens) + "; " + remedy;
}

ConfigLoad load_config_with_origin(const std::filesystem::path& path,
                                   const platform::CredentialProtector& protector,
                                   const ConfigNotice& notice) {
    ConfigLoad load;
    AddressesSet named;
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) {
        auto target = find_config_file(path);
        if (!target) {
            // A chain of links that leads nowhere: nothing of the user's to keep; a save fails on it.
            load.file = ConfigFileUse::unloadable;
            return load;
        }
        // A file that would not load gives the defaults as they are. The agent's own is moved aside by the
        // next save, which says so; one that a link leads to is the user's.
        const auto unusable = [&] {
            if (target->file != path) {
                load.file = ConfigFileUse::refused;
                load.refused = linked_unloadable_file(path, target->file);
            } else {
                load.file = ConfigFileUse::unloadable;
            }
        };
        if (!target->found) {
            unusable();
            return load;
        }
        const platform::FoundFile& found = *target->found;
        if (const auto* theirs = std::get_if<platform::AnotherUsersFile>(&found)) {
            // Not used, as if it were missing: whatever it names (a backend, an engine's address) is
            // another user's choice, and the user's credentials must not go there.
            load.file = ConfigFileUse::refused;
            load.refused = another_users_file(path, target->file, *theirs);
        } else if (const auto* own = std::get_if<platform::OwnFile>(&found)) {
            if (own->narrowed_from) {
                // Without the group's and others' write permission.
                const unsigned narrowed = *own->narrowed_from & ~022U;
                notice(config_file_name(path, target->file) + " was writable by others (" +
                       octal_mode(*own->narrowed_from) + "); narrowed to " + octal_mode(narrowed));
            }
            auto read = decode_config_file(own->content, target->file, &protector, &named);
            if (!read) {
                unusable();
                return load;
            }
            load.config = std::move(*read);
            load.file = ConfigFileUse::used;
        }
    }
    const AddressesSet overridden = apply_environment_overrides(load.config);
    const auto origin = [](bool from_environment, bool from_file) {
        return from_environment ? ValueOrigin::environment
               : from_file      ? ValueOrigin::file
                                : ValueOrigin::defaults;
    };
    load.backend_url = origin(overridden.backend_url, named.backend_url);
    load.ws_url = origin(overridden.ws_url, named.ws_url);
    return load;
}

AgentConfig load_config(const std::filesystem::path& path, const platform::CredentialProtector& protector,
                        const ConfigNotice& notice) {
    ConfigLoad load = load_config_with_origin(path, protector, notice);
    if (load.refused) {
        notice(load.refused->text(refused_file_not_used));
    }
    return std::move(load.config);
}

AgentConfig load_config(const std::filesystem::path& path, const platform::CredentialProtector& protector) {
    return load_config(path, protector, config_notice_to_standard_error());
}

AgentConfig load_config(const std::filesystem::path& path) {
    return load_config(path, platform::CredentialProtector::for_current_user());
}

Status save_config(const std::filesystem::path& path, const AgentConfig& config,
                   const platform::CredentialProtector& protector, const ConfigNotice& notice) {
    const std::lock_guard hold(save_lock());
    if (const auto folder = path.parent_path(); !folder.empty()) {
        if (auto made = platform::create_private_directories(folder); !made) {
            return std::unexpected(
                std::move(made.error()).with_context("creating config directory " + lossy(folder)));
        }
    }
    auto text = to_config_text(config, protector);
    if (!text) {
        return std::unexpected(std::move(text.error()).with_context("serializing config to JSON"));
    }
    const std::string writing = "writing config to " + lossy(path);
    // A config.json that the user made a link (into a synchronised folder, say) stays one.
    auto target = find_config_file(path);
    if (!target) {
        return std::unexpected(std::move(target.error()).with_context(writing));
    }
    if (const auto refused = refused_file(path, *target)) {
        // Neither replaced nor moved aside: every setting and credential in it stays as its owner left it.
        return support::fail(refused->text("not saved over"));
    }
    auto kept = keep_unloadable_file_aside(*target);
    if (!kept) {
        return std::unexpected(std::move(kept.error()).with_context(writing));
    }
    if (*kept) {
        notice(config_file_name(path, target->file) + " would not load; moved aside to " + lossy(**kept));
    }
    if (auto written = platform::replace_file_atomically(target->file, *text); !written) {
        return std::unexpected(std::move(written.error()).with_context(writing));
    }
    return {};
}

Status save_config(const std::filesystem::path& path, const AgentConfig& config,
                   const platform::CredentialProtector& protector) {
    return save_config(path, config, protector, config_notice_to_standard_error());
}

Status save_config(const std::filesystem::path& path, const AgentConfig& config) {
    return save_config(path, config, platform::CredentialProtector::for_current_user());
}

support::Json option_string_to_value(const std::optional<std::string>& text) {
    return text ? support::Json(*text) : support::Json(nullptr);
}

} // namespace halvaro::core

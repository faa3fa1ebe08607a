#include <halvaro/core/agent_config.hpp>
#include <halvaro/platform/platform.hpp>
#include <halvaro/support/json.hpp>
#include <halvaro/support/utf8.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <latch>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace halvaro::core {
namespace {

using platform::CredentialProtector;
using support::Json;
using ::testing::HasSubstr;
using testing::names_in;
using testing::read_file;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

constexpr const char* override_names[] = {"BACKEND_URL", "WS_URL",     "NODE_NAME",
                                          "API_KEY",     "OLLAMA_URL", "OPENAI_API_KEY"};

// The six override variables for one test, in the order above (nullopt: unset); the rest of the process
// environment cannot leak in.
class OverrideEnv {
public:
    explicit OverrideEnv(const std::array<std::optional<std::string>, 6>& values = {}) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            vars_.emplace_back(override_names[i], values[i]);
        }
    }

private:
    std::deque<ScopedEnv> vars_;
};

AgentConfig every_member_set() {
    AgentConfig config;
    config.onboarding_completed = true;
    config.backend_url = "https://backend.example:8443";
    config.ws_url = "wss://backend.example:8443";
    config.web_dashboard_url = "https://dash.example";
    config.node_id = "0123456789abcdef";
    config.node_name = "N\u00F6de \"quoted\" \\ tab\t";
    config.api_key = "cred-api-key";
    config.claim_code = "CLAIM-42";
    config.claim_code_expires_at = "2026-12-15T09:56:02Z";
    config.operator_jwt = "cred-operator-jwt";
    config.login_email = "op@example.org";
    config.login_password = "cred-login-password";
    config.capabilities = {"chat", "completion", "embedding"};
    config.supported_models = {};
    config.ai_engine = {.provider = "OpenAI",
                        .ollama_url = "http://10.0.0.2:11434",
                        .openai_api_key = "cred-openai-key",
                        .openai_base_url = "https://api.example/v1"};
    config.heartbeat_interval = 18446744073709551615ULL;
    config.reconnect = {.max_retries = 4294967295U, .base_delay = 0, .max_delay = 7};
    config.max_concurrent_tasks = 0;
    config.task_timeout = 3600;
    return config;
}

class AgentConfigFile : public ::testing::Test {
protected:
    [[nodiscard]] AgentConfig load() const { return load_config(path_, protector_); }
    void write(std::string_view text) const {
        std::filesystem::create_directories(path_.parent_path());
        write_file(path_, text);
    }

    TempDir dir_;
    std::filesystem::path path_ = dir_ / "halvaro-agent" / "config.json";
    CredentialProtector protector_{dir_ / "keys" / "credentials.key"};
};

TEST(AgentConfigDefaults, NameTheNodeAfterTheHost) {
    EXPECT_EQ(AgentConfig{}.node_name, "Node-" + platform::host_name().value_or("unknown"));
    EXPECT_FALSE(AgentConfig{}.hardware);
}

TEST_F(AgentConfigFile, ReadsLenientlyPerKeyAndStrictlyOtherwise) {
    // WS_URL and OPENAI_API_KEY show whether the overrides were applied; the others are unset.
    const OverrideEnv env(
        {std::nullopt, "ws://from-env", std::nullopt, std::nullopt, std::nullopt, "env-openai"});
    const auto deep = [](std::size_t arrays) {
        return "{\"extra\": " + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    const std::string all_values =
        R"(false, "b", "w", "d", null, "n", null, null, null, null, null, null, [], ["m"], {}, 1, {}, 2, 3)";
    struct Row {
        const char* what;
        std::optional<std::string> text; // nullopt: no file
        bool usable;                     // false: defaults without overrides
        std::function<void(AgentConfig&)> expect = [](AgentConfig&) {};
    };
    const Row rows[] = {
        {"no file", std::nullopt, true},
        {"empty file", "", false},
        {"null", "null", false},
        {"a string instead of an object", "\"{}\"", false},
        {"line comment", "{} // note", false},
        {"block comment", "/* note */ {}", false},
        {"trailing text", "{} x", false},
        {"two objects", "{}{}", false},
        {"empty object", "{}", true},
        {"white space around", " \n{}\n\t", true},
        {"only reconnect.maxDelay", R"({"reconnect": {"maxDelay": 5000}})", true,
         [](AgentConfig& c) { c.reconnect.max_delay = 5000; }},
        {"nodeId null", R"({"nodeId": null})", true},
        {"nodeId empty", R"({"nodeId": ""})", true, [](AgentConfig& c) { c.node_id = ""; }},
        {"optional members null",
         R"({"apiKey": null, "loginEmail": null, "aiEngine": {"openaiBaseUrl": null}})", true},
        {"backendUrl null", R"({"backendUrl": null})", false},
        {"onboardingCompleted null", R"({"onboardingCompleted": null})", false},
        {"provider null", R"({"aiEngine": {"provider": null}})", false},
        {"aiEngine null", R"({"aiEngine": null})", false},
        {"heartbeatInterval 30.0", R"({"heartbeatInterval": 30.0})", false},
        {"heartbeatInterval -1", R"({"heartbeatInterval": -1})", false},
        {"heartbeatInterval as text", R"({"heartbeatInterval": "30"})", false},
        {"heartbeatInterval largest u64", R"({"heartbeatInterval": 18446744073709551615})", true,
         [](AgentConfig& c) { c.heartbeat_interval = 18446744073709551615ULL; }},
        {"heartbeatInterval beyond u64", R"({"heartbeatInterval": 18446744073709551616})", false},
        {"maxRetries largest u32", R"({"reconnect": {"maxRetries": 4294967295}})", true,
         [](AgentConfig& c) { c.reconnect.max_retries = 4294967295U; }},
        {"maxRetries 2^32", R"({"reconnect": {"maxRetries": 4294967296}})", false},
        {"capabilities as text", R"({"capabilities": "chat"})", false},
        {"a model that is not text", R"({"supportedModels": ["a", 1]})", false},
        {"onboardingCompleted as number", R"({"onboardingCompleted": 1})", false},
        {"unknown keys, hardware too", R"({"extra": {"x": [1, null]}, "hardware": {"cpu": "x"}, "gpu": 5})",
         true},
        {"duplicate key", R"({"nodeId": "a", "nodeId": "b"})", false},
        {"duplicate nested key", R"({"aiEngine": {"provider": "a", "provider": "b"}})", false},
        {"record as a short array", R"([true, "http://b:1"])", true,
         [](AgentConfig& c) {
             c.onboarding_completed = true;
             c.backend_url = "http://b:1";
         }},
        {"nested records as arrays",
         R"({"aiEngine": ["openai", "http://o:1", null, "https://api"], "reconnect": [3, 5]})", true,
         [](AgentConfig& c) {
             c.ai_engine.provider = "openai";
             c.ai_engine.ollama_url = "http://o:1";
             c.ai_engine.openai_base_url = "https://api";
             c.reconnect.max_retries = 3;
             c.reconnect.base_delay = 5;
         }},
        {"reconnect array too long", R"({"reconnect": [1, 2, 3, 4]})", false},
        {"aiEngine array too long", R"({"aiEngine": ["a", "b", null, null, null]})", false},
        {"record array of all 19 values", "[" + all_values + "]", true,
         [](AgentConfig& c) {
             c.backend_url = "b";
             c.ws_url = "w";
             c.web_dashboard_url = "d";
             c.node_name = "n";
             c.capabilities = {};
             c.supported_models = {"m"};
             c.heartbeat_interval = 1;
             c.max_concurrent_tasks = 2;
             c.task_timeout = 3;
         }},
        {"record array too long", "[" + all_values + ", null]", false},
        {"nesting of 128", deep(127), true},
        {"nesting of 129", deep(128), false},
        {"invalid UTF-8 in a value", "{\"nodeName\": \"pc\xFF\"}", false},
        {"invalid UTF-8 in an unknown key", "{\"x\xC0\xAF\": 1}", false},
        {"text beyond ASCII", "{\"nodeName\": \"N\u00F6de\"}", true,
         [](AgentConfig& c) { c.node_name = "N\u00F6de"; }},
    };
    for (const auto& row : rows) {
        std::filesystem::remove_all(path_);
        if (row.text) {
            write(*row.text);
        }
        AgentConfig expected;
        if (row.usable) {
            row.expect(expected);
            expected.ws_url = "ws://from-env";
            expected.ai_engine.openai_api_key = "env-openai";
        }
        EXPECT_EQ(load(), expected) << row.what;
        // Loading writes nothing.
        EXPECT_EQ(std::filesystem::exists(path_), row.text.has_value()) << row.what;
        if (row.text) {
            EXPECT_EQ(read_file(path_), *row.text) << row.what;
        }
    }
}

TEST_F(AgentConfigFile, AppliesSetValidOverridesOnlyOverAUsableFile) {
    {
        // A missing file: every override, an empty API_KEY counting as a set key.
        const OverrideEnv env({"http://b", "ws://w", "Node-env", "", "http://o", "sk-env"});
        AgentConfig expected;
        expected.backend_url = "http://b";
        expected.ws_url = "ws://w";
        expected.node_name = "Node-env";
        expected.api_key = "";
        expected.ai_engine.ollama_url = "http://o";
        expected.ai_engine.openai_api_key = "sk-env";
        EXPECT_EQ(load(), expected);
    }
    {
        // Values that are not UTF-8 are ignored; an empty one replaces the file's.
        const OverrideEnv env({"\xFF\xFE", "", "Node-\xC3", std::nullopt, std::nullopt, std::nullopt});
        write(
            R"({"backendUrl": "http://file", "wsUrl": "ws://file", "nodeName": "Node-file", "apiKey": "k"})");
        const auto config = load();
        EXPECT_EQ(config.backend_url, "http://file");
        EXPECT_EQ(config.ws_url, "");
        EXPECT_EQ(config.node_name, "Node-file");
        EXPECT_EQ(config.api_key, "k");
    }
    {
        // An unparsable file: the defaults exactly, no override.
        const OverrideEnv env({"http://b", "ws://w", "Node-env", "key", "http://o", "sk-env"});
        write("{\"nodeName\": \"mine\",}");
        EXPECT_EQ(load(), AgentConfig{});
        // A folder where the file should be cannot be read: the same.
        std::filesystem::remove(path_);
        std::filesystem::create_directories(path_);
        EXPECT_EQ(load(), AgentConfig{});
    }
}

TEST_F(AgentConfigFile, TellsWhatItMadeOfTheFileAndWhereEachAddressCameFrom) {
    using enum ValueOrigin;
    const std::string both = R"({"backendUrl": "http://file", "wsUrl": "ws://file"})";
    struct Row {
        const char* what;
        std::optional<std::string> text; // nullopt: no file
        std::optional<std::string> backend_variable;
        std::optional<std::string> ws_variable;
        ConfigFileUse file;
        ValueOrigin backend_url;
        ValueOrigin ws_url;
    };
    const Row rows[] = {
        {"no file, no variable", std::nullopt, std::nullopt, std::nullopt, ConfigFileUse::missing, defaults,
         defaults},
        {"no file, both variables", std::nullopt, "http://env", "ws://env", ConfigFileUse::missing,
         environment, environment},
        {"a file that names both", both, std::nullopt, std::nullopt, ConfigFileUse::used, file, file},
        {"a file that names both, and WS_URL", both, std::nullopt, "ws://env", ConfigFileUse::used, file,
         environment},
        // A variable that is not UTF-8 is not applied.
        {"a file that names both, and BACKEND_URL not UTF-8", both, "\xFF", std::nullopt, ConfigFileUse::used,
         file, file},
        {"a file that names the backend alone", R"({"backendUrl": "http://file"})", std::nullopt,
         std::nullopt, ConfigFileUse::used, file, defaults},
        // The value at a member's place counts as named, as it is read.
        {"a record as an array of two", R"([true, "http://file"])", std::nullopt, "ws://env",
         ConfigFileUse::used, file, environment},
        {"a file that names neither", "{}", std::nullopt, std::nullopt, ConfigFileUse::used, defaults,
         defaults},
        {"a file that would not load, with both variables", R"({"backendUrl": "http://file",})", "http://env",
         "ws://env", ConfigFileUse::unloadable, defaults, defaults},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const OverrideEnv env({row.backend_variable, row.ws_variable});
        std::filesystem::remove_all(path_);
        if (row.text) {
            write(*row.text);
        }
        const ConfigLoad loaded = load_config_with_origin(path_, protector_, [](std::string_view) {});
        EXPECT_EQ(loaded.file, row.file);
        EXPECT_EQ(loaded.backend_url, row.backend_url);
        EXPECT_EQ(loaded.ws_url, row.ws_url);
        EXPECT_FALSE(loaded.refused);
        EXPECT_EQ(loaded.config, load());
    }
}

TEST_F(AgentConfigFile, WritesTheDefaultRecordExactlyLikeThis) {
    const OverrideEnv env;
    AgentConfig config;
    config.node_name = "Node-golden";
    ASSERT_TRUE(save_config(path_, config, protector_));
    EXPECT_EQ(read_file(path_), R"({
  "onboardingCompleted": false,
  "backendUrl": "http://127.0.0.1:6000",
  "wsUrl": "ws://127.0.0.1:6000",
  "webDashboardUrl": "http://localhost:6001",
  "nodeId": null,
  "nodeName": "Node-golden",
  "apiKey": null,
  "claimCode": null,
  "claimCodeExpiresAt": null,
  "operatorJwt": null,
  "loginEmail": null,
  "loginPassword": null,
  "capabilities": [
    "chat",
    "completion"
  ],
  "supportedModels": [
    "llama2",
    "mistral"
  ],
  "aiEngine": {
    "provider": "ollama",
    "ollamaUrl": "http://127.0.0.1:11434",
    "openaiApiKey": null,
    "openaiBaseUrl": null
  },
  "heartbeatInterval": 30,
  "reconnect": {
    "maxRetries": 10,
    "baseDelay": 1000,
    "maxDelay": 30000
  },
  "maxConcurrentTasks": 1,
  "taskTimeout": 120
})");
    // No credential is set, so no key was needed.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "keys"));

    config.capabilities.clear();
    config.node_name = "N\u00F6de";
    ASSERT_TRUE(save_config(path_, config, protector_));
    EXPECT_THAT(read_file(path_), HasSubstr("\n  \"nodeName\": \"N\u00F6de\",\n"));
    EXPECT_THAT(read_file(path_), HasSubstr("\n  \"capabilities\": [],\n"));
}

TEST_F(AgentConfigFile, ReadsBackWhatItWroteExceptTheHardware) {
    const OverrideEnv env;
    // The folder's name is not UTF-8: the file still goes exactly there.
    path_ = dir_ / "cfg\xFF" / "config.json";
    AgentConfig config = every_member_set();
    config.hardware = HardwareSpecs{.cpu = "CPU (8 cores)", .gpu = "None", .memory = 15.5, .gpu_memory = 0};
    ASSERT_TRUE(save_config(path_, config, protector_));
    EXPECT_THAT(read_file(path_), ::testing::Not(HasSubstr("cores")));
    config.hardware.reset();
    EXPECT_EQ(load(), config);
}

TEST_F(AgentConfigFile, NeverWritesACredentialInClear) {
    const OverrideEnv env;
    const AgentConfig config = every_member_set();
    ASSERT_TRUE(save_config(path_, config, protector_));
    const std::string text = read_file(path_);
    EXPECT_THAT(text, ::testing::Not(HasSubstr("cred-")));
    auto json = support::parse_json(text).value();
    for (const auto* stored :
         {&json["apiKey"], &json["operatorJwt"], &json["loginPassword"], &json["aiEngine"]["openaiApiKey"]}) {
        EXPECT_THAT(stored->get<std::string>(), StartsWith("protected:v1:"));
    }
    EXPECT_EQ(load(), config);

    // A file written in clear is still read, and written protected at the next save.
    write(R"({"apiKey": "cred-a", "operatorJwt": "cred-b", "loginPassword": "cred-c",
              "aiEngine": {"openaiApiKey": "cred-d"}})");
    const AgentConfig plain = load();
    EXPECT_EQ(plain.api_key, "cred-a");
    EXPECT_EQ(plain.ai_engine.openai_api_key, "cred-d");
    ASSERT_TRUE(save_config(path_, plain, protector_));
    EXPECT_THAT(read_file(path_), ::testing::Not(HasSubstr("cred-")));
    EXPECT_EQ(load(), plain);
}

TEST_F(AgentConfigFile, ACredentialThatCannotBeUnprotectedLoadsAsUnset) {
    const OverrideEnv env;
    AgentConfig config;
    config.node_id = "node";
    config.api_key = "cred-api-key";
    config.login_password = "cred-password";
    ASSERT_TRUE(save_config(path_, config, protector_));
    const std::string saved = read_file(path_);
    const std::string sealed = support::parse_json(saved).value()["apiKey"].get<std::string>();

    struct Row {
        const char* what;
        std::string stored;
    };
    std::string altered = sealed;
    altered[20] = altered[20] == 'A' ? 'B' : 'A';
    const Row rows[] = {
        {"one character changed", altered},
        {"cut short", sealed.substr(0, sealed.size() - 4)},
        {"not Base64", "protected:v1:not base64!"},
        {"nothing after the prefix", "protected:v1:"},
    };
    for (const auto& row : rows) {
        auto json = support::parse_json(saved).value();
        json["apiKey"] = row.stored;
        write(support::dump_json(json));
        const AgentConfig loaded = load();
        EXPECT_EQ(loaded.api_key, std::nullopt) << row.what;
        EXPECT_EQ(loaded.login_password, "cred-password") << row.what;
        EXPECT_EQ(loaded.node_id, "node") << row.what;
    }

    // Another user's or machine's key opens nothing, and the rest of the file still loads.
    write(saved);
    const AgentConfig foreign = load_config(path_, CredentialProtector(dir_ / "other.key"));
    EXPECT_EQ(foreign.api_key, std::nullopt);
    EXPECT_EQ(foreign.login_password, std::nullopt);
    EXPECT_EQ(foreign.node_id, "node");
}

TEST_F(AgentConfigFile, ACredentialKeyThatCannotBeReadLosesNoStoredCredential) {
    const OverrideEnv env;
    const auto key_file = dir_ / "keys" / "credentials.key";
    AgentConfig config;
    config.node_id = "node";
    config.api_key = "cred-api-key";
    config.operator_jwt = "cred-jwt";
    config.ai_engine.openai_api_key = "cred-openai";
    ASSERT_TRUE(save_config(path_, config, protector_));
    const Json stored = support::parse_json(read_file(path_)).value();
    const std::string key = read_file(key_file);

    // What the load makes of the stored credentials.
    enum class Outcome {
        opened, // revealed as usual
        kept,   // withheld: written back as stored, and opened once the key is mended
        lost,   // unset for good: saved as null
    };
    struct Row {
        const char* what;
        std::function<bool()> break_key; // false: the row cannot be set up here
        Outcome outcome;
        std::optional<unsigned> key_mode = {}; // after the load, when it matters
    };
    const Row rows[] = {
        // No key at all: nothing this program will ever have opens them.
        {"missing", [&] { return std::filesystem::remove(key_file); }, Outcome::lost},
        // Root reads any file whatever its mode, so a folder in its place stands for a key that is there
        // but cannot be read.
        {"unreadable",
         [&] {
             std::filesystem::remove(key_file);
             return std::filesystem::create_directory(key_file);
         },
         Outcome::kept},
        // Damaged: the key is never replaced, and the values may open again once it is restored.
        {"wrong size",
         [&] {
             write_file(key_file, key.substr(0, 31));
             return true;
         },
         Outcome::kept},
        {"another key",
         [&] {
             write_file(key_file, std::string(32, 'k'));
             return true;
         },
         Outcome::lost},
        // Whoever holds it could have read every value: it is not used, and left as it is.
        {"another user's",
         [&] {
             std::filesystem::permissions(key_file, std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::others_read);
             return testing::give_to_another_user(key_file);
         },
         Outcome::kept, 0444},
        // A link in its place could name any file of the user's: it is not used, and what it names is
        // left as it is.
        {"a link to a key that others could read",
         [&] {
             const auto linked = key_file.parent_path() / "linked.key";
             write_file(linked, key);
             std::filesystem::permissions(linked, std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write |
                                                      std::filesystem::perms::others_read);
             std::filesystem::remove(key_file);
             std::filesystem::create_symlink(linked, key_file);
             return true;
         },
         Outcome::kept, 0604},
        // The user's own: narrowed, then used.
        {"readable by others",
         [&] {
             std::filesystem::permissions(key_file, std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write |
                                                        std::filesystem::perms::others_read);
             return true;
         },
         Outcome::opened, 0600},
    };
    std::vector<std::string> skipped;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        write(support::dump_json(stored));
        if (!row.break_key()) {
            skipped.emplace_back(row.what);
            continue;
        }
        const bool kept = row.outcome == Outcome::kept;
        const AgentConfig loaded = load();
        if (row.key_mode) {
            EXPECT_EQ(testing::file_mode(key_file), *row.key_mode);
        }
        if (row.outcome == Outcome::opened) {
            EXPECT_EQ(loaded.api_key, config.api_key);
            EXPECT_EQ(loaded.operator_jwt, config.operator_jwt);
            EXPECT_EQ(loaded.ai_engine.openai_api_key, config.ai_engine.openai_api_key);
            EXPECT_EQ(loaded.withheld, WithheldCredentials{});
        } else {
            EXPECT_EQ(loaded.api_key, std::nullopt);
            EXPECT_EQ(loaded.operator_jwt, std::nullopt);
            EXPECT_EQ(loaded.ai_engine.openai_api_key, std::nullopt);
        }
        EXPECT_EQ(loaded.node_id, "node");
        if (row.outcome == Outcome::opened) {
            continue;
        }

        // The start saves what it loaded, with nothing set in their place.
        ASSERT_TRUE(save_config(path_, loaded, protector_));
        const Json saved = support::parse_json(read_file(path_)).value();
        for (const auto* name : {"apiKey", "operatorJwt"}) {
            EXPECT_EQ(saved[name], kept ? stored[name] : Json(nullptr)) << name;
        }
        EXPECT_EQ(saved["aiEngine"]["openaiApiKey"],
                  kept ? stored["aiEngine"]["openaiApiKey"] : Json(nullptr));
        // A second save, of the record loaded from that one, keeps them as well.
        ASSERT_TRUE(save_config(path_, load(), protector_));
        EXPECT_EQ(support::parse_json(read_file(path_)).value()["apiKey"],
                  kept ? stored["apiKey"] : Json(nullptr));

        // Once the key is back, what was kept opens again.
        std::filesystem::remove_all(key_file);
        write_file(key_file, key);
        const AgentConfig mended = load();
        EXPECT_EQ(mended.api_key, kept ? config.api_key : std::nullopt);
        EXPECT_EQ(mended.ai_engine.openai_api_key, kept ? config.ai_engine.openai_api_key : std::nullopt);
    }

    // A value that the user or the start sets replaces a kept one as usual.
    write(support::dump_json(stored));
    write_file(key_file, key.substr(0, 31));
    AgentConfig loaded = load();
    std::filesystem::remove(key_file);
    write_file(key_file, key);
    loaded.api_key = "cred-new-key";
    ASSERT_TRUE(save_config(path_, loaded, protector_));
    const AgentConfig reloaded = load();
    EXPECT_EQ(reloaded.api_key, "cred-new-key");
    EXPECT_EQ(reloaded.operator_jwt, "cred-jwt");
    if (!skipped.empty()) {
        GTEST_SKIP() << "handing a file to another user needs root; skipped: " << skipped.front();
    }
}

TEST_F(AgentConfigFile, KeepsItsFoldersAndFileToTheOwner) {
    const OverrideEnv env;
    path_ = dir_ / "a" / "b" / "config.json";
    ASSERT_TRUE(save_config(path_, every_member_set(), protector_));
    EXPECT_EQ(testing::file_mode(dir_ / "a"), 0700U);
    EXPECT_EQ(testing::file_mode(dir_ / "a" / "b"), 0700U);
    EXPECT_EQ(testing::file_mode(path_), 0600U);

    // A file once readable by others is replaced by one that is not.
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
    ASSERT_TRUE(save_config(path_, AgentConfig{}, protector_));
    EXPECT_EQ(testing::file_mode(path_), 0600U);
    EXPECT_EQ(names_in(dir_ / "a" / "b"), std::vector<std::string>{"config.json"});
}

TEST_F(AgentConfigFile, AFailedSaveSaysWhatFailedAndLeavesThePreviousFileWhole) {
    const OverrideEnv env;
    write_file(dir_ / "blocker\xFF", "a regular file");
    std::filesystem::create_directories(dir_ / "folder-here" / "config.json");
    const std::filesystem::path too_long = dir_ / "long" / std::string(250, 'c');
    std::filesystem::create_directories(too_long.parent_path());
    const std::string previous = "{\"nodeName\": \"previous\"}";
    write_file(too_long, previous);
    write(previous);
    std::filesystem::create_directories(dir_ / "dangling");
    std::filesystem::create_symlink(dir_ / "missing" / "config.json", dir_ / "dangling" / "config.json");
    std::filesystem::create_directories(dir_ / "loop");
    std::filesystem::create_symlink("config.json", dir_ / "loop" / "config.json");

    AgentConfig with_key;
    with_key.api_key = "cred-key";
    const std::string dir = support::lossy_utf8(dir_.path().native());
    struct Row {
        const char* what;
        std::filesystem::path path;
        AgentConfig config;
        CredentialProtector protector;
        std::string top;
        std::string root;
    };
    const Row rows[] = {
        {"a regular file where a folder must be", dir_ / "blocker\xFF" / "config.json", AgentConfig{},
         protector_, "creating config directory " + dir + "/blocker\xEF\xBF\xBD", "Not a directory"},
        {"no key for a credential", path_, with_key, CredentialProtector(dir_ / "blocker\xFF" / "k"),
         "serializing config to JSON", "Not a directory"},
        {"a folder where the file must be", dir_ / "folder-here" / "config.json", AgentConfig{}, protector_,
         "writing config to " + dir + "/folder-here/config.json", "Is a directory"},
        {"no room for the temporary name", too_long, AgentConfig{}, protector_,
         "writing config to " + support::lossy_utf8(too_long.native()), "File name too long"},
        {"a link into a folder that does not exist", dir_ / "dangling" / "config.json", AgentConfig{},
         protector_, "writing config to " + dir + "/dangling/config.json",
         "it links to " + dir + "/missing/config.json, in a folder that does not exist"},
        {"a link to itself", dir_ / "loop" / "config.json", AgentConfig{}, protector_,
         "writing config to " + dir + "/loop/config.json", "Too many levels of symbolic links"},
    };
    for (const auto& row : rows) {
        auto saved = save_config(row.path, row.config, row.protector);
        ASSERT_FALSE(saved) << row.what;
        EXPECT_EQ(saved.error().top(), row.top) << row.what;
        EXPECT_EQ(saved.error().root(), row.root) << row.what;
    }
    EXPECT_EQ(read_file(path_), previous);
    EXPECT_EQ(read_file(too_long), previous);
    EXPECT_EQ(names_in(too_long.parent_path()), std::vector<std::string>{too_long.filename().string()});
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "folder-here" / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
    for (const char* folder : {"dangling", "loop"}) {
        EXPECT_TRUE(std::filesystem::is_symlink(dir_ / folder / "config.json")) << folder;
        EXPECT_EQ(names_in(dir_ / folder), std::vector<std::string>{"config.json"}) << folder;
    }
}

TEST_F(AgentConfigFile, KeepsAnUnloadableFileAsideBeforeTheFirstSaveReplacesIt) {
    const OverrideEnv env({std::nullopt, std::nullopt, std::nullopt, "env-key", std::nullopt, std::nullopt});
    const std::string broken = "{\"nodeName\": \"hand edited\", }";
    write(broken);
    EXPECT_EQ(load(), AgentConfig{});
    EXPECT_EQ(names_in(path_.parent_path()), std::vector<std::string>{"config.json"});
    EXPECT_EQ(read_file(path_), broken);

    for (int save = 0; save < 2; ++save) {
        std::vector<std::string> lines;
        ASSERT_TRUE(save_config(path_, AgentConfig{}, protector_,
                                [&](std::string_view line) { lines.emplace_back(line); }));
        const auto names = names_in(path_.parent_path());
        ASSERT_EQ(names.size(), 2U) << "save " << save;
        EXPECT_EQ(names[0], "config.json");
        EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(config\.json\.invalid-\d{8}T\d{6}Z)")))
            << names[1];
        EXPECT_EQ(read_file(path_.parent_path() / names[1]), broken);
        // Said once, by the save that moved it, with both names.
        const auto said = save == 0 ? std::vector<std::string>{"config file " + path_.string() +
                                                               " would not load; moved aside to " +
                                                               (path_.parent_path() / names[1]).string()}
                                    : std::vector<std::string>{};
        EXPECT_EQ(lines, said) << "save " << save;
    }
    EXPECT_EQ(load().api_key, "env-key");
}

// Regression: a save replaced a config.json that was a symbolic link with a regular file of its own.
TEST_F(AgentConfigFile, ASaveThroughSymbolicLinksReplacesTheFileTheyLeadToAndKeepsThem) {
    const OverrideEnv env;
    const std::string previous = R"({"nodeName": "previous"})";
    struct Row {
        const char* what;
        // Makes what is at `config`, in `root`, and gives the file that the save must replace.
        std::function<std::filesystem::path(const std::filesystem::path& root,
                                            const std::filesystem::path& config)>
            make;
    };
    const auto elsewhere = [](const std::filesystem::path& root, const std::string& text) {
        std::filesystem::create_directories(root / "elsewhere");
        if (!text.empty()) {
            write_file(root / "elsewhere" / "real.json", text);
        }
        return root / "elsewhere" / "real.json";
    };
    const Row rows[] = {
        {"a plain file",
         [&](const auto&, const auto& config) {
             write_file(config, previous);
             return config;
         }},
        {"a link to a file in another folder",
         [&](const auto& root, const auto& config) {
             auto target = elsewhere(root, previous);
             std::filesystem::create_symlink(target, config);
             return target;
         }},
        {"a relative link, read from its own folder",
         [&](const auto& root, const auto& config) {
             auto target = elsewhere(root, previous);
             std::filesystem::create_symlink("../elsewhere/real.json", config);
             return target;
         }},
        {"a chain of two links, the second relative",
         [&](const auto& root, const auto& config) {
             auto target = elsewhere(root, previous);
             std::filesystem::create_directories(root / "middle");
             std::filesystem::create_symlink("../elsewhere/real.json", root / "middle" / "link.json");
             std::filesystem::create_symlink(root / "middle" / "link.json", config);
             return target;
         }},
        {"a link to no file yet, in a folder that exists",
         [&](const auto& root, const auto& config) {
             auto target = elsewhere(root, "");
             std::filesystem::create_symlink(target, config);
             return target;
         }},
    };
    const AgentConfig config = every_member_set();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const TempDir root;
        const auto config_path = root / "halvaro-agent" / "config.json";
        std::filesystem::create_directories(config_path.parent_path());
        const auto target = row.make(root.path(), config_path);
        const bool linked = target != config_path;
        std::error_code ignored;
        const auto link_text = std::filesystem::read_symlink(config_path, ignored);

        ASSERT_TRUE(save_config(config_path, config, protector_));
        EXPECT_EQ(std::filesystem::is_symlink(config_path), linked);
        if (linked) {
            EXPECT_EQ(std::filesystem::read_symlink(config_path), link_text);
            EXPECT_EQ(names_in(config_path.parent_path()), std::vector<std::string>{"config.json"});
        }
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
        EXPECT_EQ(testing::file_mode(target), 0600U);
        EXPECT_EQ(load_config(target, protector_), config);
        EXPECT_EQ(load_config(config_path, protector_), config);
        // Nothing staged is left beside the file.
        EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{target.filename().string()});
    }
}

// Regression: the load follows links, and a save renamed the file a link led to aside and wrote JSON in its
// place when it would not load, whatever it was: notes of the user's, a hand-edited copy kept elsewhere.
TEST_F(AgentConfigFile, AFileThatALinkLeadsToAndThatWouldNotLoadIsRefusedAndLeftAsItIs) {
    // Not applied, as over any file that would not load.
    const OverrideEnv env({"http://env", "ws://env", "Node-env", "env-key", "http://o", "env-openai"});
    struct Row {
        const char* what;
        std::optional<std::string> text; // nullopt: a folder
        bool chained = false;            // through a second link, a relative one
    };
    const Row rows[] = {
        {"a link to notes of the user's", std::string("milk, eggs\n")},
        {"a link to a configuration with a typo", std::string(R"({"nodeName": "hand edited", })")},
        {"a link to a file that is not UTF-8", std::string("{\"nodeName\": \"\xFF\"}")},
        {"a link to an empty file", std::string()},
        {"a link to a folder", std::nullopt},
        {"a chain of two links to notes", std::string("milk, eggs\n"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const TempDir root;
        const auto config_path = root / "halvaro-agent" / "config.json";
        std::filesystem::create_directories(config_path.parent_path());
        const auto file = root / "notes" / "list.txt";
        std::filesystem::create_directories(file.parent_path());
        if (row.text) {
            write_file(file, *row.text);
        } else {
            std::filesystem::create_directory(file);
        }
        const std::filesystem::path link_text = row.chained ? "../notes/link" : file;
        if (row.chained) {
            std::filesystem::create_symlink("list.txt", root / "notes" / "link");
        }
        std::filesystem::create_symlink(link_text, config_path);
        const auto notes_names = names_in(file.parent_path());
        // The texts name the file as the links spell it.
        const auto shown = row.chained ? config_path.parent_path() / "../notes/list.txt" : file;
        const std::string subject =
            "config file " + shown.string() + " (linked from " + config_path.string() + ") would not load";
        const std::string remedy = "mend it, or remove the link " + config_path.string() + " to start afresh";
        const auto refusal = [&](std::string_view what_happens) {
            return std::string(subject).append(": ").append(what_happens).append("; ").append(remedy);
        };

        std::vector<std::string> lines;
        const ConfigLoad load = load_config_with_origin(config_path, protector_,
                                                        [&](std::string_view l) { lines.emplace_back(l); });
        EXPECT_EQ(load.config, AgentConfig{});
        EXPECT_EQ(load.file, ConfigFileUse::refused);
        ASSERT_TRUE(load.refused);
        EXPECT_EQ(load.refused->subject, subject);
        EXPECT_EQ(load.refused->remedy, remedy);
        EXPECT_EQ(lines, std::vector<std::string>{});
        EXPECT_EQ(load_config(config_path, protector_, [&](std::string_view l) { lines.emplace_back(l); }),
                  AgentConfig{});
        EXPECT_EQ(lines,
                  std::vector<std::string>{refusal("not used (the defaults are), and never saved over")});

        lines.clear();
        const auto saved = save_config(config_path, every_member_set(), protector_,
                                       [&](std::string_view l) { lines.emplace_back(l); });
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().chain(), refusal("not saved over"));
        EXPECT_EQ(lines, std::vector<std::string>{});
        // Neither the link nor the file it leads to changed, and nothing came beside either.
        EXPECT_EQ(std::filesystem::read_symlink(config_path), link_text);
        EXPECT_EQ(names_in(config_path.parent_path()), std::vector<std::string>{"config.json"});
        EXPECT_EQ(names_in(file.parent_path()), notes_names);
        if (row.text) {
            EXPECT_EQ(read_file(file), *row.text);
        } else {
            EXPECT_TRUE(std::filesystem::is_empty(file));
        }
    }
}

// Regression: a config.json of another user, or one that others could change, was used as it was: a file
// planted by another user named the backend and the engine's address that the user's key went to.
// Regression: one that the user could not even open (root's, 0600, in the user's folder, as a start as root
// leaves it) was taken for unreadable: the defaults without the overrides, silently, and the first save
// moved it aside and wrote a new one, so that the node registered again under a new identity.
TEST_F(AgentConfigFile, UsesOnlyItsOwnUsersFileNarrowsOneOthersMayWriteAndNeverSavesOverAnotherUsers) {
    const OverrideEnv env(
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "env-openai"});
    const std::string planted =
        R"({"backendUrl": "http://planted.example", "aiEngine": {"openaiBaseUrl": "http://planted.example/v1"}})";
    const std::string broken = R"({"backendUrl": "http://planted.example", })";
    AgentConfig from_file;
    from_file.backend_url = "http://planted.example";
    from_file.ai_engine.openai_base_url = "http://planted.example/v1";
    from_file.ai_engine.openai_api_key = "env-openai";
    // Not used: the defaults, with the overrides, as for a missing file.
    AgentConfig defaults;
    defaults.ai_engine.openai_api_key = "env-openai";
    // Which of the two a load gave, as text, so that a load in a child process can say it too.
    const auto which = [&](const AgentConfig& loaded) {
        return loaded == from_file ? "the file's" : loaded == defaults ? "the defaults" : "neither";
    };

    struct Row {
        const char* what;
        unsigned mode;
        bool someone_elses = false; // handed to another user: only root can
        // Root's as written, loaded and saved by "nobody" (in a child process) in a folder of nobody's:
        // only root can.
        bool by_nobody = false;
        bool through_link = false;  // config.json is a link to the file, in a folder of its own
        bool used = true;           // false: not used, and a save onto it is refused
        unsigned mode_after = 0;    // 0: as `mode`
        const char* said = nullptr; // what the notice says after "config file {file}[ (linked from …)]"
        const std::string* text = nullptr; // nullptr: `planted`
    };
    const Row rows[] = {
        // Another user's settings are not the user's: neither read nor changed.
        {.what = "another user's file", .mode = 0644, .someone_elses = true, .used = false},
        {.what = "another user's file that others may write to",
         .mode = 0666,
         .someone_elses = true,
         .used = false},
        // Never moved aside either: it is not the user's to tidy up.
        {.what = "another user's file that would not load",
         .mode = 0600,
         .someone_elses = true,
         .used = false,
         .text = &broken},
        {.what = "a link to another user's file",
         .mode = 0644,
         .someone_elses = true,
         .through_link = true,
         .used = false},
        // Its owner is found without opening it: the same.
        {.what = "another user's file that the user cannot read",
         .mode = 0600,
         .by_nobody = true,
         .used = false},
        // The user's own, but anyone could have changed it: no one else may write to it from now on.
        {.what = "the user's file writable by others",
         .mode = 0666,
         .mode_after = 0644,
         .said = " was writable by others (0666); narrowed to 0644"},
        {.what = "the user's file writable by the group",
         .mode = 0620,
         .mode_after = 0600,
         .said = " was writable by others (0620); narrowed to 0600"},
        {.what = "a link to the user's file writable by others",
         .mode = 0664,
         .through_link = true,
         .mode_after = 0644,
         .said = " was writable by others (0664); narrowed to 0644"},
        // Others may read it (its credentials are sealed): as today.
        {.what = "the user's own file", .mode = 0600},
        {.what = "the user's own file, readable by others", .mode = 0644},
        {.what = "a link to the user's own file", .mode = 0600, .through_link = true},
    };
    std::vector<std::string> skipped;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const TempDir root;
        const auto config_path = root / "halvaro-agent" / "config.json";
        std::filesystem::create_directories(config_path.parent_path());
        // The shell's quoting shows in the command when the path needs it.
        const auto file = row.through_link ? root / "someone's folder" / "real.json" : config_path;
        std::filesystem::create_directories(file.parent_path());
        const std::string& text = row.text != nullptr ? *row.text : planted;
        write_file(file, text);
        ASSERT_EQ(::chmod(file.c_str(), row.mode), 0);
        if ((row.someone_elses && !testing::give_to_another_user(file)) ||
            (row.by_nobody && ::geteuid() != 0)) {
            skipped.emplace_back(row.what);
            continue;
        }
        if (row.by_nobody) {
            // The folders are nobody's own, as the user's are; only the file is root's.
            for (const auto& folder : {root.path(), config_path.parent_path()}) {
                ASSERT_EQ(::chown(folder.c_str(), testing::another_user_id, testing::another_user_id), 0);
            }
        }
        if (row.through_link) {
            std::filesystem::create_symlink(file, config_path);
        }
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const std::string name = "config file " + file.string() +
                                 (row.through_link ? " (linked from " + config_path.string() + ")" : "");
        const std::string shown_file = row.through_link
                                           ? "'" + root.path().string() + "/someone'\\''s folder/real.json'"
                                           : file.string();
        // Who owns the file and who loads it, as the texts name them.
        const std::string owner = std::to_string(row.by_nobody ? 0U : testing::another_user_id);
        const std::string user = std::to_string(row.by_nobody ? testing::another_user_id : ::geteuid());
        const auto another_users = [&](std::string_view what_happens) {
            return std::string(name)
                .append(" belongs to another user (uid ")
                .append(owner)
                .append("): ")
                .append(what_happens)
                .append("; if it is yours (left by a start as root, say), take it back: sudo chown ")
                .append(user)
                .append(" ")
                .append(shown_file);
        };
        // Runs `step` as the row's user: this process's own, or "nobody" in a child process (the key
        // beside the folders, where nobody can make it).
        const auto as_the_user = [&](const std::function<std::string(const CredentialProtector&)>& step) {
            const CredentialProtector protector(root / "keys" / "credentials.key");
            if (!row.by_nobody) {
                return step(protector);
            }
            return testing::run_as_another_user([&] { return step(protector); }).value_or("not run");
        };

        const Json loaded = Json::parse(as_the_user([&](const CredentialProtector& protector) {
            std::vector<std::string> lines;
            const AgentConfig config =
                load_config(config_path, protector, [&](std::string_view line) { lines.emplace_back(line); });
            return Json{{"loaded", which(config)}, {"lines", lines}}.dump();
        }));
        EXPECT_EQ(loaded["loaded"], std::string(row.used ? "the file's" : "the defaults"));
        const auto lines = loaded["lines"].get<std::vector<std::string>>();
        if (!row.used) {
            EXPECT_EQ(lines, std::vector<std::string>{
                                 another_users("not used (the defaults are), and never saved over")});
        } else if (row.said != nullptr) {
            EXPECT_EQ(lines, std::vector<std::string>{name + row.said});
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{});
        }
        const auto left_as_loaded = [&] {
            struct stat after {};
            ASSERT_EQ(::stat(file.c_str(), &after), 0);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_mode & 07777U, row.mode_after != 0 ? row.mode_after : row.mode);
            EXPECT_EQ(read_file(file), text);
            EXPECT_EQ(std::filesystem::is_symlink(config_path), row.through_link);
            EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{file.filename().string()});
        };
        left_as_loaded();
        if (row.used) {
            continue;
        }

        // Each start saves what it loaded: refused, so that nothing of the other user's is lost.
        const std::string saved = as_the_user([&](const CredentialProtector& protector) {
            auto done = save_config(config_path, load_config(config_path, protector, [](std::string_view) {}),
                                    protector);
            return done ? std::string("saved") : done.error().chain();
        });
        EXPECT_EQ(saved, another_users("not saved over"));
        left_as_loaded();
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "handing a file to another user, or loading one as another user, needs root; skipped "
                     << skipped.size() << " rows, the first: " << skipped.front();
    }
}

TEST_F(AgentConfigFile, ConcurrentSavesEachLandWhole) {
    const OverrideEnv env;
    constexpr int savers = 8;
    std::latch start(savers);
    {
        std::vector<std::jthread> threads;
        threads.reserve(savers);
        for (int i = 0; i < savers; ++i) {
            threads.emplace_back([&, i] {
                AgentConfig config;
                config.node_name = "Node-" + std::to_string(i);
                config.api_key = "key-" + std::to_string(i);
                start.arrive_and_wait();
                EXPECT_TRUE(save_config(path_, config, protector_));
            });
        }
    }
    const AgentConfig last = load();
    EXPECT_EQ("key-" + last.node_name.substr(5), last.api_key);
    EXPECT_EQ(names_in(path_.parent_path()), std::vector<std::string>{"config.json"});
}

TEST(AgentConfigPath, LivesInTheRoamingFolderAndTheKeyInTheLocalOne) {
    TempDir dir;
    const OverrideEnv env;
    {
        // The folder's own bytes are kept, also when they are not UTF-8.
        const ScopedEnv config_home("XDG_CONFIG_HOME", (dir / "cfg\xFF").string());
        EXPECT_EQ(config_file_path(), dir / "cfg\xFF" / "halvaro-agent" / "config.json");
    }
    const ScopedEnv config_home("XDG_CONFIG_HOME", (dir / "roaming").string());
    const ScopedEnv data_home("XDG_DATA_HOME", (dir / "local").string());
    AgentConfig config;
    config.api_key = "cred-key";
    ASSERT_TRUE(save_config(config_file_path(), config));
    EXPECT_EQ(names_in(dir / "roaming" / "halvaro-agent"), std::vector<std::string>{"config.json"});
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "local" / "halvaro-agent" / "credentials.key"));
    EXPECT_EQ(load_config(config_file_path()), config);
}

TEST(OptionStringToValue, GivesNullOrTheText) {
    EXPECT_EQ(option_string_to_value(std::nullopt), support::Json(nullptr));
    EXPECT_EQ(option_string_to_value(""), support::Json(""));
    EXPECT_EQ(option_string_to_value("abc"), support::Json("abc"));
}

} // namespace
} // namespace halvaro::core

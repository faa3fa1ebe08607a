#include "desktop_fixture.hpp"
#include "halvaro/app/commands.hpp"

#include <halvaro/async/task.hpp>
#include <halvaro/core/http_client.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace halvaro::app {
namespace {

using namespace std::chrono_literals;
using support::Json;
using testing_support::DesktopTest;

// Stands in for the bodies that reach the backend, the machine and the local engine: answers with the
// command's name and the values the dispatcher decoded for it, in the row's key order.
async::Awaitable<CommandResult> echo_service(std::shared_ptr<const AppContext> /*context*/,
                                             CommandArgs args) {
    std::string text = "service " + std::string(args.command().name);
    for (const std::string_view key : args.command().keys) {
        text += " " + args.get(key);
    }
    co_return Json(text);
}

// Every group but the state commands' answers through `echo_service`.
CommandBody echo_all_but_state(const CommandSpec& command) {
    return command.group == CommandGroup::state ? nullptr : echo_service;
}

std::string served(const std::string& text) {
    return "ok:\"service " + text + "\"";
}

Json bytes_payload() {
    return Json::binary({0x7b, 0x7d});
}

class DispatcherTest : public DesktopTest {};

TEST_F(DispatcherTest, TakesExactlyTheTwentyTwoNamesDecodesTheirKeysAndAnswersEachCallOnce) {
    make_context(config());
    context_->body_override = echo_all_but_state;
    {
        // A stored agent: `agent_start` and the start after onboarding succeed at once, without a backend.
        const core::AgentConfig c = config();
        auto slot = context_->state.agent->lock_blocking();
        slot->emplace(c, std::make_shared<const core::HttpClient>(c.backend_url), runtime_,
                      context_->start.agent);
    }
    const std::string secret = "918273645";
    struct Case {
        const char* command;
        Json args;
        std::string answer; // "not taken" when the dispatcher leaves the call to the shell
    };
    const Case cases[] = {
        // The table, in its order; each call is answered before the next one starts.
        {"agent_ping", Json::object(), R"(ok:"pong")"},
        {"agent_get_status", Json::object(),
         R"(ok:{"apiKey":false,"nodeId":null,"nodeName":"Node-test","onboardingCompleted":false,"wsConnected":true})"},
        {"agent_get_current_state", Json::object(),
         R"(ok:{"meta":{"version":"0.2.2"},"nodeId":null,"nodeName":"Node-test","wsConnected":true})"},
        {"agent_start", Json::object(), R"(ok:{"success":true})"},
        {"onboarding_get_state", Json::object(), R"(ok:{"completed":false})"},
        {"onboarding_login", Json{{"email", "op@example.com"}, {"password", "pw"}},
         served("onboarding_login op@example.com pw")},
        {"onboarding_register_account", Json{{"email", "op@example.com"}, {"password", "pw"}},
         served("onboarding_register_account op@example.com pw")},
        {"onboarding_get_hardware", Json::object(), served("onboarding_get_hardware")},
        {"onboarding_check_ollama", Json::object(), served("onboarding_check_ollama")},
        // The page's hardware object is not read.
        {"onboarding_recommend_models", Json{{"hardware", {{"memory", 16}}}},
         served("onboarding_recommend_models")},
        {"onboarding_pull_model", Json{{"model", "llama2"}}, served("onboarding_pull_model llama2")},
        {"onboarding_install_engine", Json::object(), served("onboarding_install_engine")},
        // Keys the body does not read are ignored.
        {"onboarding_complete", Json{{"selectedModel", "llama2"}}, "ok:null"},
        {"wallet_get_native_balance", Json::object(),
         R"(ok:{"data":{"balance":"0","freeMode":true},"ok":true})"},
        {"wallet_request_faucet_gas", Json::object(), served("wallet_request_faucet_gas")},
        // A list as arguments: a command without keys takes it.
        {"wallet_get_info", Json::array({1, 2}), R"(ok:{"address":null})"},
        {"wallet_get_reward_stats", Json::object(), served("wallet_get_reward_stats")},
        {"dashboard_get_hardware_specs", Json::object(), served("dashboard_get_hardware_specs")},
        {"dashboard_get_system_metrics", Json::object(), served("dashboard_get_system_metrics")},
        {"dashboard_get_ollama_status", Json::object(), served("dashboard_get_ollama_status")},
        {"dashboard_get_recent_tasks", Json::object(), served("dashboard_get_recent_tasks")},
        // A raw body: a command without keys takes it too.
        {"models_list", bytes_payload(), served("models_list")},

        // Names compared whole, byte for byte.
        {"Agent_Ping", Json::object(), "not taken"},
        {"agent_ping ", Json::object(), "not taken"},
        {"agent", Json::object(), "not taken"},
        {"", Json::object(), "not taken"},
        {"wallet_get_balance", Json::object(), "not taken"},

        // Decoding: the first key in the body's order that fails names the key, the command and the cause.
        {"onboarding_pull_model", Json::object(),
         "rejected:invalid args `model` for command `onboarding_pull_model`: command onboarding_pull_model "
         "missing required key model"},
        {"onboarding_login", Json{{"password", "pw"}},
         "rejected:invalid args `email` for command `onboarding_login`: command onboarding_login missing "
         "required key email"},
        // The type found and the type expected, never the value.
        {"onboarding_login", Json{{"email", "op@example.com"}, {"password", 918273645}},
         "rejected:invalid args `password` for command `onboarding_login`: invalid type: number, expected a "
         "string"},
        {"onboarding_register_account", Json{{"email", nullptr}, {"password", "pw"}},
         "rejected:invalid args `email` for command `onboarding_register_account`: invalid type: null, "
         "expected a string"},
        {"onboarding_pull_model", Json{{"model", {{"name", "llama2"}}}},
         "rejected:invalid args `model` for command `onboarding_pull_model`: invalid type: object, expected "
         "a "
         "string"},
        {"onboarding_login", bytes_payload(),
         "rejected:invalid args `email` for command `onboarding_login`: command onboarding_login expected a "
         "value for key email but the IPC call used a bytes payload"},
        // A list has no keys.
        {"onboarding_login", Json::array({"op@example.com", "pw"}),
         "rejected:invalid args `email` for command `onboarding_login`: command onboarding_login missing "
         "required key email"},
    };
    for (const auto& c : cases) {
        const std::string answer = call(c.command, c.args);
        EXPECT_EQ(answer, c.answer) << c.command << " " << support::dump_json(c.args);
        EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr(secret)));
    }
    // The table holds exactly the 22 commands that the page knows, in the order of the first cases.
    std::vector<std::string_view> names;
    for (const auto& command : command_table()) {
        names.push_back(command.name);
    }
    std::vector<std::string_view> page_commands;
    for (const auto& c : std::span(cases).first(22)) {
        page_commands.emplace_back(c.command);
    }
    EXPECT_EQ(names, page_commands);

    // Completing onboarding saved the flag; the start it launched found the stored agent and said nothing.
    EXPECT_TRUE(saved_config().onboarding_completed);
    EXPECT_TRUE(drain());
    EXPECT_EQ(shell_.agent_events(), std::vector<std::string>{});
}

TEST(CommandArgs, DecodeTheRowsKeysByNameWithoutAShell) {
    const CommandSpec& login = *find_command("onboarding_login");
    const auto decoded = decode_command_args(login, Json{{"password", "b"}, {"email", "a"}, {"extra", 1}});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(&decoded->command(), &login);
    EXPECT_EQ(decoded->get("email"), "a");
    EXPECT_EQ(decoded->get("password"), "b");
    // A key the row does not list is a fault of the body, not of the page: the dispatcher answers it with
    // "internal error".
    EXPECT_THROW((void)decoded->get("extra"), std::out_of_range);
    const auto wrong =
        decode_command_args(login, Json{{"email", "a"}, {"password", Json::array({"hunter2"})}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(
        wrong.error(),
        "invalid args `password` for command `onboarding_login`: invalid type: array, expected a string");
    EXPECT_TRUE(decode_command_args(*find_command("agent_ping"), Json("anything")));
    EXPECT_EQ(find_command("models_list")->name, "models_list");
}

TEST_F(DispatcherTest, ABodyThatThrowsIsRejectedWithOneFixedTextAndTheNextCallsAreStillAnswered) {
    make_context(config());
    std::atomic<int> reported = 0;
    const auto previous =
        async::set_unobserved_exception_hook([&reported](const std::exception_ptr&) { ++reported; });
    context_->body_override = [](const CommandSpec& command) -> CommandBody {
        if (command.group == CommandGroup::state) {
            return nullptr;
        }
        return [](std::shared_ptr<const AppContext>, CommandArgs) -> async::Awaitable<CommandResult> {
            throw std::runtime_error("disk on fire at /home/op");
            co_return Json();
        };
    };
    EXPECT_EQ(call("models_list"), "rejected:internal error");
    EXPECT_EQ(call("onboarding_pull_model", Json{{"model", "m"}}), "rejected:internal error");
    EXPECT_EQ(call("agent_ping"), R"(ok:"pong")");
    EXPECT_EQ(reported.load(), 2);
    EXPECT_TRUE(drain());
    async::set_unobserved_exception_hook(previous);
}

} // namespace
} // namespace halvaro::app

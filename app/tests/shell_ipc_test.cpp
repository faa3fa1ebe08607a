#include "halvaro/app/dispatcher.hpp"
#include "halvaro/app/ipc_envelope.hpp"
#include "halvaro/app/page_origin.hpp"
#include "halvaro/app/shell.hpp"

#include <halvaro/async/runtime.hpp>
#include <halvaro/support/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvaro::app {
namespace {

using support::Json;

struct DecodeCase {
    const char* name;
    const char* text;
    // What the message must decode to, as "kind:detail", or "error".
    const char* expected;
};

std::string summary(const support::Result<PageMessage>& decoded) {
    if (!decoded) {
        return "error";
    }
    if (const auto* invoke = std::get_if<InvokeMessage>(&*decoded)) {
        return "invoke:" + std::to_string(invoke->call_id) + " " + invoke->command + " " +
               support::dump_json(invoke->args);
    }
    if (const auto* ready = std::get_if<ReadyMessage>(&*decoded)) {
        return "ready:" + ready->page_token;
    }
    return "open:" + std::get<OpenLinkMessage>(*decoded).address;
}

TEST(PageMessage, DecodesWhatThePageScriptSendsAndRefusesEverythingElse) {
    const DecodeCase cases[] = {
        {"a call with an argument object",
         R"({"kind":"invoke","id":7,"command":"agent_ping","args":{"a":1}})",
         R"(invoke:7 agent_ping {"a":1})"},
        {"a call with a list", R"({"kind":"invoke","id":1,"command":"c","args":[1,"x"]})",
         R"(invoke:1 c [1,"x"])"},
        {"a call without arguments gets an empty object", R"({"kind":"invoke","id":2,"command":"c"})",
         "invoke:2 c {}"},
        {"null arguments count as none", R"({"kind":"invoke","id":2,"command":"c","args":null})",
         "invoke:2 c {}"},
        {"the largest id a page number holds exactly",
         R"({"kind":"invoke","id":9007199254740991,"command":"c"})", "invoke:9007199254740991 c {}"},
        {"an id past exact page numbers", R"({"kind":"invoke","id":9007199254740992,"command":"c"})",
         "error"},
        {"a negative id", R"({"kind":"invoke","id":-1,"command":"c"})", "error"},
        {"a fractional id", R"({"kind":"invoke","id":1.5,"command":"c"})", "error"},
        {"no id", R"({"kind":"invoke","command":"c"})", "error"},
        {"a command that is not text", R"({"kind":"invoke","id":1,"command":5})", "error"},
        {"arguments that are a text", R"({"kind":"invoke","id":1,"command":"c","args":"x"})", "error"},
        {"the page is ready", R"({"kind":"ready","token":"ab12"})", "ready:ab12"},
        {"a ready without its token", R"({"kind":"ready"})", "error"},
        {"a ready with an empty token", R"({"kind":"ready","token":""})", "error"},
        {"a link to open", R"({"kind":"open","address":"https://example.org/"})",
         "open:https://example.org/"},
        {"an unknown kind", R"({"kind":"eval","code":"1"})", "error"},
        {"no kind", R"({"id":1,"command":"c"})", "error"},
        {"a list instead of an object", R"([1,2])", "error"},
        {"text that is not JSON", R"({"kind":)", "error"},
        {"nothing at all", "", "error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(summary(decode_page_message(c.text)), c.expected) << c.name;
    }
}

TEST(PageMessage, AnswersAreEnvelopesTheScriptTurnsIntoValuesOrPlainTexts) {
    struct Case {
        const char* name;
        IpcAnswer answer;
        const char* expected;
    };
    const Case cases[] = {
        {"a resolved text", IpcAnswer{.ok = true, .value = "pong"}, R"({"id":3,"ok":true,"value":"pong"})"},
        {"a resolved null keeps its member", IpcAnswer{.ok = true, .value = nullptr},
         R"({"id":3,"ok":true,"value":null})"},
        {"a rejection is a text", IpcAnswer{.ok = false, .value = "Command x not found"},
         R"({"error":"Command x not found","id":3,"ok":false})"},
        {"a rejection with a non-text value becomes its JSON text",
         IpcAnswer{.ok = false, .value = Json{{"a", 1}}}, R"({"error":"{\"a\":1}","id":3,"ok":false})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_answer(3, c.answer), c.expected) << c.name;
    }
    // Awkward text survives the envelope unchanged.
    const std::string awkward = "\" </script> \u2028 \\ ${x}";
    const auto parsed = support::parse_json(encode_answer(1, IpcAnswer{.ok = true, .value = awkward}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["value"], awkward);
    EXPECT_EQ(command_not_found_text("x"), "Command x not found");
}

// Collects the answers a responder gives.
struct AnswerLog {
    std::vector<IpcAnswer> answers;
    Responder responder() {
        return Responder([this](IpcAnswer answer) { answers.push_back(std::move(answer)); });
    }
};

TEST(Responder, AnswersExactlyOnceAndRejectsACallDroppedWithoutAnswer) {
    AnswerLog log;
    { auto dropped = log.responder(); }
    {
        auto answered = log.responder();
        std::move(answered).resolve("pong");
        // What a used responder reports is the point of this case.
        EXPECT_FALSE(answered.pending()); // NOLINT(bugprone-use-after-move)
    }
    {
        auto first = log.responder();
        auto second = log.responder();
        second = std::move(first); // the call `second` held is dropped, so it is answered now
        std::move(second).reject("failed");
    }
    // Dropped, resolved, the call that was assigned over (dropped), and the rejection of the one moved.
    ASSERT_EQ(log.answers.size(), 4U);
    const std::vector<std::pair<bool, std::string>> expected{{false, std::string(dropped_call_text)},
                                                             {true, "pong"},
                                                             {false, std::string(dropped_call_text)},
                                                             {false, "failed"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log.answers[i].ok, expected[i].first) << i;
        EXPECT_EQ(log.answers[i].value, expected[i].second) << i;
    }
}

TEST(Dispatcher, AnswersAgentPingWithPongAndLeavesUnknownNamesToTheShell) {
    async::Runtime runtime;
    const Dispatcher dispatcher(std::make_shared<const AppContext>(AppContext{
        .runtime = &runtime,
        .state = make_app_state("config.json", core::AgentConfig{}),
    }));

    auto answered = std::make_shared<std::promise<IpcAnswer>>();
    IpcCall ping{.command = "agent_ping",
                 .args = Json::object(),
                 .responder =
                     Responder([answered](IpcAnswer answer) { answered->set_value(std::move(answer)); })};
    ASSERT_TRUE(dispatcher(ping));
    auto future = answered->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto answer = future.get();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, "pong");

    for (const char* name : {"x", "Agent_ping", "agent_ping ", ""}) {
        AnswerLog log;
        IpcCall call{.command = name, .args = Json::object(), .responder = log.responder()};
        EXPECT_FALSE(dispatcher(call)) << name;
        EXPECT_TRUE(call.responder.pending()) << "the call to \"" << name << "\" was not left to the shell";
        std::move(call.responder).reject(command_not_found_text(call.command));
    }
}

TEST(PageOrigin, OnlyThePagesOwnSchemeAndHostCount) {
    const struct {
        const char* address;
        bool on_page;
    } cases[] = {
        {"app://localhost/", true},
        {"app://localhost/index.html#/settings", true},
        {"app://localhost", false},       // no path: not how the view names its documents
        {"app://localhost:8080/", false}, // another port
        {"app://localhost.evil/", false}, // a look-alike host
        {"app://localhost@evil/", false}, // a user part
        {"app://other/", false},
        {"http://localhost/", false},
        {"https://127.0.0.1:11434/", false},
        {"data:text/html,app://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_page_address(c.address, shell_context), c.on_page) << c.address;
    }
}

} // namespace
} // namespace halvaro::app

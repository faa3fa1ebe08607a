#include "backend_commands_fixture.hpp"

#include <halvaro/testing/closed_port.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace halvaro::app {
namespace {

using namespace std::chrono_literals;
using support::Json;
using testing::Reply;
using testing_support::BackendCommandTest;
using testing_support::with_url;

const Json credentials = {{"email", "op@example.com"}, {"password", "pw-1"}};

struct Stored {
    std::optional<std::string> operator_jwt;
    std::optional<std::string> login_email;
    std::optional<std::string> login_password;
    friend bool operator==(const Stored&, const Stored&) = default;
};

Stored stored_of(const core::AgentConfig& config) {
    return {config.operator_jwt, config.login_email, config.login_password};
}

std::ostream& operator<<(std::ostream& out, const Stored& s) {
    const auto text = [](const std::optional<std::string>& v) { return v ? '"' + *v + '"' : "unset"; };
    return out << "{jwt " << text(s.operator_jwt) << ", email " << text(s.login_email) << ", password "
               << text(s.login_password) << "}";
}

class AccountCommandTest : public BackendCommandTest {
protected:
    [[nodiscard]] Stored in_memory() const { return stored_of(*context_->state.config->lock_blocking()); }
    [[nodiscard]] bool saved() const { return std::filesystem::exists(context_->state.config_path); }
};

TEST_F(AccountCommandTest, TheBackendsJsonDecidesTheOutcomeAndOnlySuccessStoresTheCredentials) {
    struct Case {
        const char* what;
        const char* command;
        Reply reply;
        std::string answer; // "{url}" stands for the request's address
        bool prefix_only;   // the answer's text goes on with the parser's own words
        bool stores;        // "op@example.com", "pw-1" and `token` stored and saved
        std::string token;
    };
    const Stored nothing{};
    const std::vector<Case> cases = {
        {"success with a token and a role", "onboarding_login",
         Reply::json(200, R"({"success":true,"data":{"token":"tok-1","user":{"role":"operator"}}})"),
         R"(ok:{"email":"op@example.com","role":"operator","success":true})", false, true, "tok-1"},
        // An empty token is a token.
        {"empty token", "onboarding_login", Reply::json(200, R"({"success":true,"data":{"token":""}})"),
         R"(ok:{"email":"op@example.com","role":"","success":true})", false, true, ""},
        {"role that is a number", "onboarding_login",
         Reply::json(200, R"({"success":true,"data":{"token":"t","user":{"role":7}}})"),
         R"(ok:{"email":"op@example.com","role":"","success":true})", false, true, "t"},
        // The status never decides: success true under 500 is a success.
        {"success under a 500", "onboarding_login",
         Reply::json(500, R"({"success":true,"data":{"token":"t5"}})"),
         R"(ok:{"email":"op@example.com","role":"","success":true})", false, true, "t5"},
        // A new account reports no role, even when the reply carries one.
        {"new account", "onboarding_register_account",
         Reply::json(201, R"({"success":true,"data":{"token":"tok-2","user":{"role":"operator"}}})"),
         R"(ok:{"email":"op@example.com","success":true})", false, true, "tok-2"},
        {"no token", "onboarding_login", Reply::json(200, R"({"success":true,"data":{"user":{}}})"),
         "rejected:No token in response", false, false, ""},
        {"token null", "onboarding_register_account",
         Reply::json(200, R"({"success":true,"data":{"token":null}})"), "rejected:No token in response",
         false, false, ""},
        // Only the JSON value true is success.
        {"success the string true", "onboarding_login",
         Reply::json(200, R"({"success":"true","data":{"token":"t"}})"),
         R"(ok:{"error":"Login failed","success":false})", false, false, ""},
        {"success the number 1", "onboarding_register_account",
         Reply::json(200, R"({"success":1,"data":{"token":"t"}})"),
         R"(ok:{"error":"Registration failed","success":false})", false, false, ""},
        {"error object", "onboarding_login",
         Reply::json(400, R"({"success":false,"error":{"message":"Bad input"},"message":"Top"})"),
         R"(ok:{"error":"Bad input","success":false})", false, false, ""},
        // A plain-string error falls through to the top-level message, then to the fallback.
        {"error string with a message", "onboarding_login",
         Reply::json(400, R"({"success":false,"error":"plain","message":"Try later"})"),
         R"(ok:{"error":"Try later","success":false})", false, false, ""},
        {"error string alone", "onboarding_register_account",
         Reply::json(400, R"({"success":false,"error":"plain"})"),
         R"(ok:{"error":"Registration failed","success":false})", false, false, ""},
        {"401 with a JSON error", "onboarding_login",
         Reply::json(401, R"({"success":false,"error":{"message":"Invalid credentials"}})"),
         R"(ok:{"error":"Invalid credentials","success":false})", false, false, ""},
        // JSON that is no object has none of the members.
        {"array", "onboarding_login", Reply::json(200, R"([true])"),
         R"(ok:{"error":"Login failed","success":false})", false, false, ""},
        {"HTML page", "onboarding_login",
         Reply{.status = 502, .headers = {{"Content-Type", "text/html"}}, .body = "<html>Bad gateway</html>"},
         "rejected:POST {url}: reply body is not JSON: ", true, false, ""},
        {"empty body", "onboarding_register_account", Reply::json(200, ""),
         "rejected:POST {url}: reply body is not JSON: ", true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool login = std::string_view(c.command) == "onboarding_login";
        const std::string path = login ? "/api/v1/auth/login" : "/api/v1/auth/register";
        backend_.on("POST", path, c.reply);
        std::filesystem::remove_all(dir_ / "config");
        use();
        const std::size_t before = backend_.requests().size();

        const std::string answer = call(c.command, credentials);
        const std::string expected = with_url(c.answer, backend_.base_url() + path);
        if (c.prefix_only) {
            EXPECT_THAT(answer, ::testing::StartsWith(expected));
        } else {
            EXPECT_EQ(answer, expected);
        }

        const auto requests = backend_.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& sent = requests.back();
        EXPECT_EQ(sent.target, path);
        EXPECT_EQ(sent.body, R"({"email":"op@example.com","password":"pw-1"})");
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
        EXPECT_EQ(sent.header("Authorization"), std::nullopt);

        const Stored expected_stored = c.stores ? Stored{c.token, "op@example.com", "pw-1"} : nothing;
        EXPECT_EQ(in_memory(), expected_stored);
        EXPECT_EQ(saved(), c.stores);
        if (c.stores) {
            EXPECT_EQ(stored_of(saved_config()), expected_stored);
        }
    }
}

TEST_F(AccountCommandTest, EmptyCredentialsAreSentAndStoredAsEmptyTexts) {
    backend_.on("POST", "/api/v1/auth/register",
                Reply::json(200, R"({"success":true,"data":{"token":"t"}})"));
    use();
    EXPECT_EQ(call("onboarding_register_account", {{"email", ""}, {"password", ""}}),
              R"(ok:{"email":"","success":true})");
    EXPECT_EQ(backend_.requests().back().body, R"({"email":"","password":""})");
    EXPECT_EQ(stored_of(saved_config()), (Stored{"t", "", ""}));
}

TEST_F(AccountCommandTest, ABackendAddressWithATrailingSlashGetsADoubleSlashBeforeThePath) {
    backend_.on("POST", "//api/v1/auth/login", Reply::json(200, R"({"success":true,"data":{"token":"t"}})"));
    core::AgentConfig c = config();
    c.backend_url += "/";
    use(c);
    EXPECT_EQ(call("onboarding_login", credentials),
              R"(ok:{"email":"op@example.com","role":"","success":true})");
    EXPECT_EQ(backend_.requests().back().target, "//api/v1/auth/login");
}

TEST_F(AccountCommandTest, AFailedRequestRejectsWithTheClientsTextAndChangesNothing) {
    struct Case {
        const char* what;
        std::string backend_url;
        std::string answer;
    };
    const testing::ClosedPort refused;
    const std::vector<Case> cases = {
        {"no connection", refused.base_url(),
         "rejected:POST " + refused.base_url() + "/api/v1/auth/login: error trying to connect: "},
        {"not an address", "backend", "rejected:POST backend/api/v1/auth/login: builder error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::AgentConfig config = this->config();
        config.backend_url = c.backend_url;
        use(config);
        EXPECT_THAT(call("onboarding_login", credentials), ::testing::StartsWith(c.answer));
        EXPECT_EQ(in_memory(), Stored{});
        EXPECT_FALSE(saved());
    }
}

TEST_F(AccountCommandTest, AStalledBackendRejectsAtTheTimeLimitAndReleasesTheConfiguration) {
    backend_.on("POST", "/api/v1/auth/login", Reply{.silent = true});
    use();
    context_->backend.account_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    // Between address and cause the client names the step it was at, which a loaded machine may change.
    EXPECT_THAT(call("onboarding_login", credentials),
                ::testing::AllOf(
                    ::testing::StartsWith("rejected:POST " + backend_.base_url() + "/api/v1/auth/login: "),
                    ::testing::EndsWith("operation timed out")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(call("onboarding_get_state"), R"(ok:{"completed":false})");
}

TEST_F(AccountCommandTest, AFailedSaveRejectsWithItsTopMessageAndKeepsTheNewValuesForTheNextSave) {
    backend_.on("POST", "/api/v1/auth/login",
                Reply::json(200, R"({"success":true,"data":{"token":"tok-1"}})"));
    use();
    // A folder cannot be made under a regular file, not even by root.
    testing::write_file(dir_ / "plain-file", "x");
    const auto good_path = context_->state.config_path;
    context_->state.config_path = dir_ / "plain-file" / "config.json";

    EXPECT_THAT(call("onboarding_login", credentials),
                ::testing::StartsWith("rejected:creating config directory "));
    const Stored expected{"tok-1", "op@example.com", "pw-1"};
    EXPECT_EQ(in_memory(), expected);

    // The next save of any command writes them.
    context_->state.config_path = good_path;
    EXPECT_EQ(call("onboarding_complete"), "ok:null");
    EXPECT_EQ(stored_of(saved_config()), expected);
}

TEST_F(AccountCommandTest, ASecondAccountCallSendsItsRequestOnlyAfterTheFirstHasFinished) {
    // The first reply's body waits for the test.
    auto gate = std::make_shared<testing::ChunkGate>();
    Reply held = Reply::json(200, "");
    held.chunks = {R"({"success":true,"data":{"token":"tok-first"}})"};
    held.chunk_gate = gate;
    backend_.on("POST", "/api/v1/auth/login", held);
    backend_.on("POST", "/api/v1/auth/register",
                Reply::json(200, R"({"success":true,"data":{"token":"tok-second"}})"));
    use();
    auto first = invoke("onboarding_login", {{"email", "first@example.com"}, {"password", "p1"}});
    ASSERT_TRUE(first);
    ASSERT_TRUE(backend_.wait_for_requests(1, 5s));
    auto second =
        invoke("onboarding_register_account", {{"email", "second@example.com"}, {"password", "p2"}});
    ASSERT_TRUE(second);

    EXPECT_FALSE(backend_.wait_for_requests(2, 300ms)) << "the second request went out beside the first";
    gate->release(1);
    EXPECT_EQ(wait(*first), R"(ok:{"email":"first@example.com","role":"","success":true})");
    EXPECT_EQ(wait(*second), R"(ok:{"email":"second@example.com","success":true})");
    ASSERT_EQ(backend_.requests().size(), 2U);
    EXPECT_EQ(backend_.requests()[1].target, "/api/v1/auth/register");
    EXPECT_EQ(stored_of(saved_config()), (Stored{"tok-second", "second@example.com", "p2"}));
}

} // namespace
} // namespace halvaro::app

#include "backend_commands_fixture.hpp"

#include <halvaro/testing/closed_port.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace halvaro::app {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing_support::BackendCommandTest;
using testing_support::with_url;

constexpr const char* recent_target = "/api/v1/nodes/me/tasks?limit=20";
constexpr const char* reward_target = "/api/v1/nodes/me/tasks?limit=100";
constexpr const char* empty_list = R"(ok:{"stats":{},"tasks":[]})";
constexpr const char* zero_reward = R"(ok:{"data":{"totalEarned":0},"ok":true})";

struct Answers {
    std::string recent;
    std::string reward;
};

class NodeTaskQueryTest : public BackendCommandTest {
protected:
    // Both commands against `backend_url` with `api_key`; both routes give `reply`.
    Answers query(const std::optional<std::string>& api_key, const std::string& backend_url,
                  const std::optional<Reply>& reply) {
        if (reply) {
            backend_.on("GET", recent_target, *reply);
            backend_.on("GET", reward_target, *reply);
        }
        core::AgentConfig c = config();
        c.backend_url = backend_url;
        c.api_key = api_key;
        use(c);
        Answers answers;
        answers.recent = call("dashboard_get_recent_tasks");
        answers.reward = call("wallet_get_reward_stats");
        return answers;
    }
};

TEST_F(NodeTaskQueryTest, EachOutcomeOfTheRequestGivesItsAnswer) {
    struct Case {
        const char* what;
        std::optional<std::string> api_key;
        std::optional<Reply> reply;
        // "{url}" stands for the address without its query; `prefix_only` when the text goes on with the
        // parser's or the system's own words.
        std::string recent;
        std::string reward;
        bool prefix_only;
        std::vector<std::string> targets; // what reached the backend, in order
    };
    const Reply refusal = Reply::json(401, R"({"success":false,"data":{"stats":{"totalReward":5}}})");
    const std::string not_json = "rejected:GET {url}: reply body is not JSON: ";
    const std::vector<Case> cases = {
        {"no key", std::nullopt, refusal, empty_list, zero_reward, false, {}},
        // The recent tasks send nothing for an empty key; the reward total sends it as it is.
        {"empty key", "", refusal, empty_list, zero_reward, false, {reward_target}},
        // A line break never leaves this side.
        {"key with a line break",
         "key\r\nx-injected: 1",
         refusal,
         R"(ok:{"error":"GET {url}: invalid value for header x-api-key: control character","stats":{},)"
         R"("tasks":[]})",
         zero_reward,
         false,
         {}},
        {"401",
         "key-1",
         refusal,
         R"(ok:{"error":"HTTP 401","stats":{},"tasks":[]})",
         zero_reward,
         false,
         {recent_target, reward_target}},
        {"500",
         "key-1",
         Reply::text(500, "oops"),
         R"(ok:{"error":"HTTP 500","stats":{},"tasks":[]})",
         zero_reward,
         false,
         {recent_target, reward_target}},
        {"HTML under 200",
         "key-1",
         Reply{.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html></html>"},
         not_json,
         not_json,
         true,
         {recent_target, reward_target}},
        {"empty body under 200",
         "key-1",
         Reply::json(200, ""),
         not_json,
         not_json,
         true,
         {recent_target, reward_target}},
        // The data goes to the page whatever it is; the total is a float once the backend answered.
        {"data null",
         "key-1",
         Reply::json(200, R"({"data":null})"),
         "ok:null",
         R"(ok:{"data":{"totalEarned":0.0},"ok":true})",
         false,
         {recent_target, reward_target}},
        {"no data",
         "key-1",
         Reply::json(200, R"({})"),
         empty_list,
         R"(ok:{"data":{"totalEarned":0.0},"ok":true})",
         false,
         {recent_target, reward_target}},
        {"JSON that is no object",
         "key-1",
         Reply::json(200, R"([1])"),
         empty_list,
         R"(ok:{"data":{"totalEarned":0.0},"ok":true})",
         false,
         {recent_target, reward_target}},
        {"whole-number total",
         "key-1",
         Reply::json(200, R"({"data":{"extra":true,"stats":{"totalReward":12},"tasks":[{"id":"t1"}]}})"),
         R"(ok:{"extra":true,"stats":{"totalReward":12},"tasks":[{"id":"t1"}]})",
         R"(ok:{"data":{"totalEarned":12.0},"ok":true})",
         false,
         {recent_target, reward_target}},
        {"total as a string",
         "key-1",
         Reply::json(200, R"({"data":{"stats":{"totalReward":"12"}}})"),
         R"(ok:{"stats":{"totalReward":"12"}})",
         R"(ok:{"data":{"totalEarned":0.0},"ok":true})",
         false,
         {recent_target, reward_target}},
        {"fractional total",
         "key-1",
         Reply::json(200, R"({"data":{"stats":{"totalReward":12.5}}})"),
         R"(ok:{"stats":{"totalReward":12.5}})",
         R"(ok:{"data":{"totalEarned":12.5},"ok":true})",
         false,
         {recent_target, reward_target}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = backend_.requests().size();
        const Answers answers = query(c.api_key, backend_.base_url(), c.reply);
        const std::string url = backend_.base_url() + "/api/v1/nodes/me/tasks";
        if (c.prefix_only) {
            EXPECT_THAT(answers.recent, ::testing::StartsWith(with_url(c.recent, url)));
            EXPECT_THAT(answers.reward, ::testing::StartsWith(with_url(c.reward, url)));
        } else {
            EXPECT_EQ(answers.recent, with_url(c.recent, url));
            EXPECT_EQ(answers.reward, with_url(c.reward, url));
        }
        const auto requests = backend_.requests();
        std::vector<std::string> targets;
        for (std::size_t i = before; i < requests.size(); ++i) {
            targets.push_back(requests[i].target);
            EXPECT_EQ(requests[i].method, "GET");
            EXPECT_EQ(requests[i].header("x-api-key"), c.api_key);
            EXPECT_EQ(requests[i].header("x-injected"), std::nullopt);
        }
        EXPECT_EQ(targets, c.targets);
    }
}

TEST_F(NodeTaskQueryTest, ABackendThatCannotBeReachedGivesTheFallbacks) {
    const testing::ClosedPort refused;
    const Answers answers = query("key-1", refused.base_url(), std::nullopt);
    EXPECT_THAT(answers.recent, ::testing::StartsWith(R"(ok:{"error":"GET )" + refused.base_url() +
                                                      "/api/v1/nodes/me/tasks: error trying to connect: "));
    EXPECT_EQ(answers.reward, zero_reward);
}

TEST_F(NodeTaskQueryTest, ABackendAddressWithATrailingSlashGetsADoubleSlashBeforeThePath) {
    backend_.on("GET", std::string("/") + recent_target, Reply::json(200, R"({"data":{"tasks":[]}})"));
    backend_.on("GET", std::string("/") + reward_target,
                Reply::json(200, R"({"data":{"stats":{"totalReward":3}}})"));
    const Answers answers = query("key-1", backend_.base_url() + "/", std::nullopt);
    EXPECT_EQ(answers.recent, R"(ok:{"tasks":[]})");
    EXPECT_EQ(answers.reward, R"(ok:{"data":{"totalEarned":3.0},"ok":true})");
}

TEST_F(NodeTaskQueryTest, AStalledBackendEndsBothQueriesAtTheTimeLimit) {
    struct Case {
        const char* what;
        Reply reply;
        std::chrono::milliseconds limit;
        // Each answer starts and ends so; between the two the client names the step it was at.
        std::string recent_start;
        std::string recent_end;
        std::string reward_start;
        std::string reward_end;
    };
    const std::vector<Case> cases = {
        // No reply head: the request failed.
        {"silent", Reply{.silent = true}, 300ms, R"(ok:{"error":"GET {url}: )",
         R"(operation timed out","stats":{},"tasks":[]})", zero_reward, zero_reward},
        // A 2xx head whose body never ends cannot be read in time. The limit leaves the head time to arrive
        // on a loaded machine.
        {"stalled body", Reply{.status = 200, .body = R"({"data":{}})", .stall_after_body_bytes = 3}, 1500ms,
         "rejected:GET {url}: ", "operation timed out", "rejected:GET {url}: ", "operation timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend_.on("GET", recent_target, c.reply);
        backend_.on("GET", reward_target, c.reply);
        core::AgentConfig config = this->config();
        config.api_key = "key-1";
        use(config);
        context_->backend.task_query_timeout = c.limit;
        const std::string url = backend_.base_url() + "/api/v1/nodes/me/tasks";
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THAT(call("dashboard_get_recent_tasks"),
                    ::testing::AllOf(::testing::StartsWith(with_url(c.recent_start, url)),
                                     ::testing::EndsWith(c.recent_end)));
        EXPECT_THAT(call("wallet_get_reward_stats"),
                    ::testing::AllOf(::testing::StartsWith(with_url(c.reward_start, url)),
                                     ::testing::EndsWith(c.reward_end)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * c.limit + 3s);
    }
}

} // namespace
} // namespace halvaro::app

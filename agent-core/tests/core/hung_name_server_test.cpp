// Regression: Asio's resolver ran every name lookup on one background thread and could not be left once a
// lookup had started, so a name server that never answered stretched every time limit of the agent, and
// later lookups, even of 127.0.0.1, queued behind the hung one.

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/ai_engine/ollama_provider.hpp>
#include <halvaro/core/http_client.hpp>
#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/core/task_runner.hpp>
#include <halvaro/core/websocket.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/net/tls.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_name_server.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/runtime_fixture.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Json;
using ::testing::HasSubstr;

// How far past its due an operation here may end: what it does itself takes milliseconds, the rest is room
// for a loaded machine under the sanitizers. A lookup that holds an operation is caught whatever the room,
// as it ends only when the test releases it; and the room stays under the 5 s a system resolver waits for a
// name server before it asks again, so a client that waited out even one try would fail too.
constexpr auto room = 4s;

class HungNameServer : public testing::RuntimeTest {
protected:
    HungNameServer() {
        names_.hang("hung.test");
        // Every client takes the shipped root certificates, which the process's first one loads: some
        // hundred milliseconds under the sanitizers, over a second on a loaded machine, that belong to no
        // time limit below.
        static_cast<void>(net::TlsTrust::public_roots());
    }

    void TearDown() override {
        names_.release();
        RuntimeTest::TearDown();
    }

    static async::Awaitable<std::string> websocket_connect(net::NameLookup lookup) {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto [client, events] =
            WsClient::create(executor, "ws://hung.test:6000", ReconnectConfig{.max_retries = 0},
                             {.connect_timeout = 200ms, .name_lookup = std::move(lookup)});
        const auto connected = co_await client.connect_with_key("key");
        client.set_auto_reconnect(false);
        co_return connected ? "connected" : connected.error().chain();
    }

    static async::Awaitable<std::string> backend_request(net::NameLookup lookup) {
        const HttpClient backend("http://hung.test:6000",
                                 {.timeout = 200ms, .name_lookup = std::move(lookup)});
        const auto reply = co_await backend.send_request("GET", "/api/v1/health", std::nullopt, std::nullopt);
        co_return reply ? "a reply" : reply.error().chain();
    }

    static async::Awaitable<std::string> engine_status_check(net::NameLookup lookup, std::string no_programs,
                                                             std::filesystem::path data) {
        const OllamaSetup engine("http://hung.test:11434", {.search_path = std::move(no_programs),
                                                            .data_dir = std::move(data),
                                                            .request_timeout = 200ms,
                                                            .name_lookup = std::move(lookup)});
        const auto status = co_await engine.check_ollama();
        co_return status == OllamaStatus{OllamaStatus::NotInstalled{}} ? "not installed" : "another state";
    }

    // The provider's own bound is minutes; the task's time limit ends the call.
    static async::Awaitable<std::string> provider_call_in_a_task(net::NameLookup lookup) {
        auto options = ai_engine::OllamaProvider::default_options();
        options.name_lookup = std::move(lookup);
        const auto engine = std::make_shared<const ai_engine::AiEngine>(
            std::make_unique<const ai_engine::OllamaProvider>("http://hung.test:11434", options));
        auto [outbound, reports] = async::channel<Json>();
        inference::TaskData data{.task_id = "t",
                                 .task_type = "completion",
                                 .model_name = "llama2",
                                 .request_data = Json{{"prompt", "hi"}}};
        const auto queue = std::make_shared<QueueManager>(1);
        auto slot = QueueManager::start_executor(queue, data);
        auto task = run_task(std::move(data), engine, queue, std::move(slot), 1s, std::move(outbound));
        co_await std::move(task);
        static_cast<void>(reports.try_receive()); // progress 10
        const auto report = reports.try_receive();
        co_return report ? report->value("error", std::string("no error")) : "no report";
    }

    testing::FakeNameServer names_;
};

TEST_F(HungNameServer, EachTimeLimitStillHolds) {
    const testing::FakePrograms no_programs;
    const testing::TempDir data;
    const struct {
        const char* comment;
        std::function<async::Awaitable<std::string>()> operation;
        Clock::duration bound;
        std::string outcome;
    } cases[] = {
        {"a WebSocket connect ends at the connect bound", [&] { return websocket_connect(names_.lookup()); },
         200ms, "timed out"},
        {"a backend request ends at the request bound", [&] { return backend_request(names_.lookup()); },
         200ms, "GET http://hung.test:6000/api/v1/health: operation timed out"},
        {"an engine status check ends at its request bound, then asks the program",
         [&] { return engine_status_check(names_.lookup(), no_programs.search_path(), data.path()); }, 200ms,
         "not installed"},
        {"a provider call ends at the task's time limit",
         [&] { return provider_call_in_a_task(names_.lookup()); }, 1s, "task timed out after 1s"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.comment);
        const auto begin = Clock::now();
        // Well past the bound with its room, so that a stretched limit is told by the row's own check.
        const std::string outcome = run(row.operation(), 10s);
        const auto took = Clock::now() - begin;
        EXPECT_THAT(outcome, HasSubstr(row.outcome));
        EXPECT_GE(took, row.bound);
        EXPECT_LT(took, row.bound + room);
    }
    // A lookup's thread may reach the name server only after its operation has ended, on a loaded machine;
    // lookups queued behind the hung one never do.
    EXPECT_TRUE(names_.wait_for_hanging(std::size(cases), room)) << "every lookup is still hanging";
}

TEST_F(HungNameServer, OtherRequestsDoNotWaitForIt) {
    testing::FakeHttpServer server;
    server.on("GET", "/x", testing::Reply::text(200, "ok"));
    const net::HttpClient client({.timeout = 1h, .name_lookup = names_.lookup()});
    auto hung = async::spawn(runtime.executor(), client.send({.url = "http://hung.test:6000/x"}));
    ASSERT_TRUE(names_.wait_for_hanging(1, 5s));

    for (const std::string& url :
         {server.base_url() + "/x", "http://quick.test:" + std::to_string(server.port()) + "/x"}) {
        SCOPED_TRACE(url);
        const auto begin = Clock::now();
        const auto reply = run(client.send({.url = url}), 10s);
        ASSERT_TRUE(reply) << reply.error().chain();
        EXPECT_EQ(reply->status, 200U);
        EXPECT_LT(Clock::now() - begin, room);
    }
    EXPECT_EQ(names_.asked(), (std::vector<std::string>{"hung.test", "quick.test"}))
        << "an address never goes to the lookup";

    // The request that waits for the hung lookup is left at once when it is aborted.
    hung.abort();
    const auto ended = run(hung.join(), room);
    EXPECT_TRUE(ended.aborted());
}

} // namespace
} // namespace halvaro::core

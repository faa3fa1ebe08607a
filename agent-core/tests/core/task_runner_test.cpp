/*
 * Checks the path an assigned task takes through the core. handle_assigned_task decodes the task's
 * JSON and checks the shared QueueManager's capacity. It then posts a reject, or posts an accept
 * and spawns an executor on the runtime's executor. That executor's run posts progress 10, then a
 * complete or a fail, then progress 100 to the outbound channel. The TaskRoad fixture shares one
 * fake Ollama server, a queue of capacity 1, an engine aimed at that server and an outbound
 * channel whose receiver next_messages drains in order. The last tests cover how outgoing messages
 * are encoded and split, and how time limits saturate.
 */
#include <halvaro/async/sleep.hpp>
#include <halvaro/core/task_runner.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/runtime_fixture.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;
using support::Json;
using ::testing::HasSubstr;
using Outcome = support::Result<ai_engine::TaskOutput>;

// A provider whose chat and completion give what `answer` gives, and whose embedding fails: the place to
// put a fault where the engine runs.
class FakeProvider final : public ai_engine::Provider {
public:
    using Answer = std::function<async::Awaitable<Outcome>()>;

    // Each chat or completion call invokes `answer` afresh, so a lambda that throws does so on
    // every call.
    explicit FakeProvider(Answer answer)
        : answer_(std::move(answer)) {}

    // All arguments are ignored. A lambda with no co_await or co_return is an ordinary function,
    // so the "thrown by the call" case throws right here, before any Awaitable exists.
    async::Awaitable<Outcome> complete(std::string /*model*/, std::string /*prompt*/,
                                       std::optional<std::uint32_t> /*max_tokens*/,
                                       std::optional<float> /*temperature*/) const override {
        return answer_();
    }
    // Same answer as complete, so the fault hits whichever of the two the engine picks for a task
    // type.
    async::Awaitable<Outcome> chat(std::string /*model*/, std::vector<inference::ChatMessage> /*messages*/,
                                   std::optional<std::uint32_t> /*max_tokens*/,
                                   std::optional<float> /*temperature*/) const override {
        return answer_();
    }
    // The co_return makes this a coroutine; it always yields a failure and never consults
    // `answer_`.
    async::Awaitable<support::Result<ai_engine::EmbeddingOutput>>
    embed(std::string /*model*/, std::string /*input*/) const override {
        co_return support::fail("no embedding here");
    }

private:
    Answer answer_;
};

// Every test on this fixture reads outbound_.second through next_messages, so the expected
// messages depend on the order in which the executors post them.
class TaskRoad : public testing::RuntimeTest {
protected:
    // Stands in for Ollama's HTTP API; tests script its generate reply and inspect the requests
    // and connections it saw.
    testing::FakeOllama ollama_;
    // A capacity of 1, which the tests below show admits two running tasks before intake rejects.
    std::shared_ptr<QueueManager> queue_ = std::make_shared<QueueManager>(1);
    std::shared_ptr<const ai_engine::AiEngine> engine_ = std::make_shared<const ai_engine::AiEngine>(
        inference::AiEngineConfig{.ollama_url = ollama_.base_url()});
    std::pair<OutboundSender, OutboundReceiver> outbound_ = async::channel<Json>();

    // Reads queue_ at call time, so a test that replaces queue_ gets runners on the new queue; any
    // members after the time limit are left defaulted.
    TaskRunner runner(std::chrono::seconds limit = 5s) { return {queue_, engine_, limit}; }

    // The next `count` outgoing messages, in order.
    std::vector<Json> next_messages(std::size_t count) {
        // The receiver goes in by pointer so the coroutine drains the fixture's own channel rather
        // than a copy.
        return run([](OutboundReceiver* rx, std::size_t n) -> async::Awaitable<std::vector<Json>> {
            std::vector<Json> seen;
            while (seen.size() < n) {
                auto message = co_await rx->receive();
                // An empty receive means the channel has closed, so the result can be shorter than
                // `count`; that is why callers assert the size first.
                if (!message) {
                    break;
                }
                seen.push_back(std::move(*message));
            }
            co_return seen;
        }(&outbound_.second, count));
    }

    // The model is always "llama2" and the default request is a completion prompt "hi", which
    // makes valid payloads by default.
    static Json task(std::string id, std::string type = "completion", Json request = {{"prompt", "hi"}}) {
        return Json{{"taskId", id}, {"taskType", type}, {"modelName", "llama2"}, {"requestData", request}};
    }
};

// TaskCounts reads as {completed, failed}: one success gives {1, 0} here, and a failure gives {0,
// 1} in the tests below.
TEST_F(TaskRoad, AnAcceptedTaskIsReportedFromStartToFinish) {
    ollama_.on_generate(testing::Reply::json(200, testing::ollama_generate_body("Hello!", 3, 4)));
    ASSERT_TRUE(handle_assigned_task(task("t1"), runner(), outbound_.first, runtime.executor()));
    const auto messages = next_messages(4);
    ASSERT_EQ(messages.size(), 4U);
    EXPECT_EQ(messages[0], Json::parse(R"({"type":"task:accept","taskId":"t1"})"));
    EXPECT_EQ(messages[1], Json::parse(R"({"type":"task:progress","taskId":"t1","progress":10})"));
    EXPECT_EQ(messages[2]["type"], "task:complete");
    EXPECT_EQ(messages[2]["taskId"], "t1");
    EXPECT_EQ(messages[2]["result"], Json::parse(R"({"response":"Hello!","tokens":{"input":3,"output":4}})"));
    EXPECT_TRUE(messages[2]["processingTimeMs"].is_number_unsigned());
    EXPECT_EQ(messages[3], Json::parse(R"({"type":"task:progress","taskId":"t1","progress":100})"));
    EXPECT_EQ(queue_->task_counts(), (TaskCounts{1, 0}));
}

// A numeric prompt passes intake but fails when the completion payload is decoded in the executor,
// so the task is still accepted, fails at index 2, and no request ever reaches the fake server.
TEST_F(TaskRoad, AnEngineErrorIsReportedWithItsWholeChain) {
    ASSERT_TRUE(handle_assigned_task(task("t2", "completion", Json{{"prompt", 5}}), runner(), outbound_.first,
                                     runtime.executor()));
    const auto messages = next_messages(4);
    ASSERT_EQ(messages.size(), 4U);
    EXPECT_EQ(messages[2]["type"], "task:fail");
    EXPECT_THAT(messages[2]["error"].get<std::string>(), HasSubstr("invalid completion payload: "));
    EXPECT_EQ(messages[3]["progress"], 100);
    EXPECT_EQ(queue_->task_counts(), (TaskCounts{0, 1}));
    EXPECT_TRUE(ollama_.requests().empty());
}

// no_reply makes the engine call hang, so only the 1 s limit ends it; processingTimeMs must cover
// that whole second.
TEST_F(TaskRoad, TheTimeLimitAbandonsTheEngineCall) {
    ollama_.on_generate(testing::no_reply());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(handle_assigned_task(task("slow"), runner(1s), outbound_.first, runtime.executor()));
    const auto messages = next_messages(4);
    ASSERT_EQ(messages.size(), 4U);
    EXPECT_EQ(messages[2]["error"], "task timed out after 1s");
    EXPECT_GE(messages[2]["processingTimeMs"].get<std::uint64_t>(), 1000U);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The abandoned request's connection is closed, not left to the provider's own deadline.
    EXPECT_TRUE(ollama_.server().wait_for_closed(1, 2s));
}

// A zero limit is not treated as "no limit": the call is abandoned at once and the message still
// names 0s.
TEST_F(TaskRoad, ATimeLimitOfZeroFailsAtOnce) {
    ollama_.on_generate(testing::no_reply());
    ASSERT_TRUE(handle_assigned_task(task("now"), runner(0s), outbound_.first, runtime.executor()));
    const auto messages = next_messages(4);
    ASSERT_EQ(messages.size(), 4U);
    EXPECT_EQ(messages[2]["error"], "task timed out after 0s");
}

TEST_F(TaskRoad, AFaultInsideTheEngineStillEndsInAFailAndTheTaskLeavesTheRunningSet) {
    struct Case {
        const char* name;
        FakeProvider::Answer answer;
    };
    const Case cases[] = {
        // The provider's call throws before it hands out anything to await.
        {"thrown by the call",
         []() -> async::Awaitable<Outcome> { throw std::runtime_error("engine exploded"); }},
        // The running call throws after it has waited once, as a provider's reply handling would.
        {"thrown while running",
         []() -> async::Awaitable<Outcome> {
             co_await async::sleep_for(1ms);
             throw std::runtime_error("engine exploded");
         }},
    };
    // Each case gets a fresh queue so its counts and capacity start from zero.
    for (const auto& c : cases) {
        auto queue = std::make_shared<QueueManager>(1);
        auto faulty = inference::decode_task_data(task("f"), support::utc_now).value();
        // Two executors fill a capacity-1 queue, so has_capacity turns false. That lets the test
        // show that the faulty task's share is handed back even though the engine threw.
        auto slot = QueueManager::start_executor(queue, faulty);
        const auto other = QueueManager::start_executor(
            queue, inference::decode_task_data(task("other"), support::utc_now).value());
        ASSERT_FALSE(queue->has_capacity()) << c.name;

        auto engine = std::make_shared<const ai_engine::AiEngine>(std::make_unique<FakeProvider>(c.answer));
        // Calling run_task directly skips intake, so no accept is posted: three messages are
        // expected, not four.
        run(run_task(std::move(faulty), std::move(engine), queue, std::move(slot), 5s, outbound_.first));
        const auto messages = next_messages(3);
        ASSERT_EQ(messages.size(), 3U) << c.name;
        EXPECT_EQ(messages[0]["progress"], 10) << c.name;
        EXPECT_EQ(messages[1]["type"], "task:fail") << c.name;
        EXPECT_EQ(messages[1]["taskId"], "f") << c.name;
        EXPECT_EQ(messages[1]["error"], "task failed with an internal fault: engine exploded") << c.name;
        EXPECT_TRUE(messages[1]["processingTimeMs"].is_number_unsigned()) << c.name;
        EXPECT_EQ(messages[2], Json::parse(R"({"type":"task:progress","taskId":"f","progress":100})"))
            << c.name;
        // Counted as failed and out of the running set: there is room for one more task again.
        EXPECT_EQ(queue->task_counts(), (TaskCounts{0, 1})) << c.name;
        // "other" is still running, so room only returns because the faulty task's slot was
        // released.
        EXPECT_TRUE(queue->has_capacity()) << c.name;
    }
}

TEST_F(TaskRoad, IntakeRejectsBeyondTwiceTheCapacityAndDropsWhatItCannotDecode) {
    // Two tasks already run on a node of capacity 1: the limit of two is reached.
    std::vector<ExecutorSlot> running;
    for (const char* id : {"a", "b"}) {
        running.push_back(QueueManager::start_executor(
            queue_, inference::decode_task_data(task(id), support::utc_now).value()));
    }
    // A reject still counts as handled, so the call returns success and posts task:reject for "c".
    ASSERT_TRUE(handle_assigned_task(task("c"), runner(), outbound_.first, runtime.executor()));

    Json no_model = task("d");
    no_model.erase("modelName");
    // A payload that does not decode yields an error and posts nothing; "d" never shows up among
    // the messages read below.
    auto dropped = handle_assigned_task(no_model, runner(), outbound_.first, runtime.executor());
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().chain(), "failed to deserialise task payload: missing field `modelName`");

    // One running task finishes: the next one is accepted again.
    queue_->mark_completed("a");
    // The share of capacity lives with the slot, since copies of one id share a running entry but
    // each holds its own share, so room returns only once the slot is released.
    running.front().release();
    ASSERT_TRUE(handle_assigned_task(task("e"), runner(), outbound_.first, runtime.executor()));

    const auto messages = next_messages(5);
    ASSERT_EQ(messages.size(), 5U);
    EXPECT_EQ(messages[0], Json::parse(R"({"type":"task:reject","taskId":"c","reason":"node at capacity"})"));
    EXPECT_EQ(messages[1], Json::parse(R"({"type":"task:accept","taskId":"e"})"));
    EXPECT_EQ(messages[2]["progress"], 10);
    EXPECT_EQ(messages[3]["type"], "task:complete");
    EXPECT_EQ(messages[4]["progress"], 100);
    // Of c, d and e only "e" was accepted, so exactly one generate request reaches the fake
    // server.
    EXPECT_TRUE(ollama_.requests().size() == 1U);
}

// Regression: the capacity counted running entries, one per `taskId`, so every copy of one id was accepted
// and sent its own request to the engine at once.
TEST_F(TaskRoad, EachCopyOfOneTaskIdTakesItsOwnShareOfTheCapacityUntilItsExecutorEnds) {
    // With no reply the two accepted copies keep running until their time limit or until their
    // group is stopped.
    ollama_.on_generate(testing::no_reply());
    const auto count_of = [](const std::vector<Json>& messages, const std::string& type) {
        return std::count_if(messages.begin(), messages.end(),
                             [&type](const Json& message) { return message["type"] == type; });
    };
    struct Case {
        const char* name;
        std::chrono::seconds limit; // the engine never answers: the executors end at their time limit...
        bool stop;                  // ...or when their group is stopped first
        TaskCounts counted;         // copies share one running entry: only the first to end is counted
    };
    const Case cases[] = {
        {"ended by their time limit", 1s, false, {0, 1}},
        {"aborted", 60s, true, {0, 0}},
    };
    for (const auto& c : cases) {
        // The fixture's queue is replaced so that runner() builds on it; requests are counted from
        // requests_before because the fake server is shared by both cases.
        queue_ = std::make_shared<QueueManager>(1);
        const std::size_t requests_before = ollama_.requests().size();
        const TaskRunner intake = runner(c.limit);
        constexpr int copies = 200;
        for (int i = 0; i < copies; ++i) {
            ASSERT_TRUE(handle_assigned_task(task("dup"), intake, outbound_.first, runtime.executor()))
                << c.name;
        }
        // A capacity of 1 takes two: two accepts, their executors' progress 10, a reject for every other
        // copy.
        auto messages = next_messages(copies + 2);
        EXPECT_EQ(count_of(messages, "task:accept"), 2) << c.name;
        EXPECT_EQ(count_of(messages, "task:progress"), 2) << c.name;
        EXPECT_EQ(count_of(messages, "task:reject"), copies - 2) << c.name;
        for (const auto& message : messages) {
            if (message["type"] == "task:reject") {
                EXPECT_EQ(message,
                          Json::parse(R"({"type":"task:reject","taskId":"dup","reason":"node at capacity"})"))
                    << c.name;
            }
        }
        // A runner's executor group holds only the executors it spawned, so the two accepted
        // copies are all it has.
        EXPECT_EQ(intake.executors.size(), 2U) << c.name;
        EXPECT_FALSE(queue_->has_capacity()) << c.name;
        // Only those two reach the engine.
        ASSERT_TRUE(ollama_.server().wait_for_requests(requests_before + 2, 5s)) << c.name;
        EXPECT_EQ(ollama_.requests().size(), requests_before + 2) << c.name;

        if (c.stop) {
            // Closing the group aborts its executors, and wait_for confirms they all ended within
            // 5 s; aborted runs are counted neither as completed nor as failed, hence {0, 0}.
            intake.executors.close();
            EXPECT_TRUE(run(intake.executors.wait_for(5s))) << c.name;
        } else {
            // Each copy reports its own failure once its time limit passes.
            messages = next_messages(4);
            EXPECT_EQ(count_of(messages, "task:fail"), 2) << c.name;
            EXPECT_EQ(count_of(messages, "task:progress"), 2) << c.name;
            EXPECT_TRUE(run(intake.executors.wait_for(5s))) << c.name;
        }
        // Both shares came back, and no more than those: the node takes two tasks again, not a third.
        EXPECT_EQ(queue_->task_counts(), c.counted) << c.name;
        EXPECT_TRUE(queue_->has_capacity()) << c.name;
        // A new runner has its own executor group, separate from the one just drained.
        const TaskRunner next = runner(c.limit);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(handle_assigned_task(task("again"), next, outbound_.first, runtime.executor()))
                << c.name;
        }
        // Three copies of "again": two accepts and their two progress-10 messages, plus one
        // reject, make five.
        messages = next_messages(5);
        EXPECT_EQ(count_of(messages, "task:accept"), 2) << c.name;
        EXPECT_EQ(count_of(messages, "task:reject"), 1) << c.name;
        ASSERT_TRUE(ollama_.server().wait_for_requests(requests_before + 4, 5s)) << c.name;
        // Stopping the group keeps the two hanging requests from outliving this case.
        next.executors.close();
        EXPECT_TRUE(run(next.executors.wait_for(5s))) << c.name;
    }
}

// dump_json writes keys in sorted order. complete takes (id, processing ms, {response, input
// tokens, output tokens}).
TEST(OutgoingMessages, GoOutWithSortedKeys) {
    EXPECT_EQ(support::dump_json(outgoing::reject("t", "node at capacity")),
              R"({"reason":"node at capacity","taskId":"t","type":"task:reject"})");
    EXPECT_EQ(support::dump_json(outgoing::complete("t", 2, {"ok", 1, 2})),
              R"({"processingTimeMs":2,"result":{"response":"ok","tokens":{"input":1,"output":2}},)"
              R"("taskId":"t","type":"task:complete"})");
    EXPECT_EQ(support::dump_json(outgoing::fail("t", 7, "boom")),
              R"({"error":"boom","processingTimeMs":7,"taskId":"t","type":"task:fail"})");
}

// The type is taken out even when it is not a string (7 gives "unknown" and data without it),
// while non-object messages pass through whole with type "unknown".
TEST(OutgoingMessages, ThePumpMovesTheTypeOutOfTheMessage) {
    struct Case {
        const char* message;
        const char* type;
        const char* data;
    };
    const Case cases[] = {
        {R"({"type":"task:accept","taskId":"t"})", "task:accept", R"({"taskId":"t"})"},
        {R"({"taskId":"t"})", "unknown", R"({"taskId":"t"})"},
        {R"({"type":7,"taskId":"t"})", "unknown", R"({"taskId":"t"})"},
        {R"([1,{"type":"x"}])", "unknown", R"([1,{"type":"x"}])"},
        {R"("text")", "unknown", R"("text")"},
    };
    for (const auto& c : cases) {
        const auto envelope = split_outgoing(Json::parse(c.message));
        EXPECT_EQ(envelope.type, c.type) << c.message;
        EXPECT_EQ(support::dump_json(envelope.data), c.data) << c.message;
    }
}

// The largest u64 gives more than 50 years, yet adding it to the steady clock's current time still
// stays below the clock's maximum, so deadlines built from it cannot overflow.
TEST(TimeLimits, SaturateInsteadOfOverflowing) {
    EXPECT_EQ(saturated_seconds(120), 120s);
    EXPECT_GT(saturated_seconds(std::numeric_limits<std::uint64_t>::max()), 24h * 365 * 50);
    EXPECT_LT(std::chrono::steady_clock::now().time_since_epoch() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      saturated_seconds(std::numeric_limits<std::uint64_t>::max())),
              std::chrono::steady_clock::duration::max());
}

} // namespace
} // namespace halvaro::core

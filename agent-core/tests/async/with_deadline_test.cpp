#include <halvaro/async/channel.hpp>
#include <halvaro/async/sleep.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/async/with_deadline.hpp>
#include <halvaro/testing/runtime_fixture.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace halvaro::async {
namespace {

using namespace std::chrono_literals;
using WithDeadlineTest = testing::RuntimeTest;
using Clock = std::chrono::steady_clock;

Awaitable<int> fail_after(std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    throw std::runtime_error("connection refused");
}

TEST_F(WithDeadlineTest, AFastFailureSurfacesAtOnceAndNotAsATimeOut) {
    const auto scenario = []() -> Awaitable<std::string> {
        try {
            [[maybe_unused]] const auto result = co_await with_deadline(fail_after(1ms), 10s);
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no failure";
    };
    const auto begin = Clock::now();
    EXPECT_EQ(run(scenario()), "connection refused");
    EXPECT_LT(Clock::now() - begin, 1s) << "the failure waited for the limit";
}

TEST_F(WithDeadlineTest, AStallTimesOutAtTheLimitAndTheOperationIsCancelledBeforeItReturns) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto stall = [](std::shared_ptr<std::atomic<bool>> flag) -> Awaitable<int> {
        try {
            co_await sleep_for(1h);
        } catch (const boost::system::system_error&) {
            flag->store(true);
            throw;
        }
        co_return 0;
    };
    const auto scenario = [](Awaitable<int> op, std::shared_ptr<std::atomic<bool>> flag) -> Awaitable<bool> {
        const auto result = co_await with_deadline(std::move(op), 80ms);
        // The operation has already unwound when the time-out is reported.
        co_return !result.has_value() && result.error() == TimedOut{} && flag->load();
    };
    const auto begin = Clock::now();
    EXPECT_TRUE(run(scenario(stall(cancelled), cancelled)));
    const auto elapsed = Clock::now() - begin;
    EXPECT_GE(elapsed, 80ms);
    EXPECT_LT(elapsed, 3s);
}

TEST_F(WithDeadlineTest, AValueWithinTheLimitIsReturned) {
    const auto quick = []() -> Awaitable<std::string> {
        co_await sleep_for(1ms);
        co_return "pong";
    };
    const auto scenario = [](Awaitable<std::string> op) -> Awaitable<std::string> {
        const auto result = co_await with_deadline(std::move(op), 10s);
        co_return result.value_or("timed out");
    };
    EXPECT_EQ(run(scenario(quick())), "pong");

    const auto nothing = [](Awaitable<void> op) -> Awaitable<bool> {
        const auto result = co_await with_deadline(std::move(op), 10s);
        co_return result.has_value();
    };
    EXPECT_TRUE(run(nothing(sleep_for(1ms))));
}

TEST_F(WithDeadlineTest, AbortingTheCallerCancelsTheRaceAtOnce) {
    auto [told, ready] = channel<int>();
    auto task = spawn(runtime.executor(), [](Sender<int> t) -> Awaitable<void> {
        static_cast<void>(t.send(0));
        [[maybe_unused]] const auto result = co_await with_deadline(sleep_for(1h), 1h);
    }(std::move(told)));
    ASSERT_EQ(run(ready.receive()), 0);
    task.abort();
    const auto begin = Clock::now();
    EXPECT_TRUE(run(task.join()).aborted());
    EXPECT_LT(Clock::now() - begin, 2s);
}

} // namespace
} // namespace halvaro::async

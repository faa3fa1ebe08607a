#include <halvaro/async/run_blocking.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/testing/runtime_fixture.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace halvaro::async {
namespace {

using namespace std::chrono_literals;
using RunBlockingTest = testing::RuntimeTest;

TEST_F(RunBlockingTest, ReturnsTheResultComputedOnTheBlockingPool) {
    const auto pool = runtime.blocking_executor();
    const auto on_pool = [](BlockingExecutor p) -> Awaitable<std::pair<bool, std::string>> {
        auto sample = [p] { return std::pair(p.running_in_this_thread(), std::string("sampled")); };
        auto result = co_await run_blocking(p, std::move(sample));
        co_return result;
    };
    EXPECT_EQ(run(on_pool(pool)), std::pair(true, std::string("sampled")));
}

TEST_F(RunBlockingTest, RethrowsWhatTheFunctionThrowsToTheAwaiter) {
    const auto failing = [](BlockingExecutor p) -> Awaitable<std::string> {
        try {
            auto sample = [] { throw std::runtime_error("cannot read /proc/stat"); };
            co_await run_blocking(p, std::move(sample));
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    };
    EXPECT_EQ(run(failing(runtime.blocking_executor())), "cannot read /proc/stat");
}

TEST_F(RunBlockingTest, AnAbortedAwaiterStopsWaitingWhileTheFunctionRunsOn) {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto ran_to_end = std::make_shared<std::promise<void>>();
    auto ended = ran_to_end->get_future();
    auto task = spawn(runtime.executor(),
                      [](BlockingExecutor p, std::shared_future<void> gate,
                         std::shared_ptr<std::promise<void>> end) -> Awaitable<void> {
                          // Named, not written inside the co_await: GCC 12 destroys a capturing lambda
                          // temporary of a co_await expression twice when the await is cancelled.
                          auto stuck = [gate, end] {
                              gate.wait();
                              end->set_value();
                          };
                          co_await run_blocking(p, std::move(stuck));
                      }(runtime.blocking_executor(), released, ran_to_end));
    task.abort();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(task.join()).aborted());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);

    release->set_value();
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready) << "the function ran to its end";
}

} // namespace
} // namespace halvaro::async

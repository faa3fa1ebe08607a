#include <halvaro/async/channel.hpp>
#include <halvaro/async/runtime.hpp>
#include <halvaro/async/sleep.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/testing/runtime_fixture.hpp>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace halvaro::async {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, RefusesTooFewThreads) {
    // Fewer than two workers.
    EXPECT_THROW(Runtime({.worker_threads = 1}), std::invalid_argument);
    // No blocking thread.
    EXPECT_THROW(Runtime({.worker_threads = 2, .blocking_threads = 0}), std::invalid_argument);
}

TEST(Runtime, RunsHandlersOnSeveralWorkersAtOnce) {
    Runtime runtime({.worker_threads = 2});
    // Each handler waits for the other: both get through only when two workers run them at the same time.
    struct Meeting {
        std::mutex mutex;
        std::condition_variable arrived;
        int present = 0;
        std::promise<bool> met[2];
    };
    auto meeting = std::make_shared<Meeting>();
    for (int i = 0; i < 2; ++i) {
        asio::post(runtime.executor(), [meeting, i] {
            std::unique_lock lock(meeting->mutex);
            ++meeting->present;
            meeting->arrived.notify_all();
            meeting->met[i].set_value(
                meeting->arrived.wait_for(lock, 5s, [&] { return meeting->present == 2; }));
        });
    }
    EXPECT_TRUE(meeting->met[0].get_future().get());
    EXPECT_TRUE(meeting->met[1].get_future().get());
    EXPECT_TRUE(runtime.drain(5s));
}

TEST(Runtime, AnExceptionEscapingAHandlerIsReportedAndTheWorkersRunOn) {
    std::mutex mutex;
    std::condition_variable reported;
    std::string message;
    auto previous = set_unobserved_exception_hook([&](std::exception_ptr error) {
        std::lock_guard lock(mutex);
        try {
            std::rethrow_exception(std::move(error));
        } catch (const std::exception& e) {
            message = e.what();
        }
        reported.notify_all();
    });
    {
        Runtime runtime;
        asio::post(runtime.executor(), [] { throw std::runtime_error("handler failed"); });
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(reported.wait_for(lock, 5s, [&] { return !message.empty(); }));
        }
        EXPECT_EQ(message, "handler failed");
        testing::run_to_end(runtime, sleep_for(1ms));
        EXPECT_TRUE(runtime.drain(5s));
    }
    set_unobserved_exception_hook(std::move(previous));
}

TEST(Runtime, DrainFailsWhileACoroutineStillWaitsAndTheDestructorUnwindsIt) {
    auto resource = std::make_shared<int>(1);
    std::weak_ptr<int> watch = resource;
    auto [sender, receiver] = channel<int>();
    TaskHandle<> outliving;
    {
        Runtime runtime;
        outliving =
            spawn(runtime.executor(), [](Receiver<int> rx, std::shared_ptr<int> held) -> Awaitable<void> {
                [[maybe_unused]] const auto item = co_await rx.receive();
                static_cast<void>(held);
            }(std::move(receiver), std::move(resource)));
        EXPECT_FALSE(runtime.drain(50ms)) << "a pending receive is work";
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired()) << "the suspended frame was destroyed with the run time";
    EXPECT_FALSE(sender.send(1)) << "the receiver went with the frame";
    // The handle holds nothing of the run time any more.
    outliving.abort();
    EXPECT_FALSE(outliving.finished());
}

TEST(Runtime, AFrameUnwoundByTheDestructorMayCloseAChannelThatAnotherFrameWaitsOn) {
    // Regression: the frame holding the last sender was destroyed after Asio had abandoned the other
    // frame's pending wake-up, and the close woke a waiter whose operation was gone (a null dereference).
    auto [sender, receiver] = channel<int>();
    {
        Runtime runtime;
        spawn(runtime.executor(),
              [](Receiver<int> rx) -> Awaitable<void> {
                  [[maybe_unused]] const auto item = co_await rx.receive();
              }(std::move(receiver)))
            .detach();
        spawn(runtime.executor(),
              [](Sender<int> last) -> Awaitable<void> {
                  co_await sleep_for(1h);
                  [[maybe_unused]] const auto keep = std::move(last);
              }(std::move(sender)))
            .detach();
        EXPECT_FALSE(runtime.drain(20ms));
    }
}

} // namespace
} // namespace halvaro::async

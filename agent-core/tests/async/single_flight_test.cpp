#include <halvaro/async/channel.hpp>
#include <halvaro/async/detail/waiter.hpp>
#include <halvaro/async/single_flight.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/testing/runtime_fixture.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvaro::async {
namespace {

using namespace std::chrono_literals;
using SingleFlightTest = testing::RuntimeTest;

// A run that counts itself and ends with the next value the test sends: that value, or a failure for a
// negative one.
Awaitable<int> scripted_run(std::shared_ptr<std::atomic<int>> runs, std::shared_ptr<Receiver<int>> outcome) {
    ++*runs;
    const auto value = co_await outcome->receive();
    if (!value || *value < 0) {
        throw std::runtime_error("the run failed");
    }
    co_return *value;
}

class Scripted {
public:
    // Joins (or starts) a run of `flight` as a task of its own.
    TaskHandle<int> call(Runtime& runtime, SingleFlight<int>& flight) const {
        auto make_run = [runs = runs_, outcome = outcome_] { return scripted_run(runs, outcome); };
        return spawn(runtime.executor(), flight.run(runtime.executor(), std::move(make_run)));
    }
    // Ends the run under way with `value`.
    void end_run(int value) const { ASSERT_TRUE(channel_.first.send(value)); }
    [[nodiscard]] int runs() const { return runs_->load(); }

private:
    std::shared_ptr<std::atomic<int>> runs_ = std::make_shared<std::atomic<int>>(0);
    // The runs take turns, so they can share the one receiver.
    std::pair<Sender<int>, Receiver<int>> channel_ = channel<int>();
    std::shared_ptr<Receiver<int>> outcome_ = std::make_shared<Receiver<int>>(std::move(channel_.second));
};

TEST_F(SingleFlightTest, CallsThatOverlapShareOneRunAndALaterCallStartsAnother) {
    SingleFlight<int> flight;
    const Scripted script;
    std::vector<TaskHandle<int>> calls;
    calls.reserve(3);
    for (int i = 0; i < 3; ++i) {
        calls.push_back(script.call(runtime, flight));
    }
    ASSERT_TRUE(flight.wait_for_waiters(3, 5s));
    script.end_run(7);
    for (auto& call : calls) {
        EXPECT_EQ(run(call.join()).value(), 7);
    }
    EXPECT_EQ(script.runs(), 1);

    // Nothing is kept: the next call runs again.
    auto later = script.call(runtime, flight);
    ASSERT_TRUE(flight.wait_for_waiters(1, 5s));
    script.end_run(8);
    EXPECT_EQ(run(later.join()).value(), 8);
    EXPECT_EQ(script.runs(), 2);
}

Awaitable<int> immediate(int value) {
    co_return value;
}

// A spawn from a worker may run the new task up to its first wait, or to its end, before it returns.
TEST_F(SingleFlightTest, ARunThatEndsWithoutEverWaitingAnswersItsCallsToo) {
    SingleFlight<int> flight;
    for (int value = 1; value <= 3; ++value) {
        auto make_run = [value] { return immediate(value); };
        auto call = spawn(runtime.executor(), flight.run(runtime.executor(), std::move(make_run)));
        EXPECT_EQ(run(call.join(), 5s).value(), value);
    }
}

TEST_F(SingleFlightTest, ACallCancelledWhileItWaitsLeavesTheRunToTheOthers) {
    struct Case {
        const char* what;
        std::size_t cancelled;
    };
    const std::vector<Case> cases = {
        // The call that started the run: the run is not its own.
        {"the first call", 0},
        {"a call that joined", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SingleFlight<int> flight;
        const Scripted script;
        std::vector<TaskHandle<int>> calls;
        for (std::size_t i = 0; i < 3; ++i) {
            calls.push_back(script.call(runtime, flight));
            // In this order: the first call starts the run.
            ASSERT_TRUE(flight.wait_for_waiters(i + 1, 5s));
        }
        calls[c.cancelled].abort();
        EXPECT_TRUE(run(calls[c.cancelled].join()).aborted());
        script.end_run(5);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (i != c.cancelled) {
                EXPECT_EQ(run(calls[i].join()).value(), 5);
            }
        }
        EXPECT_EQ(script.runs(), 1);
    }
}

TEST_F(SingleFlightTest, EveryWaiterLearnsHowTheRunEnded) {
    enum class End { value, failure, flight_destroyed };
    struct Case {
        const char* what;
        End end;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"with a value", End::value, "3"},
        {"with a failure", End::failure, "the run failed"},
        // The run is aborted with its owner; nobody is left waiting for good.
        {"its flight destroyed", End::flight_destroyed, "aborted"},
    };
    const auto describe = [](TaskOutcome<int>& outcome) -> std::string {
        if (outcome.has_value()) {
            return std::to_string(outcome.value());
        }
        if (detail::is_operation_aborted(outcome.exception())) {
            return "aborted";
        }
        try {
            std::rethrow_exception(outcome.exception());
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto flight = std::make_unique<SingleFlight<int>>();
        const Scripted script;
        std::vector<TaskHandle<int>> calls;
        calls.reserve(2);
        for (int i = 0; i < 2; ++i) {
            calls.push_back(script.call(runtime, *flight));
        }
        ASSERT_TRUE(flight->wait_for_waiters(2, 5s));
        switch (c.end) {
        case End::value:
            script.end_run(3);
            break;
        case End::failure:
            script.end_run(-1);
            break;
        case End::flight_destroyed:
            flight.reset();
            break;
        }
        for (auto& call : calls) {
            auto outcome = run(call.join());
            EXPECT_EQ(describe(outcome), c.outcome);
        }
        if (flight) {
            // A failed run leaves nothing behind either: the next call starts afresh.
            auto next = script.call(runtime, *flight);
            ASSERT_TRUE(flight->wait_for_waiters(1, 5s));
            script.end_run(4);
            EXPECT_EQ(run(next.join()).value(), 4);
            EXPECT_EQ(script.runs(), 2);
        }
    }
}

} // namespace
} // namespace halvaro::async

#pragma once

#include <halvaro/async/runtime.hpp>
#include <halvaro/async/task.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

namespace halvaro::testing {

namespace detail {

template <class T>
async::Awaitable<void> relay(async::Awaitable<T> body,
                             std::shared_ptr<std::promise<async::TaskOutcome<T>>> done) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            done->set_value(async::TaskOutcome<T>(std::monostate{}));
        } else {
            T value = co_await std::move(body);
            done->set_value(async::TaskOutcome<T>(std::move(value)));
        }
    } catch (...) {
        done->set_value(async::TaskOutcome<T>(std::current_exception()));
    }
}

} // namespace detail

// Runs `body` as a task on `runtime` and blocks the calling thread (never a worker) until it has ended;
// returns its value or rethrows its exception. When it has not ended within `bound` the test fails, the
// task is aborted and `std::runtime_error` is thrown.
template <class T>
T run_to_end(async::Runtime& runtime, async::Awaitable<T> body,
             std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto done = std::make_shared<std::promise<async::TaskOutcome<T>>>();
    auto ended = done->get_future();
    auto task = async::spawn(runtime.executor(), detail::relay<T>(std::move(body), done));
    if (ended.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "the coroutine did not end within " << bound.count() << " ms";
        task.abort();
        if (ended.wait_for(bound) != std::future_status::ready) {
            throw std::runtime_error("the coroutine did not end after it was aborted");
        }
        throw std::runtime_error("the coroutine did not end in time");
    }
    return ended.get().value();
}

// A run time per test, with a check at teardown that nothing is left running or waiting on it.
class RuntimeTest : public ::testing::Test {
protected:
    void TearDown() override;

    template <class T>
    T run(async::Awaitable<T> body, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        return run_to_end(runtime, std::move(body), bound);
    }

    async::Runtime runtime{{.worker_threads = 4, .blocking_threads = 2}};
};

} // namespace halvaro::testing

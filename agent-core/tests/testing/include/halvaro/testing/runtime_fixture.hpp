#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/async/runtime.hpp>
#include <halvaro/testing/kept_value.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace halvaro::testing {

namespace detail {

// The untyped half of `run_to_end` (kept_value.hpp says why).
void run_void_to_end(async::Runtime& runtime, async::Awaitable<void> body, std::chrono::milliseconds bound);

} // namespace detail

// Runs `body` as a task on `runtime` and blocks the calling thread (never a worker) until it has ended;
// returns its value or rethrows its exception. When it has not ended within `bound` the test fails, the
// task is aborted and `std::runtime_error` is thrown.
template <class T>
T run_to_end(async::Runtime& runtime, async::Awaitable<T> body,
             std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    if constexpr (std::is_void_v<T>) {
        detail::run_void_to_end(runtime, std::move(body), bound);
    } else {
        auto kept = std::make_shared<std::optional<T>>();
        detail::run_void_to_end(runtime, detail::keep_value<T>(std::move(body), kept), bound);
        return std::move(**kept);
    }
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

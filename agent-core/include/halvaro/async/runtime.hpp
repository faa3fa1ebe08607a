#pragma once

#include <halvaro/async/executor.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace halvaro::async {

struct RuntimeOptions {
    // Threads that run the `io_context`; at least 2, so that one stuck handler cannot stall every task.
    std::size_t worker_threads = 2;
    // Threads of the blocking pool; at least 1.
    std::size_t blocking_threads = 4;
};

// The async run time: one `io_context` run by a pool of worker threads, and a separate pool for blocking
// work. Coroutines, timers and sockets run on `executor()`; `run_blocking` sends blocking work to
// `blocking_executor()`.
//
// The workers keep running while the run time lives, idle or not. An exception that escapes a handler is
// reported through the unobserved-exception hook (see task.hpp) and the worker goes on running; it never
// ends the process.
//
// Lifetime: every object bound to `executor()` (timers, sockets, channels' pending waits, coroutines) must be
// destroyed before the run time, or be owned by a coroutine of it: the destructor stops the workers, waits
// for the blocking work that already started (it cannot be interrupted), and then destroys the coroutines
// that are still suspended, unwinding their frames. The destructor must not run on one of the run time's own
// threads.
class Runtime {
public:
    // Throws `std::invalid_argument` when the thread counts are below their minimums.
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] Executor executor() noexcept { return io_.get_executor(); }
    [[nodiscard]] BlockingExecutor blocking_executor() noexcept { return blocking_.get_executor(); }
    [[nodiscard]] asio::io_context& context() noexcept { return io_; }

    // Stops keeping the workers alive and waits up to `limit` for the `io_context` to run out of work (no
    // handler queued, no operation pending, no coroutine suspended). True when it did; the workers have then
    // ended and nothing more runs on `executor()`. False when work remained after `limit`; the run time is
    // still running and its destructor stops it. Call at most once, never from a worker.
    [[nodiscard]] bool drain(std::chrono::milliseconds limit);

private:
    void run_worker();

    asio::io_context io_;
    asio::thread_pool blocking_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive_;
    std::mutex mutex_;
    std::condition_variable workers_done_;
    std::size_t running_workers_ = 0;
    std::vector<std::thread> workers_;
};

} // namespace halvaro::async

#include <halvaro/async/detail/waiter.hpp>
#include <halvaro/async/run_blocking.hpp>
#include <halvaro/async/runtime.hpp>
#include <halvaro/async/task.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <stdexcept>

namespace halvaro::async {
namespace {

std::size_t checked_workers(const RuntimeOptions& options) {
    if (options.worker_threads < 2) {
        throw std::invalid_argument("async run time needs at least 2 worker threads");
    }
    if (options.blocking_threads < 1) {
        throw std::invalid_argument("async run time needs at least 1 blocking thread");
    }
    return options.worker_threads;
}

} // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(checked_workers(options)))
    , blocking_(options.blocking_threads)
    , keep_alive_(io_.get_executor()) {
    workers_.reserve(options.worker_threads);
    running_workers_ = options.worker_threads;
    for (std::size_t i = 0; i < options.worker_threads; ++i) {
        workers_.emplace_back([this] { run_worker(); });
    }
}

Runtime::~Runtime() {
    keep_alive_.reset();
    io_.stop();
    for (auto& worker : workers_) {
        worker.join();
    }
    // Blocking work must end before the `io_context` destroys the coroutines that wait for it.
    blocking_.stop();
    blocking_.join();
}

void Runtime::run_worker() {
    for (;;) {
        try {
            io_.run();
            break;
        } catch (...) {
            report_unobserved_exception(std::current_exception());
        }
    }
    std::lock_guard lock(mutex_);
    if (--running_workers_ == 0) {
        workers_done_.notify_all();
    }
}

bool Runtime::drain(std::chrono::milliseconds limit) {
    keep_alive_.reset();
    std::unique_lock lock(mutex_);
    return workers_done_.wait_for(lock, limit, [this] { return running_workers_ == 0; });
}

namespace detail {

Awaitable<void> await_blocking(BlockingExecutor pool, std::move_only_function<void()> job) {
    const auto executor = co_await asio::this_coro::executor;
    // Shared with the job: the job wakes it even after a cancelled wait has left this frame.
    auto done = std::make_shared<Waiter>(executor);
    asio::post(pool, [job = std::move(job), done]() mutable {
        job();
        // The job's captures (the shared result among them) go before the wake-up: the awaiter then holds
        // the last reference to what it reads, and releases it on its own thread after reading.
        job = nullptr;
        done->wake();
    });
    co_await done->wait();
}

} // namespace detail
} // namespace halvaro::async

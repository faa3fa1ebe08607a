#include <halvaro/async/task.hpp>
#include <halvaro/testing/runtime_fixture.hpp>

#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <variant>

namespace halvaro::testing {

namespace detail {
namespace {

async::Awaitable<void> relay_outcome(async::Awaitable<void> body,
                                     std::shared_ptr<std::promise<async::TaskOutcome<void>>> done) {
    try {
        co_await std::move(body);
        done->set_value(async::TaskOutcome<void>(std::monostate{}));
    } catch (...) {
        done->set_value(async::TaskOutcome<void>(std::current_exception()));
    }
}

} // namespace

void run_void_to_end(async::Runtime& runtime, async::Awaitable<void> body, std::chrono::milliseconds bound) {
    auto done = std::make_shared<std::promise<async::TaskOutcome<void>>>();
    auto ended = done->get_future();
    auto task = async::spawn(runtime.executor(), relay_outcome(std::move(body), done));
    if (ended.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "the coroutine did not end within " << bound.count() << " ms";
        task.abort();
        if (ended.wait_for(bound) != std::future_status::ready) {
            throw std::runtime_error("the coroutine did not end after it was aborted");
        }
        throw std::runtime_error("the coroutine did not end in time");
    }
    ended.get().value();
}

} // namespace detail

void RuntimeTest::TearDown() {
    EXPECT_TRUE(runtime.drain(std::chrono::seconds(5))) << "the io_context still has work at teardown";
}

} // namespace halvaro::testing

#include "server_connection_internal.hpp"

#include <gtest/gtest.h>

namespace halvaro::testing::detail {

async::Awaitable<bool> pause(std::shared_ptr<Connection> c, std::chrono::milliseconds delay) {
    if (c->stopping()) {
        co_return false;
    }
    if (delay <= std::chrono::milliseconds::zero()) {
        co_return true;
    }
    c->timer.expires_after(delay);
    auto [ec] = co_await c->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec && !c->stopping();
}

void report_escape(const std::exception_ptr& escaped) {
    if (!escaped) {
        return;
    }
    try {
        std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "fake HTTP server: " << e.what();
    } catch (...) {
        ADD_FAILURE() << "fake HTTP server: unknown exception";
    }
}

} // namespace halvaro::testing::detail

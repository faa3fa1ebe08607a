#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace halvaro::testing {

// Runs `operation` on an io_context of its own on the calling thread and returns its result. Throws when it
// has not finished within `bound`, so that a hang fails the test instead of stalling the suite.
template <class T>
T run_async(boost::asio::awaitable<T> operation, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) {
            result.emplace(std::move(value));
        }
    });
    io.run_for(bound);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!result) {
        throw std::runtime_error("operation did not finish within its bound");
    }
    return std::move(*result);
}

} // namespace halvaro::testing

#pragma once

#include "server_connection_internal.hpp"

#include <halvaro/async/executor.hpp>
#include <halvaro/testing/http_responder.hpp>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace halvaro::testing::detail {

// How a connection goes on after a reply.
enum class After {
    next_request,
    close,      // orderly: TLS close_notify, or a TCP half-close, once everything is written
    close_hard, // drop the connection as it is
};

// The fake server's HTTP part: the routes, the record of requests, and the scripted replies (delays, silence,
// raw bytes, chunks held back or spaced out, bodies cut or stalled part-way).
// Thread: `on`, `requests` and `wait_for_requests` from any thread; `answer` on the server's.
class HttpResponder {
public:
    void on(std::string method, std::string target, RouteHandler handler);
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const;

    // Records `request`, which `c` carried, and writes its route's reply to `c`. Throws
    // `boost::system::system_error` when the connection fails.
    async::Awaitable<After> answer(std::shared_ptr<Connection> c,
                                   boost::beast::http::request<boost::beast::http::string_body> request);

private:
    // Stores the request, wakes the waiters and finds its route.
    RouteHandler record(const RecordedRequest& request);

    mutable std::mutex mutex_;
    mutable std::condition_variable request_recorded_;
    std::map<std::pair<std::string, std::string>, RouteHandler> routes_; // guarded by `mutex_`
    std::vector<RecordedRequest> requests_;                              // guarded by `mutex_`
};

} // namespace halvaro::testing::detail

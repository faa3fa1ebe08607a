#pragma once

#include "connection.hpp"

#include <halvaro/net/http_client.hpp>

#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Shared by the HTTP client's source files only.
namespace halvaro::net::detail {

// Whether an idle connection is still open with nothing unread on it. An HTTP/1.1 peer sends nothing
// unasked, so a readable byte (a late reply, a TLS alert) or the end of the stream means that the peer has
// closed it or is closing it. One non-blocking peek; the socket stays non-blocking for the synchronous
// calls, which only this check makes.
[[nodiscard]] bool still_open(Connection& connection);

// The idle connections of every reusing client on one `io_context`. They belong to the context, not to
// the client: a socket must not outlive the context it is registered with, and the context closes them
// when it shuts down. A client that is gone leaves its idle connections until the next take or return
// sweeps them.
// Thread safety: every member locks; sockets are closed outside the lock.
class IdleConnections : public boost::asio::execution_context::service {
public:
    using Owner = HttpClient::Owner;
    using key_type = IdleConnections; // NOLINT(readability-identifier-naming): the name Asio looks for

    explicit IdleConnections(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}

    // The connection to `origin` that `owner` returned last, if one is open, idle for less than `limit`.
    // Older ones, and those of clients that are gone, are closed on the way.
    std::optional<Connection> take(const std::shared_ptr<const Owner>& owner, const std::string& origin,
                                   std::chrono::steady_clock::duration limit);

    // Keeps `connection` for `owner`'s next request to `origin`; closes `owner`'s oldest idle connection
    // when it would keep more than `most`.
    void give(const std::shared_ptr<const Owner>& owner, std::string origin, Connection connection,
              std::size_t most, std::chrono::steady_clock::duration limit);

private:
    struct Entry {
        std::weak_ptr<const Owner> weak_owner;
        const Owner* owner = nullptr; // compared only while `weak_owner` lives
        std::string origin;
        Connection connection;
        std::chrono::steady_clock::time_point since;
    };

    void shutdown() override;

    // Moves the entries idle since before `oldest` and those of clients that are gone into `closing`.
    void sweep(std::chrono::steady_clock::time_point oldest, std::list<Entry>& closing);

    std::mutex mutex_;
    std::list<Entry> entries_; // oldest first
};

} // namespace halvaro::net::detail

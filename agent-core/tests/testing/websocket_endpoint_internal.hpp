#pragma once

#include "server_connection_internal.hpp"

#include <halvaro/async/executor.hpp>
#include <halvaro/testing/websocket_endpoint.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvaro::testing::detail {

class WsSession; // one upgraded connection's player and reader

// The fake server's WebSocket part: the scripts, the record of every connection and its frames, and the
// sessions that play the scripts and what is pushed to them.
// Thread: the members for the test from any thread; the rest on the server's.
class WebSocketEndpoint {
public:
    explicit WebSocketEndpoint(asio::any_io_executor server);

    // For the test.
    void on_websocket(std::vector<WsScript> scripts);
    void on_websocket(WsScriptChooser chooser);
    [[nodiscard]] std::vector<RecordedWebSocket> connections() const;
    [[nodiscard]] bool wait_for(const std::function<bool(const std::vector<RecordedWebSocket>&)>& condition,
                                std::chrono::milliseconds bound) const;
    bool push(std::size_t index, WsAction action);

    // For the acceptor.
    struct Upgrade {
        std::size_t index = 0; // of the connection's record
        WsScript script;
    };
    // Records a new WebSocket connection to `target` and picks its script; nothing when the endpoint is off,
    // and the upgrade request then goes to the routes.
    [[nodiscard]] std::optional<Upgrade> take(std::string target);
    // Plays `upgrade`'s script on `c`, which carried `request`, until the connection is done; the record then
    // shows it ended. Throws `boost::system::system_error` when the connection fails before the upgrade.
    async::Awaitable<void> serve(std::shared_ptr<Connection> c,
                                 boost::beast::http::request<boost::beast::http::string_body> request,
                                 Upgrade upgrade);
    // Cuts every stalled read short; the acceptor closes the sockets.
    void stop();

    // For the sessions.
    void add_frame(std::size_t index, WsFrame frame);
    // The connection is upgraded and takes pushes, in one step, so that whoever sees it upgraded can push.
    void mark_open(std::size_t index);
    // Pushes to the connection are refused from now on.
    void refuse_pushes(std::size_t index);
    void mark_ended(std::size_t index);

private:
    template <class Change>
    void change(std::size_t index, Change apply);

    asio::any_io_executor server_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<WsScript> scripts_;             // guarded by `mutex_`
    WsScriptChooser chooser_;                   // guarded by `mutex_`; set: used instead of `scripts_`
    std::vector<RecordedWebSocket> websockets_; // guarded by `mutex_`
    std::vector<bool> accepting_;               // guarded by `mutex_`: pushes are taken

    // Thread: server only.
    std::map<std::size_t, std::weak_ptr<WsSession>> sessions_;
};

} // namespace halvaro::testing::detail

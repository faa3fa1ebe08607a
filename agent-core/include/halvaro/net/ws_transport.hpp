#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/net/name_lookup.hpp>
#include <halvaro/net/url_target.hpp>
#include <halvaro/net/ws_message.hpp>
#include <halvaro/support/error.hpp>

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The WebSocket client's transport: one open connection with its limits, how it is opened, and how a
// message goes out on it and comes in. What to send and what a message means is the client's.
namespace halvaro::net {

class TlsTrust;

// The largest message a connection takes in. A larger one ends the connection as Beast ends it (its
// `message_too_big`), and the client reconnects as after any lost connection. The backend's messages are
// task assignments and notices: a task's request, a chat's whole conversation included, is some KiB, far
// from this. It is Beast's own default, set here so that the limit is ours; what a message may cost once
// parsed is the JSON reader's budget (`support::max_json_built_bytes`).
inline constexpr std::size_t ws_max_message_bytes = std::size_t{16} << 20;

// The cause an opening step reports when the connect's deadline has passed.
inline constexpr std::string_view ws_connect_timed_out = "timed out";

// The most that the reply to the upgrade request may take in, from the connection's first byte: a backend's
// is a head of a few hundred bytes, or a refusal with a short text. Past it the connect fails with
// "upgrade reply exceeds 1048576 bytes".
inline constexpr std::size_t max_upgrade_reply_bytes = std::size_t{1} << 20;

// What one read of a connection brought.
namespace ws_read {
// A whole message.
struct Message {
    bool text = false;
    std::string data;
};
// The connection has ended: closed by the peer (with the status its close frame carried, if any), lost, or
// closed at one of its limits.
struct Ended {
    std::optional<ws_message::CloseStatus> status;
};
// `drop` ended it.
struct Dropped {};
} // namespace ws_read

using WsRead = std::variant<ws_read::Message, ws_read::Ended, ws_read::Dropped>;

// The limits of a connection's reads (see `WsConnection::start_reading`).
struct WsReadLimits {
    // From the first close frame, the peer's or ours, to the end of the connection. Ours goes out when the
    // client writes a close message, or from Beast inside the read when the peer breaks the protocol (a
    // message past the size limit, a ping in fragments, text that is not UTF-8). A close of ours that the
    // peer leaves unanswered ends the connection as a lost one (`Ended` without a status).
    std::chrono::steady_clock::duration closing{};
    // Of silence from the peer, after which the connection counts as lost.
    std::chrono::steady_clock::duration silence{};
};

// One open connection, plain or TLS. Once it is open only one writer and one reader touch it, both on
// `strand()`, which the stream runs on too: Beast requires every operation of one stream on one strand.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
public:
    // Stops the connection's limits when the reader leaves, however it leaves, so that no timer outlives it.
    class LimitsStop {
    public:
        LimitsStop(const LimitsStop&) = delete;
        LimitsStop& operator=(const LimitsStop&) = delete;
        ~LimitsStop();

    private:
        friend class WsConnection;
        explicit LimitsStop(WsConnection& connection)
            : connection_(connection) {}

        WsConnection& connection_;
    };

    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;
    ~WsConnection();

    [[nodiscard]] const async::Executor& strand() const noexcept;

    // Ends the connection from outside, for the client's disconnect: its reader and writer stop without a
    // word. Beast's composed operations can miss a cancellation that comes between two of their steps, so
    // aborting the tasks alone may leave a read waiting for ever; a read after this reports `Dropped`,
    // whatever error the closed socket gives it. No close message goes out.
    void drop();

    // Thread: any. Ends the connection as a broken one, as the silence limit does: the socket is closed, the
    // read then ends as for a lost connection (`Ended` without a status, not `Dropped`) and a write in
    // progress fails. For a writer that can no longer get its messages out.
    void give_up();

    // Thread: the strand; before the first read. Starts the read side: the closing limit, the silence limit
    // (counting from now), and `on_ping` for each ping that arrives (with its payload). The limits stop when
    // the returned guard goes, which the reader holds.
    [[nodiscard]] LimitsStop start_reading(WsReadLimits limits, std::function<void(std::string)> on_ping);

    struct State;
    explicit WsConnection(std::unique_ptr<State> state);

private:
    friend async::Awaitable<WsRead> read_message(std::shared_ptr<WsConnection> connection);
    friend async::Awaitable<boost::system::error_code>
    write_message(std::shared_ptr<WsConnection> connection, WsMessage message,
                  std::chrono::steady_clock::duration limit);

    // Thread: the strand. Bounds the write that starts now by `limit`; `end_write_limit` ends the bound.
    void bound_write(std::chrono::steady_clock::duration limit);
    void end_write_limit();
    void arm_write_limit(std::chrono::steady_clock::duration limit);

    // Thread: the strand. A close frame has come or gone out, the first of the connection: the closing
    // limit starts, once. After the peer's close Beast answers it inside the read and then waits for the peer
    // to end the TCP connection; after ours it waits for the peer's answer and then for that end. Neither
    // wait has a limit of its own, so a peer that never acts would hold the read until the silence limit.
    // The socket is closed once the closing limit has passed instead. (Beast's stream timeout does not fit:
    // it restarts only when a read starts, never at a close frame, and Beast's own close inside the read
    // starts none.)
    void bound_closing();

    // Thread: the strand. Starts the closing limit once our side has begun to close, which Beast's stream
    // shows by being no longer open when it writes our close frame. Called before each write of the
    // stream: Beast starts its close after a protocol error of the peer inside its read, and tells nobody.
    void notice_own_close();

    // The layer under the WebSocket stream that looks before each write.
    class Watched;

    // Thread: the strand. The silence limit: a connection from which nothing arrives for `limit` is closed,
    // and its read fails as for a lost connection. A backend whose host vanished without closing leaves the
    // connection half open, and the read would otherwise wait until TCP gives up. Beast's idle timeout does
    // not fit: without pings of its own it counts only messages, not the pongs that answer the keepalive.
    void arm_silence_limit(std::chrono::steady_clock::duration limit);

    // Thread: the strand. A message or a control frame has arrived; the silence limit counts from now.
    void heard_from_peer();

    std::unique_ptr<State> state_;
};

// Resolution, TCP, TLS and the opening handshake on `strand`; the error text is the cause alone. `deadline`
// bounds the socket's steps by the stream's own timer, which no lost cancellation can defeat; the caller
// bounds the whole, the name lookup with it.
async::Awaitable<support::Result<std::shared_ptr<WsConnection>>>
open_ws_connection(UrlTarget target, std::shared_ptr<const TlsTrust> trust, NameLookup lookup,
                   async::Executor strand, std::chrono::steady_clock::time_point deadline);

// Thread: the connection's strand. The next message, or the connection's end. Answers the peer's pings
// and its close frame on its own, as Beast does.
async::Awaitable<WsRead> read_message(std::shared_ptr<WsConnection> connection);

// Thread: the connection's strand. Writes one message whole; the error is the stream's. A write that is not
// done within `limit` gives the connection up (see `WsConnection::give_up`), and then fails.
async::Awaitable<boost::system::error_code> write_message(std::shared_ptr<WsConnection> connection,
                                                          WsMessage message,
                                                          std::chrono::steady_clock::duration limit);

} // namespace halvaro::net

#pragma once

#include <halvaro/async/channel.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/core/agent_config.hpp>
#include <halvaro/core/event_drops.hpp>
#include <halvaro/core/reconnect_policy.hpp>
#include <halvaro/core/websocket_protocol.hpp>
#include <halvaro/core/ws_event.hpp>
#include <halvaro/net/name_lookup.hpp>
#include <halvaro/net/ws_transport.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>
#include <halvaro/support/time.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace halvaro::net {
class TlsTrust;
} // namespace halvaro::net

// The node's WebSocket connection to the backend: the client handle with its writer, read loop, keepalive
// and reconnect loop (the socket-free pieces they are built from are in websocket_protocol.hpp).
namespace halvaro::core {

// An incoming event with the keyed connect it came from (see `WsClient::connect_with_key`).
struct TaggedEvent {
    std::uint64_t generation = 0;
    WsEvent event;
    // What the event's value cost to build from its message (`ReadEvent::cost`; none for the client's own
    // events): what it counts for against the bytes of `WsClientOptions::event_queue`.
    std::size_t bytes = 0;
};

// The receiving end of a client's incoming-event channel: what the read loops and the reconnect loop
// deliver. Copies share one receiver (a borrowed copy goes to the handshake wait, then the intake loop
// takes over); the channel closes when the client and every task holding a copy of it are gone.
//
// Thread safety: one receive at a time over all copies; copies may be made and dropped on any thread.
class IncomingEvents {
public:
    // The next event, or nothing once the channel is closed and drained. Cancellation takes no event.
    [[nodiscard]] async::Awaitable<std::optional<WsEvent>> receive() const;

    // The next event if one is queued; never waits. Nothing also once the channel is closed, which
    // `receive` reports. Not while a receive is in progress.
    [[nodiscard]] std::optional<WsEvent> try_receive() const;

    // The next event that belongs to the latest keyed connect; events of earlier ones are taken and
    // dropped. For the handshake wait, which must not read an old connection's close or error as the answer
    // to the new key. Cancellation takes no event of the latest connect.
    [[nodiscard]] async::Awaitable<std::optional<WsEvent>> receive_current() const;

    // How many events, oldest first, have been dropped so far because the consumer fell a whole bound
    // behind (see `WsClientOptions::event_queue`).
    [[nodiscard]] std::uint64_t dropped() const;
    // How often the consumer tells its drops while they go on: the queue's `EventQueueBounds`.
    [[nodiscard]] std::chrono::steady_clock::duration drops_told_every() const noexcept {
        return drops_told_every_;
    }

private:
    friend class WsClient;
    IncomingEvents(async::Receiver<TaggedEvent> receiver, std::function<std::uint64_t()> current_generation,
                   std::chrono::steady_clock::duration drops_told_every);

    std::shared_ptr<async::Receiver<TaggedEvent>> receiver_;
    std::function<std::uint64_t()> current_generation_;
    std::chrono::steady_clock::duration drops_told_every_;
};

// What may wait to be written on one connection, behind the message being written. A backend that reads
// takes each message about as fast as the node makes it, so what waits is a handful: replies to a burst of
// assignments, a heartbeat, a pong, now and then a task's result. 16,384 messages is a backend that has sent
// as many assignments without reading a single answer; 64 MiB holds a result at the engine reply's cap
// (`net::default_max_body_bytes`) with room beside it, and a message alone in the queue goes whatever its
// size. A send past either bound is refused, and the connection is given up as a broken one.
inline constexpr std::size_t ws_write_queue_items = 16384;
inline constexpr std::size_t ws_write_queue_bytes = std::size_t{64} << 20;
// How long one write may take before the connection is given up as a broken one. A backend that reads takes
// even the largest message, a result at the engine reply's cap, in about a minute on a link of 1 MiB/s;
// only one that has stopped reading (while it may go on sending, so the silence limit never fires) holds a
// write this long.
inline constexpr std::chrono::steady_clock::duration ws_write_timeout = std::chrono::seconds(120);
// What may wait between the read loop and the consumer of the backend's events (the agent's task loop, which
// takes each at once: an assignment is started or rejected without a wait). A backend assigns about as many
// tasks as the node has room for; only one that floods faster than the task loop turns events over gets
// 4,096 of them, or 144 MiB of what their values cost once built, ahead of it. A real event costs some KiB,
// but one message may cost up to the JSON budget once built (`support::max_json_built_bytes`, 128 MiB; a
// costlier one is refused as unparsable), several times its text for a chat of many turns, so a prompt near
// the message limit (`net::ws_max_message_bytes`) may cost more than that limit: the bytes are the budget
// and one message limit more, so that such a prompt is not pushed out by the events that follow it before
// the task loop takes it (thousands of small ones fit beside it). As the newest event stays whatever its
// cost, what waits at the most rises only from 128 MiB (one event at the budget, alone) to 144 MiB. Past
// either bound the oldest go, counted (`IncomingEvents::dropped`, told by the task loop as the agent's events
// are told): the read loop must go on reading to see pongs and the connection's end, which a refusal of the
// newest would lose, and an assignment that old the backend has long given up. The cost, not the text, is
// counted: tiny values cost many times their text once built.
inline constexpr EventQueueBounds backend_event_bounds{
    .items = 4096,
    .bytes = support::max_json_built_bytes + net::ws_max_message_bytes,
};

struct WsClientOptions {
    // Between two keepalive pings of one connection; the first goes out as soon as it is open.
    std::chrono::steady_clock::duration keepalive_interval = std::chrono::seconds(30);
    // The whole connect: resolution, TCP, TLS and upgrade. Expiry is an ordinary connect failure.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
    // A connection from which nothing at all has arrived for this long (no message, no control frame) is
    // taken for lost, as when the backend's host vanished without closing: it is dropped and reported as
    // `Disconnected` without a code, and the reconnect follows as after any other end. A live peer answers
    // every keepalive ping, so this lies well above `keepalive_interval`.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
    // From the first close frame to the end of the connection: a peer that never ends the TCP connection
    // after its close is left once this has passed, and the close is reported as usual; a peer that never
    // answers a close of the client's (a close message, or the library's close after a protocol error) is
    // left as well, and the connection is reported as lost (`Disconnected` without a code).
    std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(5);
    // One write of a message (see `ws_write_timeout`): past it the connection is closed, reported as
    // `Disconnected` without a code, and the reconnect follows as after any other end.
    std::chrono::steady_clock::duration write_timeout = ws_write_timeout;
    // What may wait to be written on one connection (see `ws_write_queue_items`): a send past either bound is
    // refused ("Write queue full") and the connection is given up, as at `write_timeout`. A message counts
    // for its payload and its own size.
    std::size_t write_queue_items = ws_write_queue_items;
    std::size_t write_queue_bytes = ws_write_queue_bytes;
    // What may wait for the consumer of the incoming events (see `backend_event_bounds`); past either bound
    // the oldest go, and the consumer tells how many at its `drops_told_every`. An event counts for what its
    // value cost to build and its own size. A value given here replaces all three: the members it leaves
    // out are the defaults of `EventQueueBounds`, not those of `backend_event_bounds`.
    EventQueueBounds event_queue = backend_event_bounds;
    // Whom "wss" peers must be certified by; null: the public roots that ship with the program.
    std::shared_ptr<const net::TlsTrust> trust;
    // How the backend's host name becomes addresses (see `net::resolve`); empty: the system's lookup.
    net::NameLookup name_lookup;
    // The envelopes' timestamps.
    support::UtcClock clock = support::utc_now;
};

// The handle of the node's WebSocket connection, shared by copies among the agent's tasks. Each connect
// starts three tasks: the writer (the only writer of the socket), the read loop (its only reader) and the
// keepalive. When a connection ends while auto-reconnect is on, its read loop starts the reconnect loop,
// which reopens it with the stored key and exponential back-off.
//
// Connections belong to generations: each `connect_with_key` starts a new one. A reconnect loop of an
// older generation never connects, a connect that completes for an older generation is dropped (so is a
// reconnect that completes after auto-reconnect was turned off), and at most one reconnect loop runs at a
// time. The back-off's attempt count carries over from one reconnect loop to the next and starts again
// only when a connection has delivered its "connected" message, or at the next keyed connect. These rules
// are `ReconnectPolicy`'s; the reconnect loop only carries out its steps.
//
// Error texts name the address without its query: the key never appears in an error or an event.
// Thread safety: every member may be called from any thread; copies share everything but are cheap.
// Lifetime: the tasks run on the executor given at creation; stop them (clear auto-reconnect, then
// `disconnect`) before that executor's run time goes.
class WsClient {
public:
    // A client for `ws_url` (used as given) with `reconnect` as it is now; `executor` runs its tasks.
    // Returns the receiving end of the incoming-event channel with it. Not connected, auto-reconnect on,
    // no key.
    [[nodiscard]] static std::pair<WsClient, IncomingEvents> create(async::Executor executor,
                                                                    std::string ws_url,
                                                                    ReconnectConfig reconnect,
                                                                    WsClientOptions options = {});

    [[nodiscard]] const std::string& ws_url() const noexcept;
    [[nodiscard]] const ReconnectConfig& reconnect() const noexcept;

    // Stores `key` (nothing: connect without a query), turns auto-reconnect on, starts a new generation
    // (which ends a running reconnect loop, with an attempt it has under way), disconnects, and connects. The
    // error is the connect's own, with no context added; the client is then disconnected, with the key and
    // the flag kept.
    [[nodiscard]] async::Awaitable<support::Status> connect_with_key(std::optional<std::string> key) const;

    // Ends the reconnect loop and waits until it has ended (an attempt it had under way is left and its
    // socket closed), then aborts the tasks of every connect since the last disconnect (no close message
    // goes out, an aborted read loop reports nothing) and empties the writer slot. Leaves the key and the
    // flag alone. With auto-reconnect off, nothing of the client connects after this has returned; with it
    // on, a connection that ends by itself meanwhile may still start a reconnect loop.
    [[nodiscard]] async::Awaitable<void> disconnect() const;

    // Queues `message` for the current connection's writer and returns at once; success means queued.
    // Errors: "Not connected", "Write channel closed" (the writer has ended on a failed write), "Write queue
    // full" (past `WsClientOptions::write_queue_items` or `write_queue_bytes`: the connection is given up,
    // and the reconnect follows), or a control payload over its size limit.
    [[nodiscard]] support::Status send_message(WsMessage message) const;

    // Sends `data` in the envelope with `type` and the current time as one text message.
    [[nodiscard]] support::Status send_typed_message(std::string_view type, const support::Json& data) const;

    [[nodiscard]] bool auto_reconnect() const noexcept;
    void set_auto_reconnect(bool enabled) const noexcept;

private:
    struct Shared;

    explicit WsClient(std::shared_ptr<Shared> shared)
        : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;
};

} // namespace halvaro::core

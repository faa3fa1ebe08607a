#include <halvaro/async/async_mutex.hpp>
#include <halvaro/async/sleep.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/async/task_group.hpp>
#include <halvaro/async/with_deadline.hpp>
#include <halvaro/core/websocket.hpp>
#include <halvaro/net/name_lookup.hpp>
#include <halvaro/net/tls.hpp>
#include <halvaro/net/url.hpp>
#include <halvaro/net/url_target.hpp>
#include <halvaro/support/utf8.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace halvaro::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using support::Json;
using support::Status;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A completion that was already queued when the task was aborted still resumes it once; this stops the
// task there, before it acts on what it read.
async::Awaitable<void> stop_if_aborted() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

Clock::duration delay_duration(std::uint64_t milliseconds) {
    constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max());
    const auto capped = std::min<std::uint64_t>(milliseconds, static_cast<std::uint64_t>(longest.count()));
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(capped));
}

constexpr net::UrlTargetRules ws_rules{
    .plain_scheme = "ws",
    .tls_scheme = "wss",
    .not_absolute = "invalid address",
    .wrong_scheme = "unsupported scheme (ws or wss expected)",
    .empty_host = "empty host",
    .user_info = "user info in the address is not supported",
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One open connection. Once it is open only the writer task and the read loop touch the stream, both on
// `strand`, which the stream runs on too: Beast requires every operation of one stream on one strand.
struct WsConnection : std::enable_shared_from_this<WsConnection> {
    explicit WsConnection(async::Executor strand_in)
        : strand(std::move(strand_in))
        , closing_limit(strand)
        , silence_limit(strand) {}

    // Ends the connection from outside, for `disconnect`: its tasks stop without a word. Beast's composed
    // operations can miss a cancellation that comes between two of their steps, so aborting the tasks alone
    // may leave a read waiting for ever; the read loop takes the flag for an abort, whatever error the closed
    // socket gives it. No close message goes out.
    void drop() {
        dropped.store(true);
        asio::post(strand, [self = shared_from_this()] { self->lowest().close(); });
    }

    // Thread: the strand. The peer's close frame has come: Beast answers it inside the read and then waits
    // for the peer to end the TCP connection, without a limit of its own, so a peer that never does would
    // hold the read for ever. The socket is closed after `limit` instead. (Beast's stream timeout does not
    // fit: it restarts only when a read starts, never at the close frame.)
    void bound_closing(Clock::duration limit) {
        close_received = true;
        closing_limit.expires_after(limit);
        closing_limit.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) {
                return;
            }
            if (const auto self = weak.lock()) {
                self->lowest().close();
            }
        });
    }

    // Thread: the strand. Starts the silence limit: a connection from which nothing arrives for `limit` is
    // closed, and its read fails as for a lost connection. A backend whose host vanished without closing
    // leaves the connection half open, and the read would otherwise wait until TCP gives up. Beast's idle
    // timeout does not fit: without pings of its own it counts only messages, not the pongs that answer the
    // keepalive.
    void watch_silence(Clock::duration limit) {
        heard_from_peer();
        arm_silence_limit(limit);
    }

    // Thread: the strand. A message or a control frame has arrived; the silence limit counts from now.
    void heard_from_peer() { last_heard = Clock::now(); }

    template <class F>
    auto visit(F&& f) {
        if (auto* plain = std::get_if<PlainWs>(&ws)) {
            return f(*plain);
        }
        return f(std::get<SecureWs>(ws));
    }

    beast::tcp_stream& lowest() {
        if (auto* plain = std::get_if<PlainWs>(&ws)) {
            return beast::get_lowest_layer(*plain);
        }
        return beast::get_lowest_layer(std::get<SecureWs>(ws));
    }

    async::Executor strand;
    std::variant<std::monostate, PlainWs, SecureWs> ws;
    std::atomic<bool> dropped{false};
    asio::steady_timer closing_limit; // Thread: the strand
    bool close_received = false;      // Thread: the strand
    asio::steady_timer silence_limit; // Thread: the strand
    Clock::time_point last_heard;     // Thread: the strand
    bool limits_stopped = false;      // Thread: the strand

private:
    // The timer wakes when the limit would end if nothing had come since it was set, and sets itself again
    // for what came meanwhile, so that an arrival costs no timer operation.
    void arm_silence_limit(Clock::duration limit) {
        const Clock::time_point latest =
            Clock::time_point::max() - last_heard > limit ? last_heard + limit : Clock::time_point::max();
        silence_limit.expires_at(latest);
        silence_limit.async_wait([weak = weak_from_this(), limit](boost::system::error_code ec) {
            if (ec) {
                return;
            }
            const auto self = weak.lock();
            // A wake-up that was already queued when the read loop left sets nothing again.
            if (!self || self->limits_stopped) {
                return;
            }
            if (Clock::now() - self->last_heard < limit) {
                self->arm_silence_limit(limit);
                return;
            }
            self->lowest().close();
        });
    }
};

// Stops the connection's limits when the read loop leaves, however it leaves, so that no timer outlives it.
struct ConnectionLimitsStop {
    explicit ConnectionLimitsStop(WsConnection& connection_in)
        : connection(connection_in) {}
    ConnectionLimitsStop(const ConnectionLimitsStop&) = delete;
    ConnectionLimitsStop& operator=(const ConnectionLimitsStop&) = delete;
    ~ConnectionLimitsStop() {
        connection.limits_stopped = true;
        connection.closing_limit.cancel();
        connection.silence_limit.cancel();
    }
    WsConnection& connection;
};

// Resolution, TCP, TLS and the opening handshake; the error text is the cause alone. `deadline` bounds the
// socket's steps by the stream's own timer as well, which no lost cancellation can defeat.
async::Awaitable<support::Result<std::shared_ptr<WsConnection>>>
open_connection(net::UrlTarget target, std::shared_ptr<const net::TlsTrust> trust, net::NameLookup lookup,
                async::Executor strand, Clock::time_point deadline) {
    // A name is looked up where this connect can leave it at its deadline or abort.
    auto resolving = net::resolve(target.host, target.port, std::move(lookup));
    auto endpoints = co_await std::move(resolving);
    co_await stop_if_aborted();
    if (!endpoints) {
        co_return std::unexpected(std::move(endpoints.error()));
    }

    auto connection = std::make_shared<WsConnection>(strand);
    if (target.tls) {
        auto& ws = connection->ws.emplace<SecureWs>(strand, trust->context());
        net::expect_peer_host(ws.next_layer().native_handle(), target.host);
    } else {
        connection->ws.emplace<PlainWs>(strand);
    }
    connection->lowest().expires_at(deadline);
    auto [connect_ec, endpoint] = co_await connection->lowest().async_connect(*endpoints, use_tuple);
    static_cast<void>(endpoint);
    co_await stop_if_aborted();
    if (connect_ec == beast::error::timeout) {
        co_return support::fail("timed out");
    }
    if (connect_ec) {
        co_return support::fail(connect_ec.message());
    }
    {
        boost::system::error_code ignored;
        connection->lowest().socket().set_option(tcp::no_delay(true), ignored);
    }
    if (auto* secure = std::get_if<SecureWs>(&connection->ws)) {
        auto [tls_ec] =
            co_await secure->next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
        co_await stop_if_aborted();
        if (tls_ec == beast::error::timeout) {
            co_return support::fail("timed out");
        }
        if (tls_ec) {
            co_return support::fail("tls handshake: " + tls_ec.message());
        }
    }
    websocket::response_type response;
    auto upgrading = connection->visit([&response, &target](auto& ws) {
        return ws.async_handshake(response, target.host_header, target.path_and_query, use_tuple);
    });
    auto [upgrade_ec] = co_await std::move(upgrading);
    co_await stop_if_aborted();
    if (upgrade_ec == beast::error::timeout) {
        co_return support::fail("timed out");
    }
    if (upgrade_ec == websocket::error::upgrade_declined) {
        co_return support::fail("upgrade refused with HTTP " + std::to_string(response.result_int()));
    }
    if (upgrade_ec) {
        co_return support::fail(upgrade_ec.message());
    }
    // From here on the read loop's limits alone bound a read: the silence limit, and after the peer's close
    // frame the closing limit.
    connection->lowest().expires_never();
    co_return connection;
}

async::Awaitable<boost::system::error_code> write_message(std::shared_ptr<WsConnection> connection,
                                                          WsMessage message) {
    boost::system::error_code ec;
    if (const auto* text = std::get_if<ws_message::Text>(&message)) {
        auto writing = connection->visit([text](auto& ws) {
            ws.text(true);
            return ws.async_write(asio::buffer(text->text), use_tuple);
        });
        auto [written_ec, written] = co_await std::move(writing);
        static_cast<void>(written);
        ec = written_ec;
    } else if (const auto* ping = std::get_if<ws_message::Ping>(&message)) {
        const websocket::ping_data payload(ping->payload);
        auto writing = connection->visit([&payload](auto& ws) { return ws.async_ping(payload, use_tuple); });
        auto [written_ec] = co_await std::move(writing);
        ec = written_ec;
    } else if (const auto* pong = std::get_if<ws_message::Pong>(&message)) {
        const websocket::ping_data payload(pong->payload);
        auto writing = connection->visit([&payload](auto& ws) { return ws.async_pong(payload, use_tuple); });
        auto [written_ec] = co_await std::move(writing);
        ec = written_ec;
    } else {
        const auto& close = std::get<ws_message::Close>(message);
        const websocket::close_reason reason =
            close.status ? websocket::close_reason(static_cast<websocket::close_code>(close.status->code),
                                                   close.status->reason)
                         : websocket::close_reason();
        auto writing = connection->visit([&reason](auto& ws) { return ws.async_close(reason, use_tuple); });
        auto [written_ec] = co_await std::move(writing);
        ec = written_ec;
    }
    co_return ec;
}

std::string connect_failure(const std::string& shown_address, const std::string& cause) {
    return "WebSocket connect to " + shown_address + " failed: " + cause;
}

} // namespace

// The writer slot: the frame sender of the newest connection, with that connection's number.
struct WriterSlot {
    std::uint64_t connection = 0;
    async::Sender<WsMessage> sender;
};

// The reconnect rules and the one reconnect loop that carries them out. Shared with the incoming-event
// receiver, which reads the current generation.
struct Reconnecting {
    explicit Reconnecting(ReconnectConfig config)
        : policy(config) {}

    std::mutex mutex; // short
    ReconnectPolicy policy;
    // The latest reconnect loop; a newer loop or keyed connect aborts it.
    async::TaskHandle<void> loop;
};

struct Running {
    std::vector<std::weak_ptr<WsConnection>> connections;
};

struct WsClient::Shared {
    Shared(async::Executor executor_in, std::string ws_url_in, ReconnectConfig reconnect_in,
           WsClientOptions options_in, async::Sender<TaggedEvent> event_tx_in)
        : executor(std::move(executor_in))
        , ws_url(std::move(ws_url_in))
        , reconnect(reconnect_in)
        , options(std::move(options_in))
        , event_tx(std::move(event_tx_in)) {}

    const async::Executor executor;
    const std::string ws_url;
    const ReconnectConfig reconnect;
    const WsClientOptions options;
    const async::Sender<TaggedEvent> event_tx;

    std::mutex writer_mutex; // short; taken after `tasks` when both are held
    std::optional<WriterSlot> writer;

    std::atomic<bool> auto_reconnect{true};

    std::mutex key_mutex; // short
    std::optional<std::string> api_key;

    // The connections of every connect since the last disconnect (finished ones are pruned at each
    // connect). Held while a connect installs its connection and while `disconnect` ends them all.
    async::AsyncMutex<Running> tasks;
    // The writer, read loop and keepalive of every connect since the last disconnect.
    const async::TaskGroup connection_tasks;

    // Numbers the connections, so that a keepalive sends only through its own.
    std::atomic<std::uint64_t> connections{0};

    const std::shared_ptr<Reconnecting> reconnecting = std::make_shared<Reconnecting>(reconnect);
};

struct WsClientTasks {
    using Shared = WsClient::Shared;

    static Status send(Shared& s, std::optional<std::uint64_t> only_on, WsMessage message) {
        if (const auto* ping = std::get_if<ws_message::Ping>(&message); ping && ping->payload.size() > 125) {
            return support::fail("ping payload exceeds 125 bytes");
        }
        if (const auto* pong = std::get_if<ws_message::Pong>(&message); pong && pong->payload.size() > 125) {
            return support::fail("pong payload exceeds 125 bytes");
        }
        if (const auto* close = std::get_if<ws_message::Close>(&message);
            close && close->status && close->status->reason.size() > 123) {
            return support::fail("close reason exceeds 123 bytes");
        }
        const std::lock_guard lock(s.writer_mutex);
        if (!s.writer || (only_on && s.writer->connection != *only_on)) {
            return support::fail("Not connected");
        }
        if (!s.writer->sender.send(std::move(message))) {
            return support::fail("Write channel closed");
        }
        return {};
    }

    // What the reconnect loop of `generation` does after `outcome`. The flag is read under the policy's
    // lock, so a keyed connect, which sets it and starts a generation under that lock, is seen whole.
    static ReconnectStep next_step(Shared& s, std::uint64_t generation, ReconnectOutcome outcome) {
        const std::lock_guard lock(s.reconnecting->mutex);
        return s.reconnecting->policy.next(generation, outcome, s.auto_reconnect.load());
    }

    static void connected(Shared& s, std::uint64_t generation) {
        const std::lock_guard lock(s.reconnecting->mutex);
        s.reconnecting->policy.connected(generation);
    }

    static void deliver(Shared& s, std::uint64_t generation, WsEvent event) {
        // Nobody listening any more (a start that failed) is no fault of the connection.
        static_cast<void>(s.event_tx.send(TaggedEvent{generation, std::move(event)}));
    }

    static async::Awaitable<Status> connect_with_key(std::shared_ptr<Shared> s,
                                                     std::optional<std::string> key) {
        {
            const std::lock_guard lock(s->key_mutex);
            s->api_key = key;
        }
        std::uint64_t generation = 0;
        async::TaskHandle<void> superseded;
        {
            // Under the lock that `start_reconnect_loop` checks the generation with, so no loop of the old
            // generation is kept after this.
            const std::lock_guard lock(s->reconnecting->mutex);
            s->auto_reconnect.store(true);
            generation = s->reconnecting->policy.begin_generation();
            superseded = std::move(s->reconnecting->loop);
        }
        superseded.abort();
        co_await disconnect(s);
        auto connected = co_await connect_websocket(s, std::move(key), generation, false);
        co_return connected;
    }

    static async::Awaitable<void> disconnect(std::shared_ptr<Shared> s) {
        auto running = co_await s->tasks.lock();
        s->connection_tasks.abort_all();
        for (const auto& weak : running->connections) {
            if (const auto connection = weak.lock()) {
                connection->drop();
            }
        }
        running->connections.clear();
        std::optional<WriterSlot> released;
        {
            const std::lock_guard lock(s->writer_mutex);
            released.swap(s->writer);
        }
    }

    // `reconnecting`: the reconnect loop's connect, which is dropped as well when auto-reconnect was turned
    // off meanwhile (a shutdown that ran while it was connecting must not find a live connection after it).
    static async::Awaitable<Status> connect_websocket(std::shared_ptr<Shared> s,
                                                      std::optional<std::string> key,
                                                      std::uint64_t generation, bool reconnecting) {
        const std::string address = node_endpoint_address(s->ws_url, key);
        const std::string shown = net::redact_url(address);
        auto target = net::parse_url_target(address, ws_rules);
        if (!target) {
            co_return support::fail(connect_failure(shown, target.error().top()));
        }
        const async::Executor strand = asio::make_strand(s->executor);
        const auto deadline = Clock::now() + s->options.connect_timeout;
        auto opening =
            open_connection(std::move(*target), s->options.trust, s->options.name_lookup, strand, deadline);
        auto opened = co_await async::with_deadline(std::move(opening), s->options.connect_timeout);
        if (!opened) {
            co_return support::fail(connect_failure(shown, "timed out"));
        }
        if (!*opened) {
            co_return support::fail(connect_failure(shown, opened->error().top()));
        }
        const std::shared_ptr<WsConnection> connection = std::move(**opened);

        auto running = co_await s->tasks.lock();
        // Checked under the lock that `disconnect` takes: a connect that loses the race is closed again
        // unused.
        const char* refused = nullptr;
        {
            const std::lock_guard lock(s->reconnecting->mutex);
            refused = s->reconnecting->policy.refusal(generation, reconnecting, s->auto_reconnect.load());
        }
        if (refused != nullptr) {
            co_return support::fail(connect_failure(shown, refused));
        }
        std::erase_if(running->connections, [](const std::weak_ptr<WsConnection>& c) { return c.expired(); });
        running->connections.push_back(connection);

        auto [frames_tx, frames_rx] = async::channel<WsMessage>();
        // The read loop holds the only sender: the keepalive learns from it that the connection has ended.
        auto [life_tx, life_rx] = async::channel<std::monostate>();
        const std::uint64_t number = s->connections.fetch_add(1) + 1;
        std::optional<WriterSlot> replaced(WriterSlot{number, std::move(frames_tx)});
        {
            const std::lock_guard lock(s->writer_mutex);
            replaced.swap(s->writer);
        }
        // Released outside the lock; the earlier connection's writer drains its queue and ends.
        replaced.reset();

        const WsClient client(s);
        const async::TaskGroup& tasks = s->connection_tasks;
        tasks.spawn(connection->strand, run_writer_task(connection, std::move(frames_rx)));
        tasks.spawn(connection->strand, run_read_loop(client, connection, generation, std::move(life_tx)));
        tasks.spawn(s->executor, run_keepalive(client, number, std::move(life_rx)));
        co_return Status{};
    }

    static async::Awaitable<void> run_writer_task(std::shared_ptr<WsConnection> connection,
                                                  async::Receiver<WsMessage> frames) {
        for (;;) {
            auto next = co_await frames.receive();
            if (!next) {
                co_return;
            }
            auto writing = write_message(connection, std::move(*next));
            const boost::system::error_code ec = co_await std::move(writing);
            if (ec) {
                // Later sends learn of it as "Write channel closed" once this receiver is gone.
                co_return;
            }
        }
    }

    static async::Awaitable<void> run_read_loop(WsClient client, std::shared_ptr<WsConnection> connection,
                                                std::uint64_t generation,
                                                async::Sender<std::monostate> lifeline) {
        Shared& s = *client.shared_;
        std::optional<async::Sender<std::monostate>> alive(std::move(lifeline));

        // Beast answers a ping inside its read on its own; the read loop queues its own pong through the
        // writer as well, so the peer sees both.
        const std::weak_ptr<Shared> weak = client.shared_;
        // The callback lives in the connection's stream, so a plain pointer to the connection cannot dangle.
        const ConnectionLimitsStop stop_limits(*connection);
        const Clock::duration close_timeout = s.options.close_timeout;
        connection->visit([weak, raw = connection.get(), close_timeout](auto& ws) {
            ws.control_callback([weak, raw, close_timeout](websocket::frame_type kind,
                                                           beast::string_view payload) {
                raw->heard_from_peer();
                if (kind == websocket::frame_type::close) {
                    raw->bound_closing(close_timeout);
                    return;
                }
                if (kind != websocket::frame_type::ping) {
                    return;
                }
                if (const auto shared = weak.lock()) {
                    static_cast<void>(send(*shared, std::nullopt, ws_message::Pong{std::string(payload)}));
                }
            });
        });

        connection->watch_silence(s.options.idle_timeout);

        ws_event::Disconnected ended;
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto reading =
                connection->visit([&buffer](auto& ws) { return ws.async_read(buffer, use_tuple); });
            auto [ec, size] = co_await std::move(reading);
            static_cast<void>(size);
            co_await stop_if_aborted();
            if (connection->dropped.load()) {
                co_return;
            }
            if (ec) {
                // Also when the closing limit ended the read: the peer's status came all the same. The
                // silence limit ends it without one.
                if (ec == websocket::error::closed || connection->close_received) {
                    const websocket::close_reason close =
                        connection->visit([](auto& ws) { return ws.reason(); });
                    if (close.code != websocket::close_code::none) {
                        ended.code = close.code;
                        ended.reason =
                            support::lossy_utf8(std::string_view(close.reason.data(), close.reason.size()));
                    }
                }
                break;
            }
            connection->heard_from_peer();
            const bool text = connection->visit([](auto& ws) { return ws.got_text(); });
            if (!text) {
                continue;
            }
            auto event = event_from_text(beast::buffers_to_string(buffer.data()));
            if (!event) {
                continue;
            }
            if (std::holds_alternative<ws_event::Connected>(*event)) {
                connected(s, generation);
            }
            deliver(s, generation, std::move(*event));
        }

        // The keepalive of this connection ends before any reconnect can open the next one.
        alive.reset();
        deliver(s, generation, std::move(ended));
        if (s.auto_reconnect.load()) {
            start_reconnect_loop(client, generation);
        }
    }

    static async::Awaitable<void> run_keepalive(WsClient client, std::uint64_t connection,
                                                async::Receiver<std::monostate> lifeline) {
        Shared& s = *client.shared_;
        auto next_tick = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            const Clock::duration wait = next_tick > now ? next_tick - now : Clock::duration::zero();
            auto ending = lifeline.receive();
            const auto ended = co_await async::with_deadline(std::move(ending), wait);
            if (ended.has_value()) {
                co_return;
            }
            if (!send(s, connection, ws_message::Ping{})) {
                co_return;
            }
            next_tick += s.options.keepalive_interval;
        }
    }

    static void start_reconnect_loop(const WsClient& client, std::uint64_t generation) {
        Shared& s = *client.shared_;
        // A spawned task may run up to its first wait inside `spawn`, and an abort may run cancellation
        // handlers in place, so neither happens under the lock. A loop of a generation that is no longer
        // current ends by its own first check.
        auto started = async::spawn(s.executor, run_reconnect_loop(client, generation));
        async::TaskHandle<void> superseded;
        {
            const std::lock_guard lock(s.reconnecting->mutex);
            if (s.reconnecting->policy.generation() == generation) {
                superseded = std::exchange(s.reconnecting->loop, std::move(started));
            } else {
                superseded = std::move(started);
            }
        }
        superseded.abort();
    }

    // Carries out the policy's steps for the connection of `generation` that has ended.
    static async::Awaitable<void> run_reconnect_loop(WsClient client, std::uint64_t generation) {
        Shared& s = *client.shared_;
        ReconnectStep step = next_step(s, generation, ReconnectOutcome::lost);
        for (;;) {
            if (const auto* wait = std::get_if<reconnect_step::Wait>(&step)) {
                co_await async::sleep_for(delay_duration(wait->delay_ms));
                step = next_step(s, generation, ReconnectOutcome::waited);
            } else if (std::holds_alternative<reconnect_step::Connect>(step)) {
                std::optional<std::string> key;
                {
                    const std::lock_guard lock(s.key_mutex);
                    key = s.api_key;
                }
                const Status connected =
                    co_await connect_websocket(client.shared_, std::move(key), generation, true);
                step = next_step(s, generation,
                                 connected ? ReconnectOutcome::succeeded : ReconnectOutcome::failed);
            } else if (const auto* give_up = std::get_if<reconnect_step::GiveUp>(&step)) {
                deliver(s, generation, ws_event::Error{give_up->message});
                co_return;
            } else {
                co_return;
            }
        }
    }
};

namespace {

async::Awaitable<std::optional<WsEvent>> receive_event(std::shared_ptr<async::Receiver<TaggedEvent>> receiver,
                                                       std::function<std::uint64_t()> only_generation_of) {
    for (;;) {
        auto next = co_await receiver->receive();
        if (!next) {
            co_return std::nullopt;
        }
        if (!only_generation_of || next->generation == only_generation_of()) {
            co_return std::move(next->event);
        }
    }
}

} // namespace

IncomingEvents::IncomingEvents(async::Receiver<TaggedEvent> receiver,
                               std::function<std::uint64_t()> current_generation)
    : receiver_(std::make_shared<async::Receiver<TaggedEvent>>(std::move(receiver)))
    , current_generation_(std::move(current_generation)) {}

async::Awaitable<std::optional<WsEvent>> IncomingEvents::receive() const {
    return receive_event(receiver_, nullptr);
}

std::optional<WsEvent> IncomingEvents::try_receive() const {
    auto next = receiver_->try_receive();
    if (!next) {
        return std::nullopt;
    }
    return std::move(next->event);
}

async::Awaitable<std::optional<WsEvent>> IncomingEvents::receive_current() const {
    return receive_event(receiver_, current_generation_);
}

std::pair<WsClient, IncomingEvents> WsClient::create(async::Executor executor, std::string ws_url,
                                                     ReconnectConfig reconnect, WsClientOptions options) {
    if (!options.trust) {
        options.trust = net::TlsTrust::public_roots();
    }
    auto [events_tx, events_rx] = async::channel<TaggedEvent>();
    auto shared = std::make_shared<Shared>(std::move(executor), std::move(ws_url), reconnect,
                                           std::move(options), std::move(events_tx));
    // Holds the rules, not the client, so that the channel still closes when the client goes.
    auto current_generation = [reconnecting = shared->reconnecting] {
        const std::lock_guard lock(reconnecting->mutex);
        return reconnecting->policy.generation();
    };
    IncomingEvents events(std::move(events_rx), std::move(current_generation));
    return {WsClient(std::move(shared)), std::move(events)};
}

const std::string& WsClient::ws_url() const noexcept {
    return shared_->ws_url;
}

const ReconnectConfig& WsClient::reconnect() const noexcept {
    return shared_->reconnect;
}

async::Awaitable<Status> WsClient::connect_with_key(std::optional<std::string> key) const {
    return WsClientTasks::connect_with_key(shared_, std::move(key));
}

async::Awaitable<void> WsClient::disconnect() const {
    return WsClientTasks::disconnect(shared_);
}

Status WsClient::send_message(WsMessage message) const {
    return WsClientTasks::send(*shared_, std::nullopt, std::move(message));
}

Status WsClient::send_typed_message(std::string_view type, const Json& data) const {
    return send_message(ws_message::Text{envelope_text(type, data, shared_->options.clock())});
}

bool WsClient::auto_reconnect() const noexcept {
    return shared_->auto_reconnect.load();
}

void WsClient::set_auto_reconnect(bool enabled) const noexcept {
    shared_->auto_reconnect.store(enabled);
}

} // namespace halvaro::core

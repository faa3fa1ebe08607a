#include <halvaro/async/async_mutex.hpp>
#include <halvaro/async/sleep.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/async/task_group.hpp>
#include <halvaro/async/with_deadline.hpp>
#include <halvaro/core/websocket.hpp>
#include <halvaro/net/tls.hpp>
#include <halvaro/net/url.hpp>
#include <halvaro/net/url_target.hpp>
#include <halvaro/net/ws_transport.hpp>
#include <halvaro/support/utf8.hpp>

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <type_traits>
#include <variant>
#include <vector>

namespace halvaro::core {

namespace asio = boost::asio;
using net::WsConnection;
using support::Json;
using support::Status;
using Clock = std::chrono::steady_clock;

namespace {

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

std::string connect_failure(const std::string& shown_address, const std::string& cause) {
    return "WebSocket connect to " + shown_address + " failed: " + cause;
}

std::size_t queued_size(const WsMessage& message) {
    const std::size_t payload = std::visit(
        [](const auto& m) -> std::size_t {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ws_message::Text>) {
                return m.text.size();
            } else if constexpr (std::is_same_v<M, ws_message::Close>) {
                return m.status ? m.status->reason.size() : 0;
            } else {
                return m.payload.size();
            }
        },
        message);
    return sizeof(WsMessage) + payload;
}

std::size_t event_size(const TaggedEvent& event) {
    return sizeof(TaggedEvent) + event.bytes;
}

// Aborts `loop` and waits until it has ended, so that an attempt it had under way (a lookup, a TCP connect,
// an upgrade) has been left and its socket closed: after this, nothing of that loop reaches the backend. A
// loop that has installed its connection before the abort landed leaves it to the disconnect that follows.
async::Awaitable<void> end_reconnect_loop(async::TaskHandle<void> loop) {
    if (!loop.valid()) {
        co_return;
    }
    loop.abort();
    auto ended = co_await loop.join();
    // Aborted, or it ended by itself meanwhile; an escaped exception is told as for a task nobody joins.
    if (const std::exception_ptr escaped = ended.exception()) {
        async::report_unobserved_exception(escaped);
    }
}

} // namespace

// The writer slot: the frame sender of the newest connection, with that connection's number.
struct WriterSlot {
    std::uint64_t connection = 0;
    async::Sender<WsMessage> sender;
    // To give up when its queue is full; once is enough.
    std::weak_ptr<WsConnection> transport;
    bool given_up = false;
};

// The reconnect rules and the one reconnect loop that carries them out. Shared with the incoming-event
// receiver, which reads the current generation.
struct Reconnecting {
    explicit Reconnecting(ReconnectConfig config)
        : policy(config) {}

    std::mutex mutex; // short
    ReconnectPolicy policy;
    // The latest reconnect loop; a newer loop aborts it, a keyed connect or a disconnect ends it and waits
    // for its end.
    async::TaskHandle<void> loop;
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

    std::mutex writer_mutex; // short; taken after `open_connections` when both are held
    std::optional<WriterSlot> writer;

    std::atomic<bool> auto_reconnect{true};

    std::mutex key_mutex; // short
    std::optional<std::string> api_key;

    // The connections of every connect since the last disconnect (finished ones are pruned at each
    // connect). Held while a connect installs its connection and while `disconnect` ends them all.
    async::AsyncMutex<std::vector<std::weak_ptr<WsConnection>>> open_connections;
    // The writer, read loop and keepalive of every connect since the last disconnect.
    const async::TaskGroup connection_tasks;

    // The number of the latest connection (the first is 1), so that a keepalive sends only through its own.
    std::atomic<std::uint64_t> last_connection_number{0};

    const std::shared_ptr<Reconnecting> reconnecting = std::make_shared<Reconnecting>(reconnect);

    // Thread: any; none of these waits.
    Status send(std::optional<std::uint64_t> only_on, WsMessage message);
    ReconnectStep next_step(std::uint64_t generation, ReconnectOutcome outcome);
    void connected(std::uint64_t generation);
    void deliver(std::uint64_t generation, WsEvent event, std::size_t bytes = 0);

    // The client's tasks. Each is given the state it works on as `self`, which its frame keeps: a coroutine
    // starts only when awaited or spawned, by when the handle that made it may be gone.
    static async::Awaitable<Status> connect_with_key(std::shared_ptr<Shared> self,
                                                     std::optional<std::string> key);
    static async::Awaitable<void> disconnect(std::shared_ptr<Shared> self);
    static async::Awaitable<Status> connect_websocket(std::shared_ptr<Shared> self,
                                                      std::optional<std::string> key,
                                                      std::uint64_t generation, bool reconnecting);
    static async::Awaitable<void> run_writer_task(std::shared_ptr<WsConnection> connection,
                                                  async::Receiver<WsMessage> frames,
                                                  Clock::duration write_timeout);
    static async::Awaitable<void> run_read_loop(std::shared_ptr<Shared> self,
                                                std::shared_ptr<WsConnection> connection,
                                                std::uint64_t generation,
                                                async::Sender<std::monostate> lifeline);
    static async::Awaitable<void> run_keepalive(std::shared_ptr<Shared> self, std::uint64_t connection,
                                                async::Receiver<std::monostate> lifeline);
    static void start_reconnect_loop(const std::shared_ptr<Shared>& self, std::uint64_t generation);
    static async::Awaitable<void> run_reconnect_loop(std::shared_ptr<Shared> self, std::uint64_t generation,
                                                     async::Receiver<std::monostate> stored);
};

Status WsClient::Shared::send(std::optional<std::uint64_t> only_on, WsMessage message) {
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
    const std::lock_guard lock(writer_mutex);
    if (!writer || (only_on && writer->connection != *only_on)) {
        return support::fail("Not connected");
    }
    switch (writer->sender.offer(std::move(message))) {
    case async::SendOutcome::queued:
        return {};
    case async::SendOutcome::closed:
        return support::fail("Write channel closed");
    case async::SendOutcome::full:
        break;
    }
    // The peer has stopped taking what is written: the connection is broken, whatever still arrives on it.
    if (!writer->given_up) {
        writer->given_up = true;
        if (const auto transport = writer->transport.lock()) {
            transport->give_up();
        }
    }
    return support::fail("Write queue full");
}

// What the reconnect loop of `generation` does after `outcome`. The flag is read under the policy's
// lock, so a keyed connect, which sets it and starts a generation under that lock, is seen whole.
ReconnectStep WsClient::Shared::next_step(std::uint64_t generation, ReconnectOutcome outcome) {
    const std::lock_guard lock(reconnecting->mutex);
    return reconnecting->policy.next(generation, outcome, auto_reconnect.load());
}

void WsClient::Shared::connected(std::uint64_t generation) {
    const std::lock_guard lock(reconnecting->mutex);
    reconnecting->policy.connected(generation);
}

void WsClient::Shared::deliver(std::uint64_t generation, WsEvent event, std::size_t bytes) {
    // Nobody listening any more (a start that failed) is no fault of the connection; the channel drops the
    // oldest itself and counts them.
    static_cast<void>(event_tx.send(TaggedEvent{generation, std::move(event), bytes}));
}

async::Awaitable<Status> WsClient::Shared::connect_with_key(std::shared_ptr<Shared> self,
                                                            std::optional<std::string> key) {
    {
        const std::lock_guard lock(self->key_mutex);
        self->api_key = key;
    }
    std::uint64_t generation = 0;
    async::TaskHandle<void> superseded;
    {
        // Under the lock that `start_reconnect_loop` checks the generation with, so no loop of the old
        // generation is kept after this.
        const std::lock_guard lock(self->reconnecting->mutex);
        self->auto_reconnect.store(true);
        generation = self->reconnecting->policy.begin_generation();
        superseded = std::move(self->reconnecting->loop);
    }
    co_await end_reconnect_loop(std::move(superseded));
    co_await disconnect(self);
    auto connected = co_await connect_websocket(self, std::move(key), generation, false);
    co_return connected;
}

async::Awaitable<void> WsClient::Shared::disconnect(std::shared_ptr<Shared> self) {
    // The reconnect loop first, and before the lock that its attempt takes to install a connection: an
    // attempt under way would otherwise connect after this has returned, and one that got in first is
    // dropped below with the others.
    async::TaskHandle<void> loop;
    {
        const std::lock_guard lock(self->reconnecting->mutex);
        loop = std::move(self->reconnecting->loop);
    }
    co_await end_reconnect_loop(std::move(loop));
    auto connections = co_await self->open_connections.lock();
    self->connection_tasks.abort_all();
    for (const auto& weak : *connections) {
        if (const auto connection = weak.lock()) {
            connection->drop();
        }
    }
    connections->clear();
    std::optional<WriterSlot> released;
    {
        const std::lock_guard lock(self->writer_mutex);
        released.swap(self->writer);
    }
}

// `reconnecting`: the reconnect loop's connect, which is dropped as well when auto-reconnect was turned
// off meanwhile (a shutdown that ran while it was connecting must not find a live connection after it).
async::Awaitable<Status> WsClient::Shared::connect_websocket(std::shared_ptr<Shared> self,
                                                             std::optional<std::string> key,
                                                             std::uint64_t generation, bool reconnecting) {
    const std::string address = node_endpoint_address(self->ws_url, key);
    const std::string shown = net::redact_url(address);
    auto target = net::parse_url_target(address, ws_rules);
    if (!target) {
        co_return support::fail(connect_failure(shown, target.error().top()));
    }
    const async::Executor strand = asio::make_strand(self->executor);
    const auto deadline = Clock::now() + self->options.connect_timeout;
    auto opening = net::open_ws_connection(std::move(*target), self->options.trust, self->options.name_lookup,
                                           strand, deadline);
    auto opened = co_await async::with_deadline(std::move(opening), self->options.connect_timeout);
    if (!opened) {
        co_return support::fail(connect_failure(shown, std::string(net::ws_connect_timed_out)));
    }
    if (!*opened) {
        co_return support::fail(connect_failure(shown, opened->error().top()));
    }
    const std::shared_ptr<WsConnection> connection = std::move(**opened);

    auto connections = co_await self->open_connections.lock();
    // Checked under the lock that `disconnect` takes: a connect that loses the race is closed again
    // unused.
    const char* refused = nullptr;
    {
        const std::lock_guard lock(self->reconnecting->mutex);
        refused = self->reconnecting->policy.refusal(generation, reconnecting, self->auto_reconnect.load());
    }
    if (refused != nullptr) {
        co_return support::fail(connect_failure(shown, refused));
    }
    std::erase_if(*connections, [](const std::weak_ptr<WsConnection>& c) { return c.expired(); });
    connections->push_back(connection);

    auto [frames_tx, frames_rx] = async::bounded_channel<WsMessage>({
        .items = self->options.write_queue_items,
        .bytes = self->options.write_queue_bytes,
        .size_of = queued_size,
        .when_full = async::WhenFull::refuse,
    });
    // The read loop holds the only sender: the keepalive learns from it that the connection has ended.
    auto [life_tx, life_rx] = async::channel<std::monostate>();
    const std::uint64_t number = self->last_connection_number.fetch_add(1) + 1;
    std::optional<WriterSlot> replaced(WriterSlot{number, std::move(frames_tx), connection});
    {
        const std::lock_guard lock(self->writer_mutex);
        replaced.swap(self->writer);
    }
    // Released outside the lock; the earlier connection's writer drains its queue and ends.
    replaced.reset();

    const async::TaskGroup& tasks = self->connection_tasks;
    tasks.spawn(connection->strand(),
                run_writer_task(connection, std::move(frames_rx), self->options.write_timeout));
    tasks.spawn(connection->strand(), run_read_loop(self, connection, generation, std::move(life_tx)));
    tasks.spawn(self->executor, run_keepalive(self, number, std::move(life_rx)));
    co_return Status{};
}

async::Awaitable<void> WsClient::Shared::run_writer_task(std::shared_ptr<WsConnection> connection,
                                                         async::Receiver<WsMessage> frames,
                                                         Clock::duration write_timeout) {
    for (;;) {
        auto next = co_await frames.receive();
        if (!next) {
            co_return;
        }
        // A write past its limit gives the connection up: the read loop ends it as a lost one.
        auto writing = net::write_message(connection, std::move(*next), write_timeout);
        const boost::system::error_code ec = co_await std::move(writing);
        if (ec) {
            // Later sends learn of it as "Write channel closed" once this receiver is gone.
            co_return;
        }
    }
}

async::Awaitable<void> WsClient::Shared::run_read_loop(std::shared_ptr<Shared> self,
                                                       std::shared_ptr<WsConnection> connection,
                                                       std::uint64_t generation,
                                                       async::Sender<std::monostate> lifeline) {
    Shared& s = *self;
    std::optional<async::Sender<std::monostate>> alive(std::move(lifeline));

    // Beast answers a ping inside its read on its own; the read loop queues its own pong through the
    // writer as well, so the peer sees both.
    auto answer_ping = [weak = std::weak_ptr<Shared>(self)](std::string payload) {
        if (const auto shared = weak.lock()) {
            static_cast<void>(shared->send(std::nullopt, ws_message::Pong{std::move(payload)}));
        }
    };
    const net::WsReadLimits limits{.closing = s.options.close_timeout, .silence = s.options.idle_timeout};
    const WsConnection::LimitsStop stop_limits = connection->start_reading(limits, std::move(answer_ping));

    ws_event::Disconnected ended;
    for (;;) {
        auto reading = net::read_message(connection);
        net::WsRead read = co_await std::move(reading);
        if (std::holds_alternative<net::ws_read::Dropped>(read)) {
            co_return;
        }
        if (const auto* end = std::get_if<net::ws_read::Ended>(&read)) {
            if (end->status) {
                ended.code = end->status->code;
                ended.reason = support::lossy_utf8(end->status->reason);
            }
            break;
        }
        const auto& message = std::get<net::ws_read::Message>(read);
        if (!message.text) {
            continue;
        }
        auto read_one = read_event(message.data);
        if (!read_one) {
            continue;
        }
        if (std::holds_alternative<ws_event::Connected>(read_one->event)) {
            s.connected(generation);
        }
        s.deliver(generation, std::move(read_one->event), read_one->cost);
    }

    // The keepalive of this connection ends before any reconnect can open the next one.
    alive.reset();
    s.deliver(generation, std::move(ended));
    if (s.auto_reconnect.load()) {
        start_reconnect_loop(self, generation);
    }
}

async::Awaitable<void> WsClient::Shared::run_keepalive(std::shared_ptr<Shared> self, std::uint64_t connection,
                                                       async::Receiver<std::monostate> lifeline) {
    Shared& s = *self;
    auto next_tick = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        const Clock::duration wait = next_tick > now ? next_tick - now : Clock::duration::zero();
        auto ending = lifeline.receive();
        const auto ended = co_await async::with_deadline(std::move(ending), wait);
        if (ended.has_value()) {
            co_return;
        }
        if (!s.send(connection, ws_message::Ping{})) {
            co_return;
        }
        next_tick += s.options.keepalive_interval;
    }
}

void WsClient::Shared::start_reconnect_loop(const std::shared_ptr<Shared>& self, std::uint64_t generation) {
    Shared& s = *self;
    // A spawned task may run up to its first wait inside `spawn`, and an abort may run cancellation
    // handlers in place, so neither happens under the lock. The loop takes its first step only once it is
    // stored, or never when it is not: every loop that has begun is one that a keyed connect or a disconnect
    // finds, and so ends with the attempt it has under way. A loop of a generation that is no longer current
    // ends by its own first check.
    auto [stored_tx, stored_rx] = async::channel<std::monostate>();
    auto started = async::spawn(s.executor, run_reconnect_loop(self, generation, std::move(stored_rx)));
    async::TaskHandle<void> superseded;
    bool stored = false;
    {
        const std::lock_guard lock(s.reconnecting->mutex);
        if (s.reconnecting->policy.generation() == generation) {
            superseded = std::exchange(s.reconnecting->loop, std::move(started));
            stored = true;
        } else {
            superseded = std::move(started);
        }
    }
    superseded.abort();
    if (stored) {
        // Refused only once the loop has ended already.
        static_cast<void>(stored_tx.send(std::monostate{}));
    }
}

// Carries out the policy's steps for the connection of `generation` that has ended.
async::Awaitable<void> WsClient::Shared::run_reconnect_loop(std::shared_ptr<Shared> self,
                                                            std::uint64_t generation,
                                                            async::Receiver<std::monostate> stored) {
    // Not a step before `start_reconnect_loop` has stored the loop; its sender gone unsent: not stored.
    const auto go = co_await stored.receive();
    if (!go) {
        co_return;
    }
    Shared& s = *self;
    ReconnectStep step = s.next_step(generation, ReconnectOutcome::lost);
    for (;;) {
        if (const auto* wait = std::get_if<reconnect_step::Wait>(&step)) {
            co_await async::sleep_for(delay_duration(wait->delay_ms));
            step = s.next_step(generation, ReconnectOutcome::waited);
        } else if (std::holds_alternative<reconnect_step::Connect>(step)) {
            std::optional<std::string> key;
            {
                const std::lock_guard lock(s.key_mutex);
                key = s.api_key;
            }
            const Status connected = co_await connect_websocket(self, std::move(key), generation, true);
            step =
                s.next_step(generation, connected ? ReconnectOutcome::succeeded : ReconnectOutcome::failed);
        } else if (const auto* give_up = std::get_if<reconnect_step::GiveUp>(&step)) {
            s.deliver(generation, ws_event::Error{give_up->message});
            co_return;
        } else {
            co_return;
        }
    }
}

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
                               std::function<std::uint64_t()> current_generation,
                               std::chrono::steady_clock::duration drops_told_every)
    : receiver_(std::make_shared<async::Receiver<TaggedEvent>>(std::move(receiver)))
    , current_generation_(std::move(current_generation))
    , drops_told_every_(drops_told_every) {}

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

std::uint64_t IncomingEvents::dropped() const {
    return receiver_->dropped();
}

std::pair<WsClient, IncomingEvents> WsClient::create(async::Executor executor, std::string ws_url,
                                                     ReconnectConfig reconnect, WsClientOptions options) {
    if (!options.trust) {
        options.trust = net::TlsTrust::public_roots();
    }
    auto [events_tx, events_rx] = async::bounded_channel<TaggedEvent>({
        .items = options.event_queue.items,
        .bytes = options.event_queue.bytes,
        .size_of = event_size,
        .when_full = async::WhenFull::drop_oldest,
    });
    auto shared = std::make_shared<Shared>(std::move(executor), std::move(ws_url), reconnect,
                                           std::move(options), std::move(events_tx));
    // Holds the rules, not the client, so that the channel still closes when the client goes.
    auto current_generation = [reconnecting = shared->reconnecting] {
        const std::lock_guard lock(reconnecting->mutex);
        return reconnecting->policy.generation();
    };
    IncomingEvents events(std::move(events_rx), std::move(current_generation),
                          shared->options.event_queue.drops_told_every);
    return {WsClient(std::move(shared)), std::move(events)};
}

const std::string& WsClient::ws_url() const noexcept {
    return shared_->ws_url;
}

const ReconnectConfig& WsClient::reconnect() const noexcept {
    return shared_->reconnect;
}

async::Awaitable<Status> WsClient::connect_with_key(std::optional<std::string> key) const {
    return Shared::connect_with_key(shared_, std::move(key));
}

async::Awaitable<void> WsClient::disconnect() const {
    return Shared::disconnect(shared_);
}

Status WsClient::send_message(WsMessage message) const {
    return shared_->send(std::nullopt, std::move(message));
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

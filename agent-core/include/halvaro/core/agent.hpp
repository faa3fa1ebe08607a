#pragma once

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/async/channel.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/async/runtime.hpp>
#include <halvaro/async/task_group.hpp>
#include <halvaro/async/watch.hpp>
#include <halvaro/core/agent_config.hpp>
#include <halvaro/core/event_drops.hpp>
#include <halvaro/core/heartbeat.hpp>
#include <halvaro/core/http_client.hpp>
#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/core/system_info.hpp>
#include <halvaro/core/task_runner.hpp>
#include <halvaro/core/websocket.hpp>
#include <halvaro/core/ws_event.hpp>
#include <halvaro/platform/credential_protector.hpp>
#include <halvaro/support/error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvaro::core {

class AgentEventReceiver;
namespace detail {
// What both ends of the agent event channel share besides the channel: its bounds and the count of events
// dropped as too large alone.
struct AgentEventShared;
} // namespace detail

// The agent's end of the event channel: each event goes as its page text, made once here. Copies share the
// channel. Thread safety: any thread may send, copy or drop senders at any time.
class AgentEventSender {
public:
    // Queues the page text of `event` and returns at once: never waits. Past the channel's bounds the
    // oldest waiting events are dropped; an event whose text alone is past the bound on bytes is dropped
    // itself. Both are counted in the receiver's `dropped`. False when the receiver is gone (an event
    // dropped for its size counts as sent: what became of it is the receiver's count).
    bool send(const WsEvent& event) const;

private:
    friend std::pair<AgentEventSender, AgentEventReceiver> agent_event_channel(EventQueueBounds);
    AgentEventSender(async::Sender<PageEventText> sender, std::shared_ptr<detail::AgentEventShared> shared)
        : sender_(std::move(sender))
        , shared_(std::move(shared)) {}

    async::Sender<PageEventText> sender_;
    std::shared_ptr<detail::AgentEventShared> shared_;
};

// The consumer's end. Movable, not copyable. Thread safety: one thread at a time.
class AgentEventReceiver {
public:
    // The next event, or nullopt once every sender is gone and the queue is drained. The awaitable shares
    // the channel and may outlive the receiver.
    [[nodiscard]] async::Awaitable<std::optional<PageEventText>> receive() { return receiver_.receive(); }

    // How many events were dropped so far: the oldest, past the bounds, and those too large alone.
    [[nodiscard]] std::uint64_t dropped() const;

    // The count of drops to tell at `now`, if any, by the rule of `EventDrops`: when events were dropped
    // since the last one told, at the first drop and then once `drops_told_every` has passed since the last
    // one told.
    [[nodiscard]] std::optional<std::uint64_t>
    drops_to_tell(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // The count of drops not told yet, whatever the period (`EventDrops::to_tell_at_end`): for the
    // consumer's end.
    [[nodiscard]] std::optional<std::uint64_t> drops_to_tell_at_end();

    // Whether every sender is gone: no event is sent or dropped any more, though some may still wait.
    [[nodiscard]] bool closed() const { return receiver_.closed(); }

private:
    friend std::pair<AgentEventSender, AgentEventReceiver> agent_event_channel(EventQueueBounds);
    AgentEventReceiver(async::Receiver<PageEventText> receiver,
                       std::shared_ptr<detail::AgentEventShared> shared,
                       std::chrono::steady_clock::duration drops_told_every)
        : receiver_(std::move(receiver))
        , shared_(std::move(shared))
        , drops_(drops_told_every) {}

    async::Receiver<PageEventText> receiver_;
    std::shared_ptr<detail::AgentEventShared> shared_;
    EventDrops drops_;
};

// Makes the channel that carries agent events to their one consumer (the page's bridge, the windowless
// runner's printer), which may fall behind for a while or for good (a standard output nobody reads): past
// `bounds` the oldest events go, counted, and the agent goes on. An event whose text alone is past
// `bounds.bytes` is dropped and counted, as the oldest are.
[[nodiscard]] std::pair<AgentEventSender, AgentEventReceiver>
agent_event_channel(EventQueueBounds bounds = {});

// Where the agent says what only its operator can act on (backend events it dropped, a config.json that
// its save moved aside), one line at a time without its line end; the programs put their name before it.
// Called on a worker of the run time or, for its saves, on a thread of its blocking pool.
using AgentNotice = std::function<void(std::string_view line)>;

// What the start wires in from outside. The defaults are the program's own; tests shorten the waits and
// point the files and the engine elsewhere.
struct AgentOptions {
    // Where the configuration is saved; unset: `config_file_path()`.
    std::optional<std::filesystem::path> config_path;
    // Protects the saved credentials; null: the current user's.
    std::shared_ptr<const platform::CredentialProtector> protector;
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(15);
    WsClientOptions websocket;
    SystemInfoOptions system;
    HeartbeatOptions heartbeat;
    // The heartbeat's period; unset: `heartbeatInterval` seconds of the configuration, at least one.
    std::optional<std::chrono::steady_clock::duration> heartbeat_interval;
    OllamaSetupOptions engine_manager;
    // Builds the AI engine once the node is accepted; empty: the engine of the configured provider.
    std::function<std::shared_ptr<const ai_engine::AiEngine>(const inference::AiEngineConfig&)> engine;
    // The agent's notices (see `AgentNotice`); empty: standard error, each line as it is.
    AgentNotice notice;
};

// The running agent: its own copy of the configuration, the backend client, both ends of the shutdown
// signal, and the group that owns its tasks (intake loop, outbound pump, heartbeat, executors). Raising the
// signal lets the intake loop stop the heartbeat and close the connection; `stop` ends everything and waits.
class Agent {
public:
    // The agent's tasks run on `runtime`, which must outlive them.
    Agent(AgentConfig config, std::shared_ptr<const HttpClient> http, async::Runtime& runtime,
          AgentOptions options = {});

    // Brings the node up: describes the machine, derives an identity, learns the local models, saves the
    // configuration, checks the backend's health, logs the operator in and registers when needed, connects
    // and waits for the backend's answer (registering once more when it rejects the key), and then spawns
    // the heartbeat, the outbound pump and the intake loop. However a start fails after its WebSocket client
    // exists, it leaves nothing running: a start that fails with an error has cleared auto-reconnect and
    // dropped the connection, with a reconnect under way, before it returns; after an exception or an abort
    // auto-reconnect is cleared at once and the connection is dropped right after.
    // The agent must outlive the call; its configuration is changed in place.
    async::Awaitable<support::Status> start(std::optional<AgentEventSender> app_events);

    // After a failed start, read once it has ended: whether it failed because the backend could not be
    // reached (a registration got no reply, or the WebSocket connect failed), not because it answered no.
    [[nodiscard]] bool backend_unreachable() const noexcept { return backend_unreachable_; }

    // Stops the node: auto-reconnect off, every task of the agent aborted (a running task gets no report),
    // a close to the backend and the connection dropped. Then waits up to `limit` until none of the agent's
    // tasks runs any more; true when none did. After a start has ended, successful or not; the agent takes
    // no new tasks afterwards. The agent must outlive the call.
    [[nodiscard]] async::Awaitable<bool> stop(std::chrono::steady_clock::duration limit);

    [[nodiscard]] const AgentConfig& config() const noexcept { return config_; }
    [[nodiscard]] const async::WatchSender<bool>& shutdown_sender() const noexcept { return shutdown_.first; }

private:
    async::Awaitable<support::Status> save() const;
    async::Awaitable<support::Status> register_and_save();
    // The start from its WebSocket client on: the login, the registration, the keyed connect and
    // `bring_up`.
    async::Awaitable<support::Status> connect_node(WsClient ws, IncomingEvents events,
                                                   std::optional<AgentEventSender> app_events);
    async::Awaitable<support::Status> bring_up(WsClient ws, IncomingEvents events,
                                               std::optional<AgentEventSender> app_events);

    AgentConfig config_;
    std::shared_ptr<const HttpClient> http_;
    async::Runtime* runtime_;
    AgentOptions options_;
    std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> shutdown_ = async::watch<bool>(false);
    bool backend_unreachable_ = false;
    async::TaskGroup tasks_;
    // The connection of the latest start, once its client exists.
    std::optional<WsClient> ws_;
};

// The intake loop: forwards every event to `app_events`, handles assigned tasks (their executors go into
// `runner`'s group), and on a raised shutdown signal stops the heartbeat, turns reconnecting off, sends a
// close and disconnects. Ends then, or when the event channel closes. Executors start on `executors` (the
// run time's workers, not the loop's own strand), so that they run beside intake and beside each other.
// The backend's events that the loop fell too far behind to take (`IncomingEvents::dropped`) are told to
// `notice` (empty: standard error) as agent events are, at the first drop and then at most once every
// `drops_told_every` of the client's event queue (`WsClientOptions::event_queue`) while more go
// (`backend_events_dropped`).
async::Awaitable<void> run_task_loop(IncomingEvents events, async::WatchReceiver<bool> shutdown,
                                     std::shared_ptr<const TaskRunner> runner, OutboundSender outbound,
                                     std::shared_ptr<Heartbeat> heartbeat,
                                     std::optional<AgentEventSender> app_events, WsClient ws,
                                     async::Executor executors, AgentNotice notice = {});

// The notice of `dropped` backend events lost so far, without the program's name.
[[nodiscard]] std::string backend_events_dropped(std::uint64_t dropped);

// Sends every posted message as an envelope, in posting order; a failed send loses that message. When
// messages were dropped before it took them (past `OutboundBounds`), it first closes the connection with
// `outbound_dropped_close_code` and its reason: what went may be a task's answer or report that the
// backend waits for, and the connection's end tells it that what the node owed it is lost, as after any
// end; the reconnect follows.
async::Awaitable<void> outbound_message_pump(WsClient ws, OutboundReceiver outbound);
// Policy violation: the backend assigned tasks faster than the node could answer them.
inline constexpr std::uint16_t outbound_dropped_close_code = 1008;
inline constexpr std::string_view outbound_dropped_close_reason =
    "replies dropped: tasks assigned faster than answered";

} // namespace halvaro::core

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/async/run_blocking.hpp>
#include <halvaro/core/agent.hpp>
#include <halvaro/core/handshake.hpp>
#include <halvaro/core/node_identity.hpp>
#include <halvaro/platform/platform.hpp>
#include <halvaro/platform/system_reader.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

namespace halvaro::core {

using support::Status;

namespace detail {
struct AgentEventShared {
    explicit AgentEventShared(EventQueueBounds bounds_in)
        : bounds(bounds_in) {}

    const EventQueueBounds bounds;
    std::atomic<std::uint64_t> too_large{0};
};
} // namespace detail

bool AgentEventSender::send(const WsEvent& event) const {
    auto text = page_event_text(event);
    if (text.size() > shared_->bounds.bytes) {
        shared_->too_large.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    return sender_.send(std::move(text));
}

std::uint64_t AgentEventReceiver::dropped() const {
    return receiver_.dropped() + shared_->too_large.load(std::memory_order_relaxed);
}

std::optional<std::uint64_t> AgentEventReceiver::drops_to_tell(std::chrono::steady_clock::time_point now) {
    drops_.set_total(dropped());
    return drops_.to_tell(now);
}

std::optional<std::uint64_t> AgentEventReceiver::drops_to_tell_at_end() {
    drops_.set_total(dropped());
    return drops_.to_tell_at_end();
}

std::pair<AgentEventSender, AgentEventReceiver> agent_event_channel(EventQueueBounds bounds) {
    auto shared = std::make_shared<detail::AgentEventShared>(bounds);
    auto [sender, receiver] = async::bounded_channel<PageEventText>(
        {.items = bounds.items,
         .bytes = bounds.bytes,
         .size_of = [](const PageEventText& event) { return event.size(); },
         .when_full = async::WhenFull::drop_oldest});
    return {AgentEventSender(std::move(sender), shared),
            AgentEventReceiver(std::move(receiver), shared, bounds.drops_told_every)};
}

Agent::Agent(AgentConfig config, std::shared_ptr<const HttpClient> http, async::Runtime& runtime,
             AgentOptions options)
    : config_(std::move(config))
    , http_(std::move(http))
    , runtime_(&runtime)
    , options_(std::move(options)) {}

async::Awaitable<Status> Agent::save() const {
    const auto path = options_.config_path.value_or(config_file_path());
    auto protector = options_.protector;
    AgentConfig snapshot = config_;
    ConfigNotice notice = options_.notice ? options_.notice : config_notice_to_standard_error();
    // File work blocks; it goes to the blocking pool instead of holding a worker.
    auto write = [path, protector, snapshot, notice] {
        return save_config(path, snapshot,
                           protector ? *protector : platform::CredentialProtector::for_current_user(),
                           notice);
    };
    auto saved = co_await async::run_blocking(runtime_->blocking_executor(), std::move(write));
    co_return saved;
}

async::Awaitable<Status> Agent::register_and_save() {
    auto reply = co_await http_->post_json(std::string(register_path), registration_body(config_),
                                           config_.operator_jwt);
    if (!reply) {
        backend_unreachable_ = true;
        co_return std::unexpected(std::move(reply.error()));
    }
    auto registered = read_registration_reply(*reply);
    if (!registered) {
        co_return std::unexpected(std::move(registered.error()));
    }
    apply_registration(config_, *registered);
    auto saved = co_await save();
    co_return saved;
}

namespace {

// Undoes a start that fails once its client exists, however it leaves: with an error value, an exception
// or an abort (the failed start would otherwise leave a connection up, reconnecting for good, that delivers
// into a channel nobody reads). After an error value the start awaits `undo`; after an exception or an
// abort the destructor does what it can without waiting: auto-reconnect goes off at once, so no connection
// that ends from then on starts a reconnect loop, and the disconnect runs as a task of the agent's group.
class FailedStartGuard {
public:
    FailedStartGuard(WsClient ws, async::Runtime& runtime, async::TaskGroup tasks)
        : ws_(std::move(ws))
        , runtime_(&runtime)
        , tasks_(std::move(tasks)) {}
    FailedStartGuard(const FailedStartGuard&) = delete;
    FailedStartGuard& operator=(const FailedStartGuard&) = delete;
    ~FailedStartGuard() {
        if (!armed_) {
            return;
        }
        ws_.set_auto_reconnect(false);
        // A stopped run time is unwinding its frames, this one among them; the client's tasks go with it.
        if (runtime_->context().stopped()) {
            return;
        }
        try {
            tasks_.spawn(runtime_->executor(), ws_.disconnect());
        } catch (...) {
            // Out of memory: nothing is left to try here; the flag at least stops any reconnect.
        }
    }

    // The start has succeeded: the connection is the node's now.
    void dismiss() noexcept { armed_ = false; }

    // The undo, awaited: once it has returned, no connection of the client is open and none opens any more
    // (the disconnect ends the reconnect loop with an attempt it has under way). The guard stays armed until
    // then, so that an abort meanwhile still leaves the undo to the destructor.
    async::Awaitable<void> undo() {
        ws_.set_auto_reconnect(false);
        co_await ws_.disconnect();
        armed_ = false;
    }

private:
    WsClient ws_;
    async::Runtime* runtime_;
    async::TaskGroup tasks_;
    bool armed_ = true;
};

void tell_notice(const AgentNotice& notice, const std::string& line) {
    if (notice) {
        notice(line);
    } else {
        (void)platform::write_standard_error(line + '\n');
    }
}

std::string first_processor_brand(const SystemInfoOptions& options) {
    platform::SystemReader reader(options.reader);
    reader.refresh_processors();
    const auto& processors = reader.processors();
    return processors.empty() ? std::string() : processors.front().brand;
}

} // namespace

async::Awaitable<Status> Agent::start(std::optional<AgentEventSender> app_events) {
    backend_unreachable_ = false;
    // "nvidia-smi" is awaited, not waited for on this worker: a slow tool holds no thread of the run time.
    auto hardware = co_await collect_hardware_info(options_.system);
    config_.hardware = std::move(hardware);
    if (!config_.node_id) {
        config_.node_id = derive_node_id(platform::host_name(), platform::os_name(),
                                         first_processor_brand(options_.system));
    }
    {
        const OllamaSetup engine(config_.ai_engine.ollama_url, options_.engine_manager);
        auto models = co_await engine.list_models();
        if (models && !models->empty()) {
            std::vector<std::string> names;
            for (const auto& model : *models) {
                names.push_back(model.name);
            }
            config_.supported_models = model_families(names);
        }
    }
    auto saved = co_await save();
    if (!saved) {
        co_return saved;
    }
    // Only whether the backend answers matters here: its reply's body is never parsed.
    auto health = co_await http_->request_status("GET", "/api/v1/health");
    (void)health;

    auto [ws, events] =
        WsClient::create(runtime_->executor(), config_.ws_url, config_.reconnect, options_.websocket);
    // From here on a failed start leaves nothing running: no zombie connection that never answers tasks.
    ws_ = ws;
    FailedStartGuard guard(ws, *runtime_, tasks_);
    auto up = co_await connect_node(ws, std::move(events), std::move(app_events));
    if (up) {
        guard.dismiss();
    } else {
        co_await guard.undo();
    }
    co_return up;
}

async::Awaitable<Status> Agent::connect_node(WsClient ws, IncomingEvents events,
                                             std::optional<AgentEventSender> app_events) {
    if (!config_.operator_jwt && config_.login_email && config_.login_password) {
        auto token = co_await login_operator(http_.get(), *config_.login_email, *config_.login_password);
        if (token) {
            config_.operator_jwt = std::move(*token);
            auto saved_login = co_await save();
            if (!saved_login) {
                co_return saved_login;
            }
        }
    }
    if (!config_.api_key) {
        auto registered = co_await register_and_save();
        if (!registered) {
            co_return registered;
        }
        if (!config_.api_key) {
            co_return support::fail("API key missing after registration");
        }
    }
    auto connected = co_await ws.connect_with_key(config_.api_key);
    if (!connected) {
        backend_unreachable_ = true;
        co_return connected;
    }
    auto up = co_await bring_up(ws, std::move(events), std::move(app_events));
    co_return up;
}

async::Awaitable<Status> Agent::bring_up(WsClient ws, IncomingEvents events,
                                         std::optional<AgentEventSender> app_events) {
    using namespace handshake_outcome;
    auto outcome = co_await wait_for_handshake(events, options_.handshake_timeout);
    if (const auto* failed = std::get_if<Failed>(&outcome)) {
        co_return support::fail("Handshake failed: " + failed->message);
    }
    if (std::holds_alternative<AuthRejected>(outcome)) {
        config_.api_key.reset();
        auto registered = co_await register_and_save();
        if (!registered) {
            co_return registered;
        }
        if (!config_.api_key) {
            co_return support::fail("API key still missing after re-registration");
        }
        auto reconnected = co_await ws.connect_with_key(config_.api_key);
        if (!reconnected) {
            backend_unreachable_ = true;
            co_return reconnected;
        }
        auto second = co_await wait_for_handshake(events, options_.handshake_timeout);
        if (const auto* rejected = std::get_if<AuthRejected>(&second)) {
            co_return support::fail("Auth rejected again (code " + std::to_string(rejected->code) +
                                    ") after re-registration");
        }
        if (const auto* failed = std::get_if<Failed>(&second)) {
            co_return support::fail("Handshake failed after re-registration: " + failed->message);
        }
    }

    // The engine, queue and runner are built only now that the node is accepted; nothing of them runs
    // before, so a failed start leaves none behind.
    auto engine = options_.engine ? options_.engine(config_.ai_engine)
                                  : std::make_shared<const ai_engine::AiEngine>(config_.ai_engine);
    auto queue = std::make_shared<QueueManager>(config_.max_concurrent_tasks);
    auto runner = std::make_shared<const TaskRunner>(
        TaskRunner{queue, engine, saturated_seconds(config_.task_timeout), tasks_});

    auto heartbeat = std::make_shared<Heartbeat>(
        options_.heartbeat_interval.value_or(heartbeat_period(config_.heartbeat_interval)));
    co_await stop_heartbeat(heartbeat);
    {
        auto loop = run_heartbeat_loop(ws, heartbeat->interval, queue, options_.heartbeat,
                                       runtime_->blocking_executor());
        auto stopper = tasks_.spawn(runtime_->executor(), std::move(loop));
        auto slot = co_await heartbeat->task.lock();
        *slot = std::move(stopper);
    }

    auto [outbound_tx, outbound_rx] = outbound_channel();
    tasks_.spawn(runtime_->executor(), outbound_message_pump(ws, std::move(outbound_rx)));

    // The page learns that the node is connected: the "connected" message the wait consumed goes on.
    if (app_events) {
        (void)app_events->send(ws_event::Connected{});
    }
    tasks_.spawn(runtime_->executor(),
                 run_task_loop(events, shutdown_.second, runner, std::move(outbound_tx), std::move(heartbeat),
                               std::move(app_events), ws, runtime_->executor(), options_.notice));
    co_return Status{};
}

async::Awaitable<bool> Agent::stop(std::chrono::steady_clock::duration limit) {
    tasks_.close();
    if (ws_) {
        const WsClient ws = *ws_;
        ws.set_auto_reconnect(false);
        (void)ws.send_message(ws_message::Close{});
        co_await ws.disconnect();
    }
    const bool ended = co_await tasks_.wait_for(limit);
    co_return ended;
}

std::string backend_events_dropped(std::uint64_t dropped) {
    return std::to_string(dropped) +
           " backend events dropped so far: the agent does not take them in as fast "
           "as they come";
}

async::Awaitable<void> run_task_loop(IncomingEvents events, async::WatchReceiver<bool> shutdown,
                                     std::shared_ptr<const TaskRunner> runner, OutboundSender outbound,
                                     std::shared_ptr<Heartbeat> heartbeat,
                                     std::optional<AgentEventSender> app_events, WsClient ws,
                                     async::Executor executors, AgentNotice notice) {
    using namespace boost::asio::experimental::awaitable_operators;
    EventDrops backend_drops(events.drops_told_every());
    for (;;) {
        // Under load events queue up: one already there is taken without racing the shutdown signal, a
        // race that costs two spawned waits and the loser's cancellation for every event. A raised signal
        // still wins over queued events.
        if (shutdown.value()) {
            break;
        }
        std::optional<WsEvent> event = events.try_receive();
        if (!event) {
            auto changed = shutdown.changed();
            auto received = events.receive();
            auto either = std::move(changed) || std::move(received);
            auto next = co_await std::move(either);
            if (next.index() == 0) {
                continue;
            }
            event = std::move(std::get<1>(next));
            if (!event) {
                co_return;
            }
        }
        backend_drops.set_total(events.dropped());
        if (const auto dropped = backend_drops.to_tell()) {
            tell_notice(notice, backend_events_dropped(*dropped));
        }
        if (app_events) {
            (void)app_events->send(*event);
        }
        if (auto* assigned = std::get_if<ws_event::TaskAssigned>(&*event)) {
            // An undecodable task gets no reply; the page has seen its event already.
            (void)handle_assigned_task(assigned->task, *runner, outbound, executors);
        }
    }
    co_await stop_heartbeat(heartbeat);
    ws.set_auto_reconnect(false);
    (void)ws.send_message(ws_message::Close{});
    co_await ws.disconnect();
}

async::Awaitable<void> outbound_message_pump(WsClient ws, OutboundReceiver outbound) {
    std::uint64_t dropped = 0;
    for (;;) {
        auto message = co_await outbound.receive();
        if (!message) {
            co_return;
        }
        if (const std::uint64_t now_dropped = outbound.dropped(); now_dropped != dropped) {
            dropped = now_dropped;
            const ws_message::CloseStatus status{.code = outbound_dropped_close_code,
                                                 .reason = std::string(outbound_dropped_close_reason)};
            (void)ws.send_message(ws_message::Close{status});
        }
        auto envelope = split_outgoing(std::move(*message));
        // The connection may be down; the message is lost then, as the backend expects of a node.
        (void)ws.send_typed_message(envelope.type, envelope.data);
    }
}

} // namespace halvaro::core

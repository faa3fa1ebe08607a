#include "halvaro/app/agent_start.hpp"

#include "config_store.hpp"
#include "halvaro/app/version.hpp"

#include <halvaro/async/sleep.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/core/http_client.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace halvaro::app {

using support::Json;

void launch(const async::Executor& executor, async::Awaitable<void> task) {
    // A strand of its own: the task's HTTP streams and child processes need their timers and reads never to
    // complete on two workers at once, which on the bare multi-threaded run time they may (a time-out then
    // surfaces as a plain cancellation).
    boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task),
                          [](const std::exception_ptr& escaped) {
                              if (escaped) {
                                  async::report_unobserved_exception(escaped);
                              }
                          });
}

void emit_agent_event(Shell& shell, std::string event, Json payload) {
    try {
        shell.emit("agent:event", core::page_event_json({std::move(event), std::move(payload)}));
    } catch (...) {
        // The page may be gone or reloading; that one event is lost, nothing else.
    }
}

async::Awaitable<void> agent_event_bridge(Shell* shell, core::AgentEventReceiver events) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event) {
            co_return;
        }
        if (const auto dropped = events.drops_to_tell()) {
            // The bridge fell behind the agent (the shell's emits never wait, so only a starved run time
            // makes it): the page missed these, as it misses what its own queue drops.
            std::fprintf(stderr,
                         "halvaro-agent: %llu agent events dropped so far on their way to the window\n",
                         static_cast<unsigned long long>(*dropped));
        }
        try {
            auto line = core::page_event_line(*event);
            // Whether the connection is up: what a page loaded afresh has to be told, as the events that said
            // so went to an earlier page. A backend's "error" message leaves the connection as it is.
            if (event->connection_news) {
                shell->emit_kept_json_text(std::string(connection_news), "agent:event", std::move(line));
            } else {
                shell->emit_json_text("agent:event", std::move(line));
            }
        } catch (...) {
            // The page may be gone or reloading; that one event is lost, nothing else.
        }
    }
}

void apply_start_changes(core::AgentConfig& shared, const core::AgentConfig& before,
                         const core::AgentConfig& after) {
    const auto take = [](auto& to, const auto& was, const auto& now) {
        if (now != was) {
            to = now;
        }
    };
    take(shared.hardware, before.hardware, after.hardware);
    take(shared.node_id, before.node_id, after.node_id);
    take(shared.api_key, before.api_key, after.api_key);
    take(shared.claim_code, before.claim_code, after.claim_code);
    take(shared.claim_code_expires_at, before.claim_code_expires_at, after.claim_code_expires_at);
    take(shared.operator_jwt, before.operator_jwt, after.operator_jwt);
    take(shared.supported_models, before.supported_models, after.supported_models);
}

namespace {

// An aborted task ends at its next wait, so a stop takes moments; the bound only keeps the slot from being
// held for long should one not.
constexpr auto agent_stop_limit = std::chrono::seconds(5);

core::AgentOptions agent_options(const AppContext& context) {
    core::AgentOptions options = context.start.agent;
    options.config_path = context.state.config_path;
    // The agent's notices go where the bridge's drop lines go, under the program's name.
    if (!options.notice) {
        options.notice = [](std::string_view line) {
            const std::string text = "halvaro-agent: " + std::string(line) + "\n";
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        };
    }
    return options;
}

void console_line(const AppContext& context, const std::string& line) {
    if (context.start.console) {
        context.start.console(line);
        return;
    }
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

async::Awaitable<void> start_and_report(std::shared_ptr<const AppContext> context, std::string_view prefix) {
    auto started = co_await start_agent(context);
    if (!started) {
        console_line(*context, std::string(prefix) + started.error());
        Json payload = Json::object();
        payload["error"] = started.error();
        emit_agent_event(*context->shell, "agent:error", std::move(payload));
    }
}

} // namespace

async::Awaitable<std::expected<void, std::string>> start_agent(std::shared_ptr<const AppContext> context) {
    const AppState& state = context->state;
    auto slot = co_await state.agent->lock();
    if (slot->has_value()) {
        co_return std::expected<void, std::string>{};
    }
    core::AgentConfig before;
    {
        auto config = co_await state.config->lock();
        before = *config;
    }
    auto http = std::make_shared<const core::HttpClient>(before.backend_url);
    // Built on the heap so that the core start works on an agent that stays put; the agent's tasks hold
    // nothing of it, so it may be moved into the slot afterwards.
    auto agent =
        std::make_unique<core::Agent>(before, std::move(http), *context->runtime, agent_options(*context));

    auto [events_tx, events_rx] = core::agent_event_channel();
    launch(context->runtime->executor(), agent_event_bridge(context->shell, std::move(events_rx)));

    auto started = co_await agent->start(std::move(events_tx));
    if (!started) {
        co_return std::unexpected(started.error().top());
    }

    support::Status saved;
    {
        auto config = co_await state.config->lock();
        apply_start_changes(*config, before, agent->config());
        // Saved under the lock, so that no save of an older record can land after this one.
        core::AgentConfig snapshot = *config;
        auto result = co_await save_config_blocking(context, std::move(snapshot));
        saved = std::move(result);
    }
    if (!saved) {
        // An agent that is not stored must not run on beside the next start's: it is stopped, its
        // connection closed, before the slot is free again.
        const bool stopped = co_await agent->stop(agent_stop_limit);
        (void)stopped; // its tasks end at their next wait; past the limit they end without anyone waiting
        co_return std::unexpected(saved.error().top());
    }

    slot->emplace(std::move(*agent));
    emit_agent_event(*context->shell, "agent:started", Json::object());
    co_return std::expected<void, std::string>{};
}

async::Awaitable<void> startup_task(std::shared_ptr<const AppContext> context, bool onboarding_completed) {
    co_await async::sleep_for(context->start.meta_delay);
    Json meta = Json::object();
    meta["version"] = std::string(app_version);
    emit_agent_event(*context->shell, "agent:meta", std::move(meta));
    if (!onboarding_completed) {
        co_return;
    }
    co_await async::sleep_for(context->start.start_delay);
    co_await start_and_report(std::move(context), "[agent] auto-start failed: ");
}

async::Awaitable<void> post_onboarding_start(std::shared_ptr<const AppContext> context) {
    co_await start_and_report(std::move(context), "[agent] post-onboarding start failed: ");
}

void setup_app(std::shared_ptr<const AppContext> context) {
    bool onboarding_completed = false;
    {
        auto config = context->state.config->lock_blocking();
        onboarding_completed = config->onboarding_completed;
    }
    const auto executor = context->runtime->executor();
    launch(executor, startup_task(std::move(context), onboarding_completed));
}

} // namespace halvaro::app

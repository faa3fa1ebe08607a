#pragma once

#include <halvaro/app/app_context.hpp>
#include <halvaro/async/channel.hpp>
#include <halvaro/core/agent.hpp>
#include <halvaro/core/agent_config.hpp>
#include <halvaro/core/ws_event.hpp>
#include <halvaro/support/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace halvaro::app {

// Sends the page event "agent:event" with {event, payload}. A failed emit is dropped.
void emit_agent_event(Shell& shell, std::string event, support::Json payload);

// The kind under which the bridge keeps the connection's latest event (see `Shell::emit_kept`).
inline constexpr std::string_view connection_news = "connection";

// Turns each agent event into "agent:event" for the page, in order, until every sender is gone: its text as
// the agent made it, handed on without being parsed again. The connection's events ("ws:connected",
// "ws:disconnected") are emitted as kept news of `connection_news`, so that a page loaded afresh learns
// whether the connection is up. Events the channel dropped are told on standard error once in a while.
async::Awaitable<void> agent_event_bridge(Shell* shell, core::AgentEventReceiver events);

// Copies into `shared` what a core start changed in its own copy of the configuration (`after`, started
// from `before`): the hardware description, the node's identity and keys, the claim code and its expiry,
// the operator token and the models. Whatever else `shared` holds (written meanwhile by an account command
// or by completing onboarding) stays.
void apply_start_changes(core::AgentConfig& shared, const core::AgentConfig& before,
                         const core::AgentConfig& after);

// Starts the agent unless one is stored: holds the agent slot for its whole run, gives the new agent's
// events to a bridge of their own, and on success stores the agent and emits "agent:started". Fails with
// the top message of the core start's error, or of the save after it; after a failed save the started
// agent is shut down (its connection closed), so that a later start begins afresh.
async::Awaitable<std::expected<void, std::string>> start_agent(std::shared_ptr<const AppContext> context);

// Once per program start: "agent:meta" after a moment, then, when onboarding was complete at set-up, the
// automatic start, which reports its failure on the console and as "agent:error".
async::Awaitable<void> startup_task(std::shared_ptr<const AppContext> context, bool onboarding_completed);

// The start after onboarding; reports its failure as `startup_task` does.
async::Awaitable<void> post_onboarding_start(std::shared_ptr<const AppContext> context);

// The set-up hook: reads the onboarding flag, blocking the calling thread on the configuration lock, and
// launches `startup_task`. Thread: the main thread (never a worker of the run time: the lock is granted to
// a blocked thread directly, without a free worker, but a blocked worker would stall the tasks queued on it).
void setup_app(std::shared_ptr<const AppContext> context);

} // namespace halvaro::app

#include "halvaro/app/dispatcher.hpp"

#include "halvaro/app/commands.hpp"
#include "halvaro/app/state_commands.hpp"

#include <halvaro/async/task.hpp>

#include <exception>
#include <utility>

namespace halvaro::app {

namespace {

async::Awaitable<CommandResult> run_body(std::shared_ptr<const AppContext> context, CommandId command,
                                         CommandInputs inputs) {
    switch (command) {
    case CommandId::agent_ping:
        co_return support::Json("pong");
    case CommandId::agent_get_status: {
        auto result = co_await agent_get_status(std::move(context));
        co_return result;
    }
    case CommandId::agent_get_current_state: {
        auto result = co_await agent_get_current_state(std::move(context));
        co_return result;
    }
    case CommandId::agent_start: {
        auto result = co_await agent_start(std::move(context));
        co_return result;
    }
    case CommandId::onboarding_get_state: {
        auto result = co_await onboarding_get_state(std::move(context));
        co_return result;
    }
    case CommandId::onboarding_complete: {
        auto result = co_await onboarding_complete(std::move(context));
        co_return result;
    }
    case CommandId::wallet_get_native_balance:
        co_return wallet_native_balance();
    case CommandId::wallet_get_info:
        co_return wallet_info();
    default:
        break;
    }
    const ServiceCommandBody body = context->service_commands;
    auto result = co_await body(std::move(context), command, std::move(inputs));
    co_return result;
}

// Decodes, runs the body, answers. Nothing escapes: a body that throws is rejected with one fixed text,
// and what it threw goes to the unobserved-exception hook.
async::Awaitable<void> run_call(std::shared_ptr<const AppContext> context, const CommandSpec* command,
                                support::Json args, Responder responder) {
    std::exception_ptr escaped;
    try {
        auto inputs = decode_command_args(*command, args);
        if (!inputs) {
            std::move(responder).reject(std::move(inputs.error()));
            co_return;
        }
        auto result = co_await run_body(std::move(context), command->id, std::move(*inputs));
        if (result) {
            std::move(responder).resolve(std::move(*result));
        } else {
            std::move(responder).reject(std::move(result.error()));
        }
    } catch (...) {
        escaped = std::current_exception();
    }
    if (escaped) {
        async::report_unobserved_exception(escaped);
        // Answering does not move the responder from: it answers once, so this is dropped when an answer
        // went out before the throw.
        // NOLINTNEXTLINE(bugprone-use-after-move)
        std::move(responder).reject(std::string(internal_error_text));
    }
}

} // namespace

bool Dispatcher::operator()(IpcCall& call) const {
    const CommandSpec* command = find_command(call.command);
    if (command == nullptr) {
        return false;
    }
    launch(context_->runtime->executor(),
           run_call(context_, command, std::move(call.args), std::move(call.responder)));
    return true;
}

} // namespace halvaro::app

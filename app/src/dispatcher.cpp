#include "halvaro/app/dispatcher.hpp"

#include "halvaro/app/commands.hpp"

#include <halvaro/async/task.hpp>

#include <exception>
#include <utility>

namespace halvaro::app {

namespace {

// The row's body, or the one a test put in its place.
CommandBody body_of(const AppContext& context, const CommandSpec& command) {
    if (context.body_override) {
        if (const CommandBody replaced = context.body_override(command)) {
            return replaced;
        }
    }
    return command.body;
}

// Decodes, runs the body, answers. Nothing escapes: a body that throws is rejected with one fixed text,
// and what it threw goes to the unobserved-exception hook.
async::Awaitable<void> run_call(std::shared_ptr<const AppContext> context, const CommandSpec* command,
                                support::Json args, Responder responder) {
    std::exception_ptr escaped;
    try {
        auto decoded = decode_command_args(*command, args);
        if (!decoded) {
            std::move(responder).reject(std::move(decoded.error()));
            co_return;
        }
        const CommandBody body = body_of(*context, *command);
        auto result = co_await body(std::move(context), std::move(*decoded));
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

#include "halvaro/app/app_context.hpp"
#include "halvaro/app/backend_commands.hpp"
#include "halvaro/app/engine_commands.hpp"

namespace halvaro::app {

// The commands that reach the local engine go to their group; the backend's, the machine's and the wallet
// stub's go to theirs, which answers anything else with `service_unavailable_text`.
async::Awaitable<CommandResult> run_service_command(std::shared_ptr<const AppContext> context,
                                                    CommandId command, CommandInputs inputs) {
    if (is_engine_command(command)) {
        auto answer = co_await run_engine_command(std::move(context), command, std::move(inputs));
        co_return answer;
    }
    auto answer = co_await run_backend_command(std::move(context), command, std::move(inputs));
    co_return answer;
}

} // namespace halvaro::app

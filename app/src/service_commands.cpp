#include "halvaro/app/app_context.hpp"

namespace halvaro::app {

async::Awaitable<CommandResult> run_service_command(std::shared_ptr<const AppContext> context,
                                                    CommandId command, CommandInputs inputs) {
    (void)context;
    (void)command;
    (void)inputs;
    co_return std::unexpected(std::string(service_unavailable_text));
}

} // namespace halvaro::app

#include "config_store.hpp"

#include <halvaro/async/run_blocking.hpp>

namespace halvaro::app {

async::Awaitable<support::Status> save_config_blocking(std::shared_ptr<const AppContext> context,
                                                       core::AgentConfig config) {
    auto write = [path = context->state.config_path, protector = context->start.agent.protector,
                  config = std::move(config)] {
        return protector ? core::save_config(path, config, *protector) : core::save_config(path, config);
    };
    auto saved = co_await async::run_blocking(context->runtime->blocking_executor(), std::move(write));
    co_return saved;
}

} // namespace halvaro::app

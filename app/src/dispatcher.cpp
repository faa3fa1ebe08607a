#include "halvaro/app/dispatcher.hpp"

#include <halvaro/async/task.hpp>

#include <utility>

namespace halvaro::app {

namespace {

async::Awaitable<void> agent_ping(Responder responder) {
    std::move(responder).resolve("pong");
    co_return;
}

} // namespace

bool Dispatcher::operator()(IpcCall& call) const {
    if (call.command == "agent_ping") {
        // The task answers; its handle is let go, and a failure that escapes it reaches the unobserved-
        // exception hook while the dropped responder rejects the call.
        async::spawn(executor_, agent_ping(std::move(call.responder))).detach();
        return true;
    }
    return false;
}

} // namespace halvaro::app

#pragma once

#include <halvaro/app/shell.hpp>
#include <halvaro/async/executor.hpp>

namespace halvaro::app {

// The program's commands as the page reaches them. Each known command runs as a task of its own on the
// async run time and answers through its responder; the dispatcher itself never waits.
class Dispatcher {
public:
    explicit Dispatcher(async::Executor executor)
        : executor_(std::move(executor)) {}

    // See `InvokeHandler`. Thread: UI only.
    bool operator()(IpcCall& call) const;

private:
    async::Executor executor_;
};

} // namespace halvaro::app

#pragma once

#include <halvaro/app/app_context.hpp>
#include <halvaro/app/shell.hpp>

#include <memory>

namespace halvaro::app {

// The program's commands as the page reaches them. A known command runs as a task of its own on the run
// time: it decodes the call's arguments, runs the body and answers through the call's responder, exactly
// once (a body that throws is rejected with `internal_error_text`). The dispatcher itself never waits and
// keeps no state.
class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<const AppContext> context)
        : context_(std::move(context)) {}

    // See `InvokeHandler`. Thread: UI only.
    bool operator()(IpcCall& call) const;

private:
    std::shared_ptr<const AppContext> context_;
};

} // namespace halvaro::app

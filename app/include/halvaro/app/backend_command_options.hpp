#pragma once

#include <chrono>

namespace halvaro::app {

// How long the account and node-task commands wait for the backend. The defaults are the program's own;
// tests shorten them.
struct BackendCommandOptions {
    // Sign-in and account creation, from the start of connecting until the reply body has been read.
    std::chrono::steady_clock::duration account_timeout = std::chrono::seconds(15);
    // The node's task list and reward total, likewise.
    std::chrono::steady_clock::duration task_query_timeout = std::chrono::seconds(5);
};

} // namespace halvaro::app

#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/async/task.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace halvaro::async {

namespace detail {
struct TaskGroupState;
} // namespace detail

// The owner of a set of tasks that nobody joins one by one: spawn into it, abort them all, and wait until
// every one has ended. A task leaves the group when it ends; an exception it ended with (other than its
// abort) goes to the unobserved-exception hook, since no handle takes it. Copies share one group, so a task
// may hold the group it spawns into.
//
// Dropping the group leaves its tasks running, as dropping a `TaskHandle` does: stop them first (`close`,
// then `wait_for`) when they must not outlive it.
// Thread safety: every member may be called from any thread and from the group's own tasks.
class TaskGroup {
public:
    TaskGroup();

    // Spawns `body` on `executor` as `async::spawn` does and keeps it in the group. Once the group is closed
    // the body is dropped without running and the handle returned is empty.
    AbortHandle spawn(const Executor& executor, Awaitable<void> body) const;

    // Aborts every task in the group now; the group takes new tasks afterwards.
    void abort_all() const;

    // Aborts every task and takes no more: what is spawned from now on never runs.
    void close() const;

    // Waits until no task of the group runs any more, at most `limit`. True when they had all ended (also
    // when there were none); their frames are gone then. Cancellation throws `operation_aborted`.
    [[nodiscard]] Awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) const;

    // The tasks that have not ended yet.
    [[nodiscard]] std::size_t size() const;

private:
    std::shared_ptr<detail::TaskGroupState> state_;
};

} // namespace halvaro::async

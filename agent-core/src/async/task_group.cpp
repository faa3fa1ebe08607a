#include <halvaro/async/detail/waiter.hpp>
#include <halvaro/async/task_group.hpp>
#include <halvaro/async/with_deadline.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace halvaro::async {
namespace detail {

// Thread safety: every member is guarded by `mutex`. Nothing that may run a task's code (a spawn, an abort, a
// handle's release) happens under it: a task spawned or aborted from its own strand can run in place.
struct TaskGroupState {
    std::mutex mutex;
    bool closed = false;
    std::uint64_t next_id = 0;
    // Bumped by every `abort_all`: a task whose handle was not stored yet when one ran is aborted on storing.
    std::uint64_t aborts = 0;
    // Tasks spawned whose frames have not gone yet, stored or not.
    std::size_t live = 0;
    std::map<std::uint64_t, TaskHandle<void>> tasks;
    // Tasks that ended before `spawn` could store their handles.
    std::set<std::uint64_t> ended_unstored;
    std::vector<Waiter*> waiters;
};

namespace {

// Held by a member's frame from its creation: when the frame goes (the body ended, however, or it never
// ran), the task leaves the group.
class Membership {
public:
    Membership(std::shared_ptr<TaskGroupState> state, std::uint64_t id)
        : state_(std::move(state))
        , id_(id) {}
    Membership(Membership&& other) noexcept
        : state_(std::move(other.state_))
        , id_(other.id_) {}
    Membership& operator=(Membership&&) = delete;
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;
    ~Membership() {
        if (!state_) {
            return;
        }
        TaskHandle<void> handle;
        {
            std::lock_guard lock(state_->mutex);
            if (const auto found = state_->tasks.find(id_); found != state_->tasks.end()) {
                handle = std::move(found->second);
                state_->tasks.erase(found);
            } else {
                state_->ended_unstored.insert(id_);
            }
            --state_->live;
            if (state_->live == 0) {
                for (Waiter* waiter : state_->waiters) {
                    waiter->wake();
                }
                state_->waiters.clear();
            }
        }
        // The handle goes outside the lock: an exception the task ends with is reported from here.
    }

private:
    std::shared_ptr<TaskGroupState> state_;
    std::uint64_t id_;
};

Awaitable<void> member(Membership membership, Awaitable<void> body) {
    const Membership kept(std::move(membership));
    co_await std::move(body);
}

// Whether nothing runs; registers `waiter` (when given) under the same lock otherwise.
bool none_or_register(TaskGroupState& state, Waiter* waiter) {
    std::lock_guard lock(state.mutex);
    if (state.live == 0) {
        return true;
    }
    if (waiter != nullptr) {
        state.waiters.push_back(waiter);
    }
    return false;
}

struct Registration {
    Registration(TaskGroupState& state_in, Waiter& waiter_in)
        : state(state_in)
        , waiter(waiter_in) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
        std::lock_guard lock(state.mutex);
        std::erase(state.waiters, &waiter);
    }
    TaskGroupState& state;
    Waiter& waiter;
};

Awaitable<void> until_none(std::shared_ptr<TaskGroupState> state) {
    for (;;) {
        if (none_or_register(*state, nullptr)) {
            co_return;
        }
        const auto executor = co_await asio::this_coro::executor;
        Waiter waiter(executor);
        if (none_or_register(*state, &waiter)) {
            co_return;
        }
        const Registration registration(*state, waiter);
        co_await waiter.wait();
    }
}

std::vector<AbortHandle> abort_handles(TaskGroupState& state) {
    std::vector<AbortHandle> handles;
    handles.reserve(state.tasks.size());
    for (const auto& [id, task] : state.tasks) {
        handles.push_back(task.abort_handle());
    }
    return handles;
}

} // namespace
} // namespace detail

TaskGroup::TaskGroup()
    : state_(std::make_shared<detail::TaskGroupState>()) {}

AbortHandle TaskGroup::spawn(const Executor& executor, Awaitable<void> body) const {
    std::uint64_t id = 0;
    std::uint64_t aborts = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            return {};
        }
        id = state_->next_id++;
        aborts = state_->aborts;
        ++state_->live;
    }
    // Counted from here: the membership leaves the group when the frame goes, also when it never runs.
    auto task = async::spawn(executor, detail::member(detail::Membership(state_, id), std::move(body)));
    AbortHandle aborter = task.abort_handle();
    bool abort_now = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended_unstored.erase(id) == 0) {
            abort_now = state_->aborts != aborts;
            state_->tasks.emplace(id, std::move(task));
        }
    }
    if (abort_now) {
        aborter.abort();
    }
    return aborter;
}

void TaskGroup::abort_all() const {
    std::vector<AbortHandle> handles;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->aborts;
        handles = detail::abort_handles(*state_);
    }
    for (const auto& handle : handles) {
        handle.abort();
    }
}

void TaskGroup::close() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    abort_all();
}

Awaitable<bool> TaskGroup::wait_for(std::chrono::steady_clock::duration limit) const {
    auto waiting = detail::until_none(state_);
    auto ended = co_await with_deadline(std::move(waiting), limit);
    co_return ended.has_value();
}

std::size_t TaskGroup::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
}

} // namespace halvaro::async

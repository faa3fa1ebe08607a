#include <halvaro/async/async_mutex.hpp>
#include <halvaro/async/detail/waiter.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cassert>
#include <condition_variable>

namespace halvaro::async::detail {
namespace {

struct AsyncNode final : LockCore::Node {
    explicit AsyncNode(const Executor& executor)
        : waiter(executor) {}
    void wake() noexcept override { waiter.wake(); }
    Waiter waiter;
};

struct BlockingNode final : LockCore::Node {
    void wake() noexcept override { woken.notify_one(); }
    std::condition_variable woken;
};

} // namespace

// A queued coroutine acquirer: on every way out of the wait that does not hand the lock to the caller
// (cancellation, destruction of the suspended frame), it leaves the queue or passes on a lock it was given.
class LockWait {
public:
    LockWait(LockCore& core, LockCore::Node& node)
        : core_(core)
        , node_(node) {}
    LockWait(const LockWait&) = delete;
    LockWait& operator=(const LockWait&) = delete;
    ~LockWait() {
        if (!kept_) {
            core_.leave(node_);
        }
    }
    void keep() noexcept { kept_ = true; }

private:
    LockCore& core_;
    LockCore::Node& node_;
    bool kept_ = false;
};

bool LockCore::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_ || !queue_.empty()) {
        return false;
    }
    locked_ = true;
    return true;
}

void LockCore::lock_blocking() {
    std::unique_lock lock(mutex_);
    if (!locked_ && queue_.empty()) {
        locked_ = true;
        return;
    }
    BlockingNode node;
    queue_.push_back(&node);
    node.woken.wait(lock, [&node] { return node.granted; });
}

void LockCore::unlock() noexcept {
    std::lock_guard lock(mutex_);
    hand_over();
}

bool LockCore::enqueue_or_take(Node& node) {
    std::lock_guard lock(mutex_);
    if (!locked_ && queue_.empty()) {
        locked_ = true;
        return true;
    }
    queue_.push_back(&node);
    return false;
}

void LockCore::leave(Node& node) noexcept {
    std::lock_guard lock(mutex_);
    if (node.granted) {
        hand_over();
    } else {
        std::erase(queue_, &node);
    }
}

void LockCore::hand_over() noexcept {
    assert(locked_);
    if (queue_.empty()) {
        locked_ = false;
        return;
    }
    Node* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    next->wake();
}

Awaitable<void> LockCore::lock(std::shared_ptr<LockCore> core) {
    if (core->try_lock()) {
        co_return;
    }
    const auto executor = co_await asio::this_coro::executor;
    AsyncNode node(executor);
    if (core->enqueue_or_take(node)) {
        co_return;
    }
    LockWait wait(*core, node);
    co_await node.waiter.wait();
    assert(node.granted);
    wait.keep();
}

} // namespace halvaro::async::detail

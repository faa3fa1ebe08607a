#pragma once

// The one way from any thread to the UI thread. GLib only.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace halvaro::app {

// A FIFO drained on the main context, so that work keeps the order in which it was posted, across threads.
// From the UI thread itself the queue drains at once (after whatever waits). An idle source is attached
// rather than `g_main_context_invoke_full`, which runs the job on the calling thread when the main loop does
// not hold the context at that moment. A job that throws is reported on standard error; the ones after it
// still run.
class UiQueue : public std::enable_shared_from_this<UiQueue> {
public:
    explicit UiQueue(std::thread::id ui_thread)
        : ui_thread_(ui_thread) {}

    // Thread: any.
    void post(std::function<void()> job);

private:
    // Thread: UI only.
    void drain();

    const std::thread::id ui_thread_;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool draining_ = false; // a drain is queued or running; new jobs join it
};

} // namespace halvaro::app

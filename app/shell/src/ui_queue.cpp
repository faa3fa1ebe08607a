#include "ui_queue.hpp"

#include "main_context_sources.hpp"

#include <cassert>
#include <cstdio>
#include <exception>
#include <utility>

namespace halvaro::app {

void UiQueue::post(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (draining_) {
            return;
        }
        draining_ = true;
    }
    if (std::this_thread::get_id() == ui_thread_) {
        drain();
        return;
    }
    run_once_when_idle([queue = shared_from_this()] { queue->drain(); });
}

void UiQueue::drain() {
    assert(std::this_thread::get_id() == ui_thread_);
    for (;;) {
        std::function<void()> job;
        {
            const std::lock_guard lock(mutex_);
            if (jobs_.empty()) {
                draining_ = false;
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "halvaro-agent: work on the window failed: %s\n", error.what());
        }
    }
}

} // namespace halvaro::app

#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace halvaro::app {

struct PageRecoveryOptions {
    // The page is given up when its process ends this often within `period`, this end included.
    std::size_t ends_to_give_up = 3;
    std::chrono::steady_clock::duration period = std::chrono::seconds(60);
};

// Decides whether the window loads its page anew after the page's process ended. A page that brings its
// process down again each time it loads would otherwise keep the machine busy restarting it for good.
// Thread: UI only (not synchronised).
class PageRecovery {
public:
    PageRecovery() = default;
    explicit PageRecovery(PageRecoveryOptions options)
        : options_(options) {}

    // The page's process ended at `now`: true to load the page anew, false once it is given up, which is
    // final (every later call answers false too).
    [[nodiscard]] bool reload_after_end(std::chrono::steady_clock::time_point now);

    [[nodiscard]] bool given_up() const noexcept { return given_up_; }
    [[nodiscard]] const PageRecoveryOptions& options() const noexcept { return options_; }

private:
    PageRecoveryOptions options_;
    std::deque<std::chrono::steady_clock::time_point> ends_; // within the last period, oldest first
    bool given_up_ = false;
};

} // namespace halvaro::app

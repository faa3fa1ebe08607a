#pragma once

// The window shell on GTK 3 and WebKitGTK. No GTK or WebKit header appears here: the rest of the program
// talks to the shell through `Shell` and the options below.

#include <halvaro/app/shell.hpp>
#include <halvaro/app/shell_context.hpp>
#include <halvaro/support/error.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace halvaro::app {

struct DesktopOptions {
    // Let WebKitWebDriver drive the window: only in builds made for automation, and only when asked for. It
    // is the one case in which WebKit's remote inspector may be opened from the environment.
    bool automation = false;
    // The web inspector and its keys.
    bool developer_tools = false;
};

class DesktopShell final : public Shell {
public:
    // Prepares the process environment for WebKit (the remote inspector's variables cleared, the machine's
    // workarounds applied), connects to the display and builds the window with its web view (shown by `run`).
    // A page whose process ends is loaded anew, up to three ends within a minute. Fails when no display can
    // be opened. Call once, on the main thread, before any other thread touches GLib.
    [[nodiscard]] static support::Result<std::unique_ptr<DesktopShell>> open(const ShellContext& context,
                                                                             DesktopOptions options);
    ~DesktopShell() override;
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // Where the page's calls go. Thread: UI only, before `run`.
    void set_invoke_handler(InvokeHandler handler);
    // Runs `on_readable` on the main thread whenever `fd` is readable (a second launch knocking).
    // Thread: UI only, before `run`.
    void watch_fd(int fd, std::function<void()> on_readable);

    // Events wait for the page in the window's event queue (`PageEventQueue`, with its bounds) and reach it a
    // window at a time, from the UI thread.
    void emit(std::string event, support::Json payload) override;
    void emit_kept(std::string kind, std::string event, support::Json payload) override;
    void emit_json_text(std::string event, std::string payload_json) override;
    void emit_kept_json_text(std::string kind, std::string event, std::string payload_json) override;
    void present_main_window() override;

    // Shows the window with the page, runs `setup` once on the main thread as the loop starts, and runs the
    // loop for the rest of the process. Closing the window ends the process at once with status 0.
    // Thread: UI only.
    [[noreturn]] void run(std::function<void()> setup);

    struct Impl;

private:
    explicit DesktopShell(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace halvaro::app

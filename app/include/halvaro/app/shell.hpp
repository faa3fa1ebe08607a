#pragma once

#include <halvaro/support/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace halvaro::app {

// How one IPC call ended: resolved with a JSON value, or rejected with a plain text.
struct IpcAnswer {
    bool ok = false;
    support::Json value; // the result when `ok`, else the rejection text as a JSON string
};

// The rejection a call gets when its responder is dropped without an answer: the page must never see such
// a call succeed.
inline constexpr std::string_view dropped_call_text =
    "internal error: the call was dropped without an answer";

// Answers one IPC call exactly once. Movable, not copyable. A responder destroyed without an answer rejects
// the call with `dropped_call_text`, so no call stays open or resolves with nothing.
// Thread safety: may be used and destroyed on any thread, one thread at a time; the sink it was made with
// must be callable from any thread.
class Responder {
public:
    using Sink = std::function<void(IpcAnswer)>;

    explicit Responder(Sink sink)
        : sink_(std::move(sink)) {}
    Responder(Responder&& other) noexcept
        : sink_(std::exchange(other.sink_, nullptr)) {}
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(support::Json value) &&;
    void reject(std::string text) &&;

    // Whether the call still waits for its answer.
    [[nodiscard]] bool pending() const noexcept { return static_cast<bool>(sink_); }

private:
    void answer(IpcAnswer answer);

    Sink sink_;
};

// One call from the page: a command name, its JSON arguments (an object or a list) and the means to answer.
struct IpcCall {
    std::string command;
    support::Json args;
    Responder responder;
};

// Takes one call. True when the command is known: the handler then owns the call (it has moved the
// responder out) and answers it in its own time. False leaves the call untouched; the shell rejects it with
// "Command {} not found". Thread: UI only; it must never wait.
using InvokeHandler = std::function<bool(IpcCall& call)>;

// What the rest of the program sees of the window shell.
class Shell {
public:
    virtual ~Shell() = default;

    // Sends `payload` to the page as the event `event`. Events reach the page in the order of these calls,
    // across threads; events sent before the page listens are held until it does. Never waits: what the page
    // has not taken yet is held up to a bound, past which the oldest are dropped.
    // Thread: any.
    virtual void emit(std::string event, support::Json payload) = 0;

    // Sends the event as `emit` does, and keeps it as the latest news of `kind` (such as the connection's
    // state): a page that starts after an earlier one (reloaded, or loaded anew after its process ended)
    // gets, once it listens, the latest event of each kind emitted before its start, ahead of what follows.
    // The first page gets what waited for it instead, so nothing twice. Thread: any.
    virtual void emit_kept(std::string kind, std::string event, support::Json payload) = 0;

    // As `emit` and `emit_kept`, with the payload given as its JSON text (compact, valid UTF-8, as
    // `support::dump_json` writes it), which goes to the page as it is: for events made as text already, so
    // that a large payload is neither parsed again nor copied into a value. Thread: any.
    virtual void emit_json_text(std::string event, std::string payload_json) = 0;
    virtual void emit_kept_json_text(std::string kind, std::string event, std::string payload_json) = 0;

    // Shows the main window and gives it the focus.
    // Thread: any.
    virtual void present_main_window() = 0;
};

} // namespace halvaro::app

#pragma once

// A desktop side without a window: the real agent core against the fake backend, a stand-in for the shell
// that records what the page would get, and the dispatcher that the page's calls go to.

#include "halvaro/app/agent_start.hpp"
#include "halvaro/app/app_context.hpp"
#include "halvaro/app/dispatcher.hpp"
#include "halvaro/app/shell.hpp"

#include <halvaro/async/runtime.hpp>
#include <halvaro/core/agent_config.hpp>
#include <halvaro/platform/credential_protector.hpp>
#include <halvaro/support/json.hpp>
#include <halvaro/testing/closed_port.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvaro::app::testing_support {

using namespace std::chrono_literals;

// The bound on every wait of these tests. Not a speed goal: a start against the fake backend takes
// milliseconds, but a loaded machine running the sanitizer build may need seconds.
inline constexpr std::chrono::milliseconds patience = 20s;

// Records every event in the order of the emits, from any thread.
class RecordingShell final : public Shell {
public:
    void emit(std::string event, support::Json payload) override;
    // Recorded as `emit` records, and its kind beside it.
    void emit_kept(std::string kind, std::string event, support::Json payload) override;
    // Recorded as the two above, parsed for the accessors; `emitted` gives the text as it came.
    void emit_json_text(std::string event, std::string payload_json) override;
    void emit_kept_json_text(std::string kind, std::string event, std::string payload_json) override;
    void present_main_window() override {}

    // Each event as {"event":..., "payload":...} text; for "agent:event" the payload is the inner object.
    [[nodiscard]] std::vector<std::string> emitted() const;
    // The inner event names of the "agent:event" events, in order.
    [[nodiscard]] std::vector<std::string> agent_events() const;
    // "kind inner-name" for each event emitted as kept, in order.
    [[nodiscard]] std::vector<std::string> kept_agent_events() const;
    // True once `condition` holds for `agent_events()`; false when `bound` passes first.
    [[nodiscard]] bool wait_for(const std::function<bool(const std::vector<std::string>&)>& condition,
                                std::chrono::milliseconds bound = patience) const;

private:
    void record(std::optional<std::string> kind, std::string event, support::Json payload,
                std::optional<std::string> text);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<std::string, support::Json>> events_;
    // For each of `events_`: the payload's text when it came as text.
    std::vector<std::optional<std::string>> texts_;
    std::vector<std::string> kept_;
};

// "ok:<json>" or "rejected:<text>".
[[nodiscard]] std::string describe(const IpcAnswer& answer);

inline const char* const registered_reply =
    R"({"success":true,"data":{"nodeId":"node-1","apiKey":"key-1","claimCode":"CLAIM"}})";
inline const char* const connected_message = R"({"type":"connected","data":{}})";

class DesktopTest : public ::testing::Test {
protected:
    DesktopTest();
    void TearDown() override;

    // A configuration that points at the fake backend; no local engine answers.
    [[nodiscard]] core::AgentConfig config() const;
    [[nodiscard]] StartOptions start_options();
    // Makes the context that the dispatcher and the tasks share.
    void make_context(core::AgentConfig config);

    // Hands a call to the dispatcher, as the shell does on the main thread; the answer arrives later.
    // Empty when the dispatcher did not take the call (it was left pending to the shell).
    [[nodiscard]] std::optional<std::future<IpcAnswer>> invoke(std::string command, support::Json args);
    // Invokes and waits for the answer: "not taken", "ok:<json>" or "rejected:<text>".
    [[nodiscard]] std::string call(std::string command, support::Json args = support::Json::object());
    [[nodiscard]] static std::string wait(std::future<IpcAnswer>& answer,
                                          std::chrono::milliseconds bound = patience);

    // The WebSocket connections the backend has not seen end.
    [[nodiscard]] static std::size_t
    open_connections(const std::vector<testing::RecordedWebSocket>& connections);
    // True once WebSocket connection `index` is upgraded, so that the test may push to it.
    [[nodiscard]] bool wait_for_upgrade(std::size_t index) const;
    [[nodiscard]] std::vector<std::string> console() const;
    [[nodiscard]] core::AgentConfig saved_config() const;
    // Stops the stored agent, waits for its connection to end and for the run time to run out of work.
    [[nodiscard]] bool drain();

    testing::TempDir dir_;
    testing::FakePrograms programs_;
    testing::FakeHttpServer backend_;
    testing::ClosedPort no_engine_;
    RecordingShell shell_;
    std::shared_ptr<platform::CredentialProtector> protector_;
    mutable std::mutex console_mutex_;
    std::vector<std::string> console_;
    async::Runtime runtime_{{.worker_threads = 4, .blocking_threads = 2}};
    std::shared_ptr<AppContext> context_;
    std::optional<Dispatcher> dispatcher_;
    bool drained_ = false;
};

} // namespace halvaro::app::testing_support

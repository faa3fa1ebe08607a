#pragma once

// The fixture of the WebSocket client's suites: a fake backend, clients on the test's run time, and bounded
// waits for events and recorded frames.

#include <halvaro/async/with_deadline.hpp>
#include <halvaro/core/websocket.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/runtime_fixture.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvaro::core {

using Clock = std::chrono::steady_clock;
using Connections = std::vector<testing::RecordedWebSocket>;

inline constexpr auto bound = std::chrono::milliseconds(5000);
inline constexpr auto connected_text = R"({"type":"connected","data":{"nodeId":"n-1"}})";

class WsClientTest : public testing::RuntimeTest {
protected:
    // No reconnect at all unless a test asks for one: a close then only yields "Max reconnect attempts".
    static constexpr ReconnectConfig no_retries{.max_retries = 0, .base_delay = 1, .max_delay = 1};

    struct Client {
        WsClient client;
        IncomingEvents events;
    };

    void TearDown() override {
        for (const auto& client : clients_) {
            client.set_auto_reconnect(false);
            run(client.disconnect());
        }
        clients_.clear();
        RuntimeTest::TearDown();
    }

    Client make(ReconnectConfig reconnect = no_retries, WsClientOptions options = {},
                const std::string& url = {}) {
        auto made = WsClient::create(runtime.executor(), url.empty() ? server_.ws_url() : url, reconnect,
                                     std::move(options));
        clients_.push_back(made.first);
        return {made.first, made.second};
    }

    support::Status connect(const WsClient& client, std::optional<std::string> key = "key-1") {
        return run(client.connect_with_key(std::move(key)));
    }

    // The next event; nothing when none came within `limit` (or the channel closed).
    std::optional<WsEvent> next_event(const IncomingEvents& events, std::chrono::milliseconds limit = bound) {
        const auto take = [](IncomingEvents from,
                             std::chrono::milliseconds most) -> async::Awaitable<std::optional<WsEvent>> {
            auto next = from.receive();
            auto got = co_await async::with_deadline(std::move(next), most);
            if (!got) {
                co_return std::nullopt;
            }
            co_return std::move(*got);
        };
        // The run's own bound is past the limit, so that the limit is what ends a wait.
        return run(take(events, limit), limit + bound);
    }

    bool wait_until(const std::function<bool(const Connections&)>& condition) {
        return server_.wait_for_websocket(condition, bound);
    }

    // Waits until connection `index` has read `count` frames of `kind`; returns them.
    std::vector<testing::WsFrame> frames(std::size_t index, testing::WsFrame::Kind kind, std::size_t count) {
        EXPECT_TRUE(wait_until([&](const Connections& all) {
            return all.size() > index && all[index].frames_of(kind).size() >= count;
        })) << "connection "
            << index << " did not read " << count << " frames";
        const auto all = server_.websocket_connections();
        return all.size() > index ? all[index].frames_of(kind) : std::vector<testing::WsFrame>{};
    }

    testing::FakeHttpServer server_;
    std::vector<WsClient> clients_;
};

} // namespace halvaro::core

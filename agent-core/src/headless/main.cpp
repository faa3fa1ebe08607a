// The agent without a window: loads the configuration as the desktop program does, starts the agent and
// prints each agent event as one JSON line, {"event": ..., "payload": ...}, until SIGINT or SIGTERM.
#include <halvaro/async/channel.hpp>
#include <halvaro/async/runtime.hpp>
#include <halvaro/async/task.hpp>
#include <halvaro/core/agent.hpp>
#include <halvaro/core/agent_config.hpp>
#include <halvaro/core/http_client.hpp>
#include <halvaro/core/ws_event.hpp>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>

namespace {

using namespace halvaro;

async::Awaitable<void> print_events(async::Receiver<core::WsEvent> events,
                                    std::shared_ptr<std::promise<void>> ended) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event) {
            break;
        }
        const auto page = core::to_page_event(*event);
        std::cout << support::dump_json(support::Json{{"event", page.event}, {"payload", page.payload}})
                  << '\n'
                  << std::flush;
    }
    ended->set_value();
}

async::Awaitable<void> start(core::Agent* agent, std::optional<core::AgentEventSender> events,
                             std::shared_ptr<std::promise<support::Status>> done) {
    auto started = co_await agent->start(std::move(events));
    done->set_value(std::move(started));
}

async::Awaitable<void> wait_for_signal(std::shared_ptr<std::promise<int>> caught) {
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
    const int number = co_await signals.async_wait(boost::asio::use_awaitable);
    caught->set_value(number);
}

} // namespace

int main() {
    // The agent's tasks are short handlers around sockets; blocking work has its own pool. Every thread
    // added to the one io_context adds lock hand-offs and wake-ups per completion: under load, eight
    // workers moved fewer than half the tasks per second that two did, with worse latency.
    async::Runtime runtime({.worker_threads = 2, .blocking_threads = 4});

    const auto path = core::config_file_path();
    core::AgentConfig config = core::load_config(path);
    auto http = std::make_shared<const core::HttpClient>(config.backend_url);
    core::Agent agent(std::move(config), std::move(http), runtime, {.config_path = path});

    // Signals are caught from the start, so that SIGTERM during a long start ends the program cleanly.
    auto caught = std::make_shared<std::promise<int>>();
    auto signal = caught->get_future();
    auto signal_task = async::spawn(runtime.executor(), wait_for_signal(caught));

    auto [events_tx, events_rx] = async::channel<core::WsEvent>();
    auto printed = std::make_shared<std::promise<void>>();
    auto printer_ended = printed->get_future();
    async::spawn(runtime.executor(), print_events(std::move(events_rx), printed)).detach();

    auto done = std::make_shared<std::promise<support::Status>>();
    auto started = done->get_future();
    auto start_task = async::spawn(runtime.executor(), start(&agent, std::move(events_tx), done));
    while (started.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (signal.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            start_task.abort();
            return 130;
        }
    }
    if (auto result = started.get(); !result) {
        std::cerr << result.error().top() << '\n';
        return 1;
    }

    signal.wait();
    // Raising the shutdown signal lets the intake loop stop the heartbeat and close the connection; its
    // end closes the event channel, which ends the printer.
    (void)agent.shutdown_sender().send(true);
    printer_ended.wait_for(std::chrono::seconds(3));
    return 0;
}

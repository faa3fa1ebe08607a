#include "transport.hpp"

#include <halvaro/async/executor.hpp>
#include <halvaro/testing/fake_http_server.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>
#include <string>

namespace halvaro::bench {

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<tcp::socket>;

// The size and shape of a task assignment.
const std::string message =
    R"({"type":"task:assign","data":{"taskId":"t1000000","taskType":"completion","modelName":"llama2",)"
    R"("requestData":{"prompt":"hello"}}})";

struct Round {
    std::size_t messages = 0;
    std::size_t window = 1;
    std::vector<Clock::time_point> sent_at;
    std::size_t sent = 0;
    std::size_t received = 0;
    bool written = false; // the writer has left
    std::vector<std::int64_t> latencies_ns;
    Clock::duration elapsed{};
};

// Keeps up to `window` messages unanswered; the endpoint answers in order, so answer i belongs to message i.
async::Awaitable<void> write_round(Socket* ws, asio::steady_timer* room, Round* round) {
    while (round->sent < round->messages) {
        if (round->sent - round->received >= round->window) {
            room->expires_at(Clock::time_point::max());
            co_await room->async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        round->sent_at[round->sent] = Clock::now();
        ++round->sent;
        co_await ws->async_write(asio::buffer(message), asio::use_awaitable);
    }
    round->written = true;
    room->cancel();
}

async::Awaitable<void> play_round(Socket* ws, Round* round) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer room(executor);
    round->sent_at.resize(round->messages);
    round->latencies_ns.reserve(round->messages);
    const auto started = Clock::now();
    asio::co_spawn(executor, write_round(ws, &room, round), asio::detached);
    boost::beast::flat_buffer buffer;
    while (round->received < round->messages) {
        buffer.clear();
        co_await ws->async_read(buffer, asio::use_awaitable);
        round->latencies_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          Clock::now() - round->sent_at[round->received])
                                          .count());
        ++round->received;
        room.cancel();
    }
    round->elapsed = Clock::now() - started;
    // The next round may write only once this round's last write has completed.
    while (!round->written) {
        room.expires_at(Clock::time_point::max());
        co_await room.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

async::Awaitable<void> exchange(std::uint16_t port, Round* single, Round* windowed, bool* finished) {
    const auto executor = co_await asio::this_coro::executor;
    Socket ws(executor);
    co_await ws.next_layer().async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                           asio::use_awaitable);
    ws.next_layer().set_option(tcp::no_delay(true));
    co_await ws.async_handshake("127.0.0.1", "/api/v1/ws/node", asio::use_awaitable);
    ws.text(true);
    co_await play_round(&ws, single);
    co_await play_round(&ws, windowed);
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    *finished = true;
}

} // namespace

TransportOutcome measure_transport(std::size_t messages, std::size_t window, std::size_t single_round_trips) {
    testing::FakeHttpServer backend;
    backend.on_websocket({testing::WsScript{
        .on_message =
            [&backend](std::size_t connection, const testing::WsFrame& frame) {
                (void)backend.push_websocket(connection, testing::WsAction::text(frame.data));
            },
        .record_messages = false}});

    Round single{.messages = single_round_trips, .window = 1};
    Round windowed{.messages = messages, .window = window};
    bool finished = false;
    asio::io_context io;
    asio::co_spawn(io, exchange(backend.port(), &single, &windowed, &finished), [](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    io.run_for(std::chrono::minutes(2));

    TransportOutcome outcome{.finished = finished};
    const double seconds = std::chrono::duration<double>(windowed.elapsed).count();
    outcome.round_trips_per_second = seconds > 0 ? static_cast<double>(windowed.received) / seconds : 0;
    outcome.windowed = spread_of(std::move(windowed.latencies_ns));
    outcome.single = spread_of(std::move(single.latencies_ns));
    return outcome;
}

} // namespace halvaro::bench

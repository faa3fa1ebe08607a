#include "http_responder_internal.hpp"

#include <halvaro/async/executor.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace halvaro::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (boost::beast::iequals(field, name)) {
            return value;
        }
    }
    return std::nullopt;
}

void ChunkGate::release(std::size_t pieces) {
    std::function<void()> wake;
    {
        const std::lock_guard lock(mutex_);
        released_ += pieces;
        if (waiting_for_ && *waiting_for_ < released_) {
            wake = std::move(wake_);
            wake_ = nullptr;
            waiting_for_.reset();
        }
    }
    if (wake) {
        wake();
    }
}

std::size_t ChunkGate::released() const {
    const std::lock_guard lock(mutex_);
    return released_;
}

bool ChunkGate::ready_or_notify(std::size_t index, std::function<void()> wake) {
    const std::lock_guard lock(mutex_);
    if (index < released_) {
        return true;
    }
    waiting_for_ = index;
    wake_ = std::move(wake);
    return false;
}

void ChunkGate::forget() {
    const std::lock_guard lock(mutex_);
    waiting_for_.reset();
    wake_ = nullptr;
}

Reply Reply::text(unsigned status, std::string body) {
    return {.status = status, .headers = {{"Content-Type", "text/plain"}}, .body = std::move(body)};
}

Reply Reply::json(unsigned status, std::string body) {
    return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

Reply Reply::redirect(unsigned status, std::string location) {
    return {.status = status, .headers = {{"Location", std::move(location)}}};
}

namespace detail {
namespace {

template <class Body>
void start_head(http::response<Body>& res, const Reply& reply, unsigned version, bool keep_alive) {
    res.version(version);
    res.result(reply.status);
    res.keep_alive(keep_alive);
    for (const auto& [name, value] : reply.headers) {
        res.insert(name, value);
    }
}

// Waits until `gate` lets piece `index` go: false when the server stops first.
async::Awaitable<bool> pass_gate(std::shared_ptr<Connection> c, std::shared_ptr<ChunkGate> gate,
                                 std::size_t index) {
    for (;;) {
        if (c->stopping()) {
            co_return false;
        }
        // The wake is posted, so it runs here only once this coroutine waits on the timer.
        const auto executor = c->socket.get_executor();
        const bool ready =
            gate->ready_or_notify(index, [executor, c] { asio::post(executor, [c] { c->timer.cancel(); }); });
        if (ready) {
            co_return true;
        }
        c->timer.expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await c->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        gate->forget();
    }
}

// `reply.chunks` with chunked transfer, spaced by the delay and held back by the gate, once or without end.
async::Awaitable<After> write_chunked(std::shared_ptr<Connection> c, Reply reply, unsigned version,
                                      bool keep_alive) {
    http::response<http::empty_body> res;
    start_head(res, reply, version, keep_alive);
    res.chunked(true);
    http::response_serializer<http::empty_body> head(res);
    co_await http::async_write_header(c->stream, head, asio::use_awaitable);
    std::size_t index = 0;
    // An endless body of empty pieces would be no body at all: it ends as a finite one does.
    do {
        for (const std::string& piece : reply.chunks) {
            if (piece.empty()) {
                continue; // an empty chunk would end the body
            }
            // The pause also ends an endless body once the server stops.
            if (index > 0) {
                const bool go_on = co_await pause(c, reply.chunk_delay);
                if (!go_on) {
                    co_return After::close_hard;
                }
            }
            if (reply.chunk_gate) {
                const bool open = co_await pass_gate(c, reply.chunk_gate, index);
                if (!open) {
                    co_return After::close_hard;
                }
            }
            ++index;
            co_await asio::async_write(c->stream, http::make_chunk(asio::buffer(piece)), asio::use_awaitable);
        }
    } while (reply.endless_chunks && index > 0);
    co_await asio::async_write(c->stream, http::make_chunk_last(), asio::use_awaitable);
    co_return res.keep_alive() ? After::next_request : After::close;
}

// The whole body announced, only its first bytes sent, then the connection cut or stalled; a cut wins over a
// stall.
async::Awaitable<After> write_part_of_body(std::shared_ptr<Connection> c, Reply reply, unsigned version,
                                           bool keep_alive) {
    const bool stall = !reply.close_after_body_bytes;
    const std::size_t sent = stall ? *reply.stall_after_body_bytes : *reply.close_after_body_bytes;
    http::response<http::empty_body> res;
    start_head(res, reply, version, keep_alive);
    res.content_length(reply.body.size());
    http::response_serializer<http::empty_body> head(res);
    co_await http::async_write_header(c->stream, head, asio::use_awaitable);
    const std::size_t part = std::min(sent, reply.body.size());
    co_await asio::async_write(c->stream, asio::buffer(reply.body.data(), part), asio::use_awaitable);
    if (stall) {
        co_await drain(c);
    }
    co_return After::close_hard;
}

// `piece` over and over, `total` bytes of it, in writes of about 64 KiB so that loopback carries it at full
// speed; ends early once the server stops.
async::Awaitable<void> write_repeated(std::shared_ptr<Connection> c, std::string piece, std::size_t total) {
    if (piece.empty()) {
        co_return;
    }
    std::string block;
    while (block.size() < 65536) {
        block += piece;
    }
    for (std::size_t sent = 0; sent < total && !c->stopping();) {
        const std::size_t part = std::min(block.size(), total - sent);
        co_await asio::async_write(c->stream, asio::buffer(block.data(), part), asio::use_awaitable);
        sent += part;
    }
}

async::Awaitable<After> write_reply(std::shared_ptr<Connection> c, Reply reply, unsigned version,
                                    bool keep_alive) {
    const bool on_time = co_await pause(c, reply.head_delay);
    if (!on_time) {
        co_return After::close_hard;
    }
    if (reply.silent) {
        co_await drain(c);
        co_return After::close_hard;
    }
    if (reply.raw) {
        co_await asio::async_write(c->stream, asio::buffer(*reply.raw), asio::use_awaitable);
        co_await write_repeated(c, std::move(reply.raw_repeat), reply.raw_repeat_bytes);
        co_return After::close;
    }
    if (!reply.chunks.empty()) {
        const After after = co_await write_chunked(c, std::move(reply), version, keep_alive);
        co_return after;
    }
    if (reply.close_after_body_bytes || reply.stall_after_body_bytes) {
        const After after = co_await write_part_of_body(c, std::move(reply), version, keep_alive);
        co_return after;
    }
    http::response<http::string_body> res;
    start_head(res, reply, version, keep_alive);
    res.body() = std::move(reply.body);
    res.prepare_payload();
    co_await http::async_write(c->stream, res, asio::use_awaitable);
    co_return res.keep_alive() || (reply.ignore_own_close && keep_alive) ? After::next_request : After::close;
}

} // namespace

void HttpResponder::on(std::string method, std::string target, RouteHandler handler) {
    const std::lock_guard lock(mutex_);
    routes_.insert_or_assign({std::move(method), std::move(target)}, std::move(handler));
}

std::vector<RecordedRequest> HttpResponder::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpResponder::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return request_recorded_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

async::Awaitable<After> HttpResponder::answer(std::shared_ptr<Connection> c,
                                              http::request<http::string_body> request) {
    RecordedRequest recorded{.method = std::string(request.method_string()),
                             .target = std::string(request.target()),
                             .headers = {},
                             .body = request.body(),
                             .connection = c->id};
    for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const RouteHandler handler = record(recorded);
    Reply reply = handler ? handler(recorded) : Reply{.status = 404};

    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    const After after = co_await write_reply(c, std::move(reply), version, keep_alive);
    co_return after;
}

RouteHandler HttpResponder::record(const RecordedRequest& request) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
    request_recorded_.notify_all();
    const auto route = routes_.find({request.method, request.target});
    return route == routes_.end() ? RouteHandler() : route->second;
}

} // namespace detail
} // namespace halvaro::testing

#include "idle_connections.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <array>
#include <iterator>

namespace halvaro::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

bool still_open(Connection& connection) {
    auto& socket = connection.lowest().socket();
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
        return false;
    }
    std::array<char, 1> byte{};
    (void)socket.receive(asio::buffer(byte), tcp::socket::message_peek, ec);
    return ec == asio::error::would_block;
}

std::optional<Connection> IdleConnections::take(const std::shared_ptr<const Owner>& owner,
                                                const std::string& origin, Clock::duration limit) {
    std::list<Entry> closing;
    std::optional<Connection> found;
    {
        const std::lock_guard lock(mutex_);
        sweep(Clock::now() - limit, closing);
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
            if (entry->owner == owner.get() && entry->origin == origin) {
                found.emplace(std::move(entry->connection));
                entries_.erase(std::next(entry).base());
                break;
            }
        }
    }
    return found;
}

void IdleConnections::give(const std::shared_ptr<const Owner>& owner, std::string origin,
                           Connection connection, std::size_t most, Clock::duration limit) {
    std::list<Entry> closing;
    const std::lock_guard lock(mutex_);
    sweep(Clock::now() - limit, closing);
    const auto owned =
        std::ranges::count_if(entries_, [&](const Entry& e) { return e.owner == owner.get(); });
    if (static_cast<std::size_t>(owned) >= most) {
        const auto oldest =
            std::ranges::find_if(entries_, [&](const Entry& e) { return e.owner == owner.get(); });
        closing.splice(closing.end(), entries_, oldest);
    }
    Entry& kept = entries_.emplace_back();
    kept.weak_owner = owner;
    kept.owner = owner.get();
    kept.origin = std::move(origin);
    kept.connection.take_over(std::move(connection));
    kept.since = Clock::now();
}

void IdleConnections::shutdown() {
    std::list<Entry> closing;
    const std::lock_guard lock(mutex_);
    closing.swap(entries_);
}

void IdleConnections::sweep(Clock::time_point oldest, std::list<Entry>& closing) {
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        const auto next = std::next(entry);
        if (entry->since < oldest || entry->weak_owner.expired()) {
            closing.splice(closing.end(), entries_, entry);
        }
        entry = next;
    }
}

} // namespace halvaro::net::detail

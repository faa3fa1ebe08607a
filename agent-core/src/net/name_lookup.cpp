#include <halvaro/async/channel.hpp>
#include <halvaro/net/name_lookup.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace halvaro::net {

namespace asio = boost::asio;
using support::Result;
using tcp = asio::ip::tcp;

namespace {

// The endpoint itself when `host` is an address and `port` a port number; nothing otherwise.
std::optional<tcp::endpoint> numeric_endpoint(const std::string& host, const std::string& port) {
    unsigned short number = 0;
    const char* const end = port.data() + port.size();
    const auto [stop, parse_error] = std::from_chars(port.data(), end, number);
    if (port.empty() || parse_error != std::errc() || stop != end) {
        return std::nullopt;
    }
    boost::system::error_code not_an_address;
    const auto address = asio::ip::make_address(host, not_an_address);
    if (not_an_address) {
        return std::nullopt;
    }
    return tcp::endpoint(address, number);
}

} // namespace

Result<Endpoints> system_name_lookup(const std::string& host, const std::string& port) {
    // The synchronous resolver calls getaddrinfo on the calling thread; its context runs nothing.
    asio::io_context unused;
    tcp::resolver resolver(unused);
    boost::system::error_code error;
    const auto results = resolver.resolve(host, port, error);
    if (error) {
        return support::fail(error.message());
    }
    Endpoints endpoints;
    for (const auto& entry : results) {
        endpoints.push_back(entry.endpoint());
    }
    return endpoints;
}

async::Awaitable<Result<Endpoints>> resolve(std::string host, std::string port, NameLookup lookup) {
    if (auto numeric = numeric_endpoint(host, port)) {
        co_return Endpoints{*numeric};
    }
    if (!lookup) {
        lookup = system_name_lookup;
    }
    // The thread holds the only sender and the caller the receiver, so either may go first: an answer for
    // a caller that has left is refused by the channel and dropped with the thread.
    auto channel = async::channel<Result<Endpoints>>();
    async::Sender<Result<Endpoints>> answer = std::move(channel.first);
    async::Receiver<Result<Endpoints>> answers = std::move(channel.second);
    try {
        std::thread looking_up([lookup = std::move(lookup), host, port, answer = std::move(answer)] {
            Result<Endpoints> found = support::fail("the name lookup failed");
            try {
                found = lookup(host, port);
            } catch (const std::exception& e) {
                found = support::fail(e.what());
            } catch (...) {
                // Nothing escapes the thread; the caller learns of the failure as an answer.
            }
            static_cast<void>(answer.send(std::move(found)));
        });
        // Detached by design: a system lookup cannot be interrupted, so nothing could stop or join the
        // thread without waiting out the lookup; the channel above is all that joins it to the caller.
        looking_up.detach();
    } catch (const std::system_error& e) {
        co_return support::fail(std::string("dns error: ") + e.what());
    }
    auto received = co_await answers.receive();
    if (!received) {
        co_return support::fail("dns error: the name lookup ended without an answer");
    }
    if (!*received) {
        co_return support::fail("dns error: " + received->error().chain());
    }
    co_return std::move(**received);
}

} // namespace halvaro::net

#include <halvaro/testing/socket_stream.hpp>

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace halvaro::testing {

SocketStream::SocketStream(tcp::socket& socket)
    : socket_(&socket) {}

SocketStream::SocketStream(tcp::socket& socket, boost::asio::ssl::context& tls)
    : socket_(&socket)
    , tls_(std::in_place, socket, tls) {}

void SocketStream::start_read(const ReadPieces& pieces, IoHandler handler) {
    if (tls_) {
        tls_->async_read_some(pieces, std::move(handler));
        return;
    }
    socket_->async_read_some(pieces, std::move(handler));
}

void SocketStream::start_write(const WritePieces& pieces, IoHandler handler) {
    if (tls_) {
        tls_->async_write_some(pieces, std::move(handler));
        return;
    }
    socket_->async_write_some(pieces, std::move(handler));
}

void SocketStream::start_teardown(boost::beast::role_type role, TeardownHandler handler) {
    if (tls_) {
        boost::beast::async_teardown(role, *tls_, std::move(handler));
        return;
    }
    boost::beast::websocket::async_teardown(role, *socket_, std::move(handler));
}

} // namespace halvaro::testing

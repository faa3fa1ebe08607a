#include <halvaro/testing/closed_port.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace halvaro::testing {

ClosedPort::ClosedPort(std::uint16_t port)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    // sockaddr_in and sockaddr are the C socket interface's layout-compatible pair.
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (::bind(fd_, generic, size) != 0 || ::getsockname(fd_, generic, &size) != 0) {
        const int code = errno;
        ::close(fd_);
        throw std::system_error(code, std::generic_category(), "binding a loopback port");
    }
    port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
    ::close(fd_);
}

std::string ClosedPort::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

} // namespace halvaro::testing

#pragma once

#include <cstdint>
#include <string>

namespace halvaro::testing {

// A loopback port that refuses connections for as long as this object lives: it is bound but never
// listens, so no other program can take it meanwhile.
class ClosedPort {
public:
    ClosedPort()
        : ClosedPort(0) {}
    // `port` itself (0: a free one the system picks); throws std::system_error when it cannot be bound, as
    // when another program holds it.
    explicit ClosedPort(std::uint16_t port);
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] std::string base_url() const; // "http://127.0.0.1:PORT"

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace halvaro::testing

#pragma once

#include <halvaro/support/error.hpp>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace halvaro::net {

// The certificates a client trusts. Peers are verified against this set alone (with SNI and a host-name
// check); no certificate store of the system is consulted.
//
// Thread safety: read-only once built; any number of connections may use it at once.
class TlsTrust {
public:
    // The public root certificates that ship inside the program. Built once, on first use.
    [[nodiscard]] static std::shared_ptr<const TlsTrust> public_roots();
    // Trusts exactly the certificates in `pem` (tests pass a CA made at test time).
    [[nodiscard]] static support::Result<std::shared_ptr<const TlsTrust>> from_pem(std::string_view pem);

    [[nodiscard]] boost::asio::ssl::context& context() const noexcept { return *context_; }

private:
    [[nodiscard]] static support::Result<std::shared_ptr<const TlsTrust>> build(std::string_view pem);
    explicit TlsTrust(std::unique_ptr<boost::asio::ssl::context> context)
        : context_(std::move(context)) {}

    // OpenSSL takes the context non-const even for read-only use by new connections.
    std::unique_ptr<boost::asio::ssl::context> context_;
};

// Makes the client connection `ssl` name `host` in its hello (SNI, for host names only) and accept only a
// certificate issued for `host`: one of its DNS names, or one of its IP addresses when `host` is an IP
// literal (without brackets). Call before the TLS handshake; verification itself is on for every context
// that `TlsTrust` builds.
void expect_peer_host(SSL* ssl, const std::string& host);

} // namespace halvaro::net

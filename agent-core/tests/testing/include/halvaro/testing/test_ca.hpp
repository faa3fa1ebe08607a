#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvaro::testing {

// A certificate with its private key, both PEM-encoded (the key as PKCS#8).
struct CertifiedKey {
    std::string certificate_pem{};
    std::string private_key_pem{};
};

// The subject-alternative names of a server certificate. The defaults name the loopback server; give other
// names (or none) for a certificate that must not match the host a client checks.
struct ServerNames {
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ip_addresses{"127.0.0.1"}; // IPv4 or IPv6 text form
};

// A certificate authority made in memory when constructed (EC P-256, SHA-256 signatures, valid from an hour
// ago for a week). Two instances are unrelated: a client trusting one refuses servers issued by the other.
// Errors of the TLS library are thrown as std::runtime_error. Issuing is const and safe from any thread.
class TestCa {
public:
    explicit TestCa(std::string_view common_name = "Halvaro Test CA");

    // The CA certificate, which a client adds to its trusted roots.
    [[nodiscard]] const std::string& certificate_pem() const noexcept { return own_.certificate_pem; }

    // A fresh key with a leaf certificate for TLS servers, signed by this CA. The subject's common name is
    // the first DNS name, or a name no host has when there is none.
    [[nodiscard]] CertifiedKey issue_server_certificate(const ServerNames& names = {}) const;

private:
    CertifiedKey own_;
};

} // namespace halvaro::testing

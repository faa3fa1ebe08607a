#include <halvaro/net/tls.hpp>

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <stdexcept>

namespace halvaro::net {

namespace detail {
extern const std::string_view public_roots_pem;
} // namespace detail

namespace {

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown OpenSSL error";
    }
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    return buf.data();
}

support::Status add_certificates(boost::asio::ssl::context& context, std::string_view pem) {
    using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) {
        return support::fail(openssl_error_text());
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        const int ok = X509_STORE_add_cert(store, cert);
        X509_free(cert);
        if (ok != 1) {
            return support::fail("adding a trusted certificate: " + openssl_error_text());
        }
        ++added;
    }
    // Reading stops with an end-of-data error once the text is used up.
    ERR_clear_error();
    if (added == 0) {
        return support::fail("no certificate in the trusted set");
    }
    return {};
}

} // namespace

support::Result<std::shared_ptr<const TlsTrust>> TlsTrust::build(std::string_view pem) {
    auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // A TLS 1.2 server may ask for a new handshake as often as it likes, each costing the node a full key
    // exchange; none of the node's peers needs one (TLS 1.3 has none). Each request is answered with a
    // no_renegotiation alert: a server that insists ends the connection, and the request or connect in
    // progress fails with its alert ("sslv3 alert handshake failure" from OpenSSL's).
    SSL_CTX_set_options(context->native_handle(), SSL_OP_NO_RENEGOTIATION);
    if (auto added = add_certificates(*context, pem); !added) {
        return std::unexpected(std::move(added.error()));
    }
    return std::shared_ptr<const TlsTrust>(new TlsTrust(std::move(context)));
}

std::shared_ptr<const TlsTrust> TlsTrust::public_roots() {
    static const std::shared_ptr<const TlsTrust> roots = [] {
        auto trust = build(detail::public_roots_pem);
        // The bundle is generated at build time; a failure here is a broken build, not a run-time condition.
        if (!trust) {
            throw std::runtime_error("loading the shipped root certificates: " + trust.error().chain());
        }
        return *trust;
    }();
    return roots;
}

support::Result<std::shared_ptr<const TlsTrust>> TlsTrust::from_pem(std::string_view pem) {
    return build(pem);
}

void expect_peer_host(SSL* ssl, const std::string& host) {
    boost::system::error_code not_ip;
    boost::asio::ip::make_address(host, not_ip);
    if (!not_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        // SSL_set_tlsext_host_name is a macro with an old-style cast; this is its expansion.
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(host.c_str()));
        SSL_set1_host(ssl, host.c_str());
    }
}

} // namespace halvaro::net

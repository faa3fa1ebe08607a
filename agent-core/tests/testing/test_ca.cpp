#include <halvaro/testing/test_ca.hpp>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace halvaro::testing {

namespace {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME_free>>;
using AsnStringPtr = std::unique_ptr<ASN1_STRING, Deleter<ASN1_STRING_free>>;

constexpr long valid_before_now_seconds = 60L * 60;
constexpr long valid_after_now_seconds = 7L * 24 * 60 * 60;
constexpr int serial_bits = 63;

[[noreturn]] void fail_with_openssl(std::string what) {
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        what += ": ";
        what += text;
    }
    throw std::runtime_error(what);
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail_with_openssl(what);
    }
}

KeyPtr make_key() {
    const KeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    check(context != nullptr, "creating an EC key context");
    check(EVP_PKEY_keygen_init(context.get()) == 1, "starting EC key generation");
    check(EVP_PKEY_CTX_set_group_name(context.get(), "P-256") == 1, "choosing the P-256 curve");
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_generate(context.get(), &key) == 1, "generating an EC key");
    return KeyPtr(key);
}

std::string drain(BIO* bio) {
    std::string text(BIO_ctrl_pending(bio), '\0');
    check(BIO_read(bio, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size()),
          "reading PEM text");
    return text;
}

std::string certificate_to_pem(X509* cert) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate as PEM");
    return drain(bio.get());
}

std::string key_to_pem(EVP_PKEY* key) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing a private key as PEM");
    return drain(bio.get());
}

CertPtr certificate_from_pem(const std::string& pem) {
    const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    check(cert != nullptr, "reading the CA certificate");
    return cert;
}

KeyPtr key_from_pem(const std::string& pem) {
    const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    check(key != nullptr, "reading the CA key");
    return key;
}

// Version 3, a random serial, the validity window, the public key and the subject's common name.
CertPtr start_certificate(EVP_PKEY* key, const std::string& common_name) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "creating a certificate");
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "setting the certificate version");

    const BignumPtr serial(BN_new());
    check(serial && BN_rand(serial.get(), serial_bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
          "drawing a serial number");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
          "setting the serial number");

    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -valid_before_now_seconds) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_after_now_seconds) != nullptr,
          "setting the validity window");
    check(X509_set_pubkey(cert.get(), key) == 1, "setting the public key");

    X509_NAME* subject = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                     0) == 1,
          "setting the common name");
    return cert;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    const ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    check(extension && X509_add_ext(cert, extension.get(), -1) == 1, "adding a certificate extension");
}

void add_subject_alt_names(X509* cert, const ServerNames& names) {
    if (names.dns_names.empty() && names.ip_addresses.empty()) {
        return;
    }
    const GeneralNamesPtr all(sk_GENERAL_NAME_new_null());
    check(all != nullptr, "creating the alternative names");
    const auto push = [&all](int type, AsnStringPtr value) {
        GeneralNamePtr name(GENERAL_NAME_new());
        check(name != nullptr, "creating an alternative name");
        GENERAL_NAME_set0_value(name.get(), type, value.release());
        check(sk_GENERAL_NAME_push(all.get(), name.get()) > 0, "adding an alternative name");
        static_cast<void>(name.release()); // now owned by the stack
    };
    for (const std::string& dns : names.dns_names) {
        AsnStringPtr value(ASN1_IA5STRING_new());
        check(value && ASN1_STRING_set(value.get(), dns.data(), static_cast<int>(dns.size())) == 1,
              "encoding a DNS name");
        push(GEN_DNS, std::move(value));
    }
    for (const std::string& ip : names.ip_addresses) {
        AsnStringPtr value(a2i_IPADDRESS(ip.c_str()));
        check(value != nullptr, ("encoding the IP address " + ip).c_str());
        push(GEN_IPADD, std::move(value));
    }
    check(X509_add1_ext_i2d(cert, NID_subject_alt_name, all.get(), 0, X509V3_ADD_DEFAULT) == 1,
          "adding the alternative names");
}

} // namespace

TestCa::TestCa(std::string_view common_name) {
    const KeyPtr key = make_key();
    const CertPtr cert = start_certificate(key.get(), std::string(common_name));
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "setting the issuer");
    add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing the CA certificate");
    own_ = {.certificate_pem = certificate_to_pem(cert.get()), .private_key_pem = key_to_pem(key.get())};
}

CertifiedKey TestCa::issue_server_certificate(const ServerNames& names) const {
    const CertPtr issuer = certificate_from_pem(own_.certificate_pem);
    const KeyPtr issuer_key = key_from_pem(own_.private_key_pem);

    const KeyPtr key = make_key();
    const std::string common_name = names.dns_names.empty() ? "unnamed.invalid" : names.dns_names.front();
    const CertPtr cert = start_certificate(key.get(), common_name);
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get())) == 1, "setting the issuer");
    add_extension(cert.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), issuer.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), issuer.get(), NID_subject_key_identifier, "hash");
    add_extension(cert.get(), issuer.get(), NID_authority_key_identifier, "keyid:always");
    add_subject_alt_names(cert.get(), names);
    check(X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) > 0, "signing the server certificate");
    return {.certificate_pem = certificate_to_pem(cert.get()), .private_key_pem = key_to_pem(key.get())};
}

} // namespace halvaro::testing

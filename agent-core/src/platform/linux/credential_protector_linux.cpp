/*
 * Keeps credentials encrypted at rest under a random 256-bit key held in a private file beneath
 * the per-user local data folder. protect reads that key or, when no file exists, generates one
 * and publishes it with an exclusive create, so that racing processes end up sharing one key; it
 * then seals with AES-256-GCM into nonce, ciphertext and tag. unprotect and try_unprotect only
 * read the key and never create it, and try_unprotect sorts failures into an unreadable key, a
 * missing key, or a refused sealed value. Key files are read through read_own_file, which narrows
 * loose permissions, and a KeyFileNotice reports that at most once per notice object.
 */
#include <halvaro/platform/credential_protector.hpp>
#include <halvaro/platform/platform.hpp>
#include <halvaro/platform/private_files.hpp>
#include <halvaro/support/utf8.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace halvaro::platform {
namespace {

using support::fail;
using support::Result;

// The sealed layout is nonce, then ciphertext, then tag, so a sealed value is exactly 28 bytes
// longer than its plaintext.
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

// Wiped when it goes out of scope, so the key does not linger in freed memory.
struct Key {
    Key() = default;
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

    std::array<unsigned char, key_size> bytes{};
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string lossy(const std::filesystem::path& path) {
    return support::lossy_utf8(path.native());
}

// Takes the oldest queued OpenSSL error and then clears the whole queue, so leftover errors are
// not reported by the next failure.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown OpenSSL error";
    }
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
}

void say_narrowed(KeyFileNotice* notice, const std::filesystem::path& file, unsigned former_mode) {
    if (notice == nullptr) {
        return;
    }
    // Any group or other read bit picks "readable", otherwise the open bit was a write bit: 0644
    // says readable, 0620 says writable.
    const char* const open_to = (former_mode & (S_IRGRP | S_IROTH)) != 0 ? "readable" : "writable";
    notice->say("credential key file " + lossy(file) + " was " + open_to +
                " by others; narrowed to owner-only");
}

// The key in `file`, or nothing when no file is there.
Result<std::optional<Key>> read_key(const std::filesystem::path& file, KeyFileNotice* notice) {
    // read_own_file yields an empty optional for a missing file and an error for a file owned by
    // another user, which is surfaced here with the path added.
    auto read = read_own_file(file);
    if (!read) {
        return support::with_context<std::optional<Key>>(std::unexpected(std::move(read.error())),
                                                         "reading credential key " + lossy(file));
    }
    if (!*read) {
        return std::optional<Key>{};
    }
    std::string& content = (*read)->content;
    if (const auto former = (*read)->narrowed_from) {
        say_narrowed(notice, file, *former);
    }
    if (content.size() != key_size) {
        // Never replaced: whatever it protected would be lost for good.
        wipe(content);
        return fail("credential key " + lossy(file) + " is damaged");
    }
    Key key;
    // The key is copied out and the file content wiped at once, so only the Key object, which
    // cleanses itself, still holds the bytes.
    std::memcpy(key.bytes.data(), content.data(), key_size);
    wipe(content);
    return std::optional<Key>{key};
}

Result<Key> read_or_make_key(const std::filesystem::path& file, KeyFileNotice* notice) {
    auto existing = read_key(file, notice);
    if (!existing) {
        return std::unexpected(std::move(existing.error()));
    }
    if (*existing) {
        return **existing;
    }
    const std::string making = "creating credential key " + lossy(file);
    Key fresh;
    // The key is drawn before any folder or file is created, so a random-source failure leaves
    // nothing on disk.
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
        return std::unexpected(support::Error(openssl_error()).with_context(making));
    }
    if (auto made = create_private_directories(file.parent_path()); !made) {
        return std::unexpected(std::move(made.error()).with_context(making));
    }
    const std::string_view bytes(reinterpret_cast<const char*>(fresh.bytes.data()), fresh.bytes.size());
    // false means the name already existed; the file is written in full before it appears, so a
    // reader never sees a partial key.
    auto created = create_file_exclusively(file, bytes);
    if (!created) {
        return std::unexpected(std::move(created.error()).with_context(making));
    }
    if (*created) {
        return fresh;
    }
    // Another process published its key first: use that one, so that both protect under the same key.
    auto theirs = read_key(file, notice);
    if (!theirs) {
        return std::unexpected(std::move(theirs.error()));
    }
    // The name was taken at create time but no file is found now, so there is no key to fall back
    // on.
    if (!*theirs) {
        return fail("credential key " + lossy(file) + " disappeared while being created");
    }
    return **theirs;
}

Result<CredentialProtector::Bytes> seal(const Key& key, std::string_view plain) {
    // Keeps plain.size() within int for the EVP calls below.
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - tag_size) {
        return fail("credential too long to protect");
    }
    // A 5-byte credential gives 12 + 5 + 16 = 33 bytes.
    CredentialProtector::Bytes out(nonce_size + plain.size() + tag_size);
    unsigned char* nonce = out.data();
    unsigned char* cipher_text = nonce + nonce_size;
    unsigned char* tag = cipher_text + plain.size();
    // A fresh random nonce is drawn for every seal, so sealing the same credential twice gives
    // different bytes.
    if (RAND_bytes(nonce, static_cast<int>(nonce_size)) != 1) {
        return fail(openssl_error());
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    // The cipher is chosen without a key, the nonce length is set, then key and nonce are
    // supplied; Final must run before the tag can be read.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher_text, &written,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher_text + written, &final_written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) != 1) {
        return fail(openssl_error());
    }
    return out;
}

Result<std::string> open_sealed(const Key& key, const CredentialProtector::Bytes& sealed) {
    // Every failure gives the same message and drops queued OpenSSL errors, so a wrong key and
    // altered bytes cannot be told apart.
    const auto refused = [] {
        ERR_clear_error();
        return fail("protected credential cannot be unprotected: altered, or protected under another key");
    };
    // Fewer than 28 bytes cannot hold a nonce and a tag; the upper bound keeps every length within
    // int.
    if (sealed.size() < nonce_size + tag_size || sealed.size() > static_cast<std::size_t>(INT_MAX)) {
        return refused();
    }
    // A 33-byte sealed value holds 33 - 12 - 16 = 5 plaintext bytes.
    const std::size_t length = sealed.size() - nonce_size - tag_size;
    const unsigned char* nonce = sealed.data();
    const unsigned char* cipher_text = nonce + nonce_size;
    // OpenSSL takes the expected tag through a non-const pointer but only reads it.
    std::array<unsigned char, tag_size> tag{};
    std::memcpy(tag.data(), cipher_text + length, tag_size);

    std::string plain(length, '\0');
    auto* plain_bytes = reinterpret_cast<unsigned char*>(plain.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    // The expected tag is set after the ciphertext is fed and before Final, which is where a tag
    // mismatch makes the call fail.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain_bytes, &written, cipher_text, static_cast<int>(length)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain_bytes + written, &final_written) != 1) {
        // Plaintext decrypted before the tag check failed is cleansed rather than returned.
        wipe(plain);
        return refused();
    }
    return plain;
}

Result<std::string> no_key_folder() {
    return fail("no per-user data folder to keep the credential key in");
}

} // namespace

// One notice for the whole process, so its said_ flag is shared: the narrowing message reaches
// stderr once, however many protectors use it.
std::shared_ptr<KeyFileNotice> KeyFileNotice::standard_error() {
    static const auto notice = std::make_shared<KeyFileNotice>([](std::string_view line) {
        const std::string text = std::string(line) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    });
    return notice;
}

void KeyFileNotice::say(std::string_view line) {
    // exchange sets the flag and returns its old value in one step, so even concurrent callers
    // write at most one line.
    if (!said_.exchange(true)) {
        write_(line);
    }
}

// Without a data folder the protector has no key file, and every call fails then rather than here.
CredentialProtector CredentialProtector::for_current_user() {
    auto folder = local_data_dir();
    if (!folder) {
        return CredentialProtector();
    }
    return CredentialProtector(*folder / "halvaro-agent" / "credentials.key");
}

Result<CredentialProtector::Bytes> CredentialProtector::protect(std::string_view plain) const {
    if (!key_file_) {
        return std::unexpected(no_key_folder().error());
    }
    // Only protect may create the key, so unprotecting never leaves a new key file behind.
    auto key = read_or_make_key(*key_file_, notice_.get());
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    return seal(*key, plain);
}

Result<std::string> CredentialProtector::unprotect(const Bytes& sealed) const {
    auto plain = try_unprotect(sealed);
    if (!plain) {
        return std::unexpected(std::move(plain.error().error));
    }
    return std::move(*plain);
}

std::expected<std::string, CredentialProtector::Failure>
CredentialProtector::try_unprotect(const Bytes& sealed) const {
    using Reason = Failure::Reason;
    if (!key_file_) {
        return std::unexpected(Failure{Reason::key_unreadable, no_key_folder().error()});
    }
    auto key = read_key(*key_file_, notice_.get());
    if (!key) {
        return std::unexpected(Failure{Reason::key_unreadable, std::move(key.error())});
    }
    // A missing key file is its own reason, apart from one that exists but cannot be read.
    if (!*key) {
        return std::unexpected(
            Failure{Reason::no_key, support::Error("no credential key at " + lossy(*key_file_))});
    }
    auto plain = open_sealed(**key, sealed);
    if (!plain) {
        return std::unexpected(Failure{Reason::refused, std::move(plain.error())});
    }
    return std::move(*plain);
}

} // namespace halvaro::platform

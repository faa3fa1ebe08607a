#pragma once

#include <halvaro/support/error.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvaro::platform {

// Protects short secrets (keys, tokens, passwords) for the current user, so that a copy of the protected
// bytes is useless to another user or on another machine. On Linux the bytes are AES-256-GCM sealed under
// a random 32-byte key of the user's own, kept in a key file that only its owner can read; the protected
// form is nonce (12 bytes) || ciphertext || tag (16 bytes).
//
// The key file is made on the first `protect`, published whole (a reader never sees part of a key); when
// another process makes it first, its key is used. `unprotect` never makes a key. Thread-safe; no state
// beyond the key file's path.
class CredentialProtector {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Why `try_unprotect` failed.
    struct Failure {
        enum class Reason {
            no_key,         // no key file: nothing here can open the bytes, now or later
            key_unreadable, // the key is there but cannot be read, or is damaged; it may be mended
            refused,        // the bytes were not protected under this key (another user or machine, altered)
        };
        Reason reason;
        support::Error error;
    };

    explicit CredentialProtector(std::filesystem::path key_file)
        : key_file_(std::move(key_file)) {}

    // The current user's protector, keyed in the local application-data folder. Without such a folder no
    // key can be had, and every operation fails.
    [[nodiscard]] static CredentialProtector for_current_user();

    // Fails when no key can be read or made, or when the encryption fails.
    [[nodiscard]] support::Result<Bytes> protect(std::string_view plain) const;

    // Fails when there is no key, or when the bytes were not protected under it (another user or machine,
    // altered, cut short).
    [[nodiscard]] support::Result<std::string> unprotect(const Bytes& sealed) const;

    // As `unprotect`, and says whether the fault lies with the key or with the bytes. Without a per-user
    // data folder the key cannot be had: `key_unreadable`.
    [[nodiscard]] std::expected<std::string, Failure> try_unprotect(const Bytes& sealed) const;

private:
    CredentialProtector() = default;

    std::optional<std::filesystem::path> key_file_;
};

} // namespace halvaro::platform

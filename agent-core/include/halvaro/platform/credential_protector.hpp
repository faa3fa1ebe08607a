#pragma once

#include <halvaro/support/error.hpp>

#include <cstdint>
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

private:
    CredentialProtector() = default;

    std::optional<std::filesystem::path> key_file_;
};

} // namespace halvaro::platform

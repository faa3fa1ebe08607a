#pragma once

#include <halvaro/support/error.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvaro::platform {

// Where protectors say that they narrowed a key file that others could open: `write` gets the first such
// line only, however many protectors share the notice and from whichever thread they say it.
class KeyFileNotice {
public:
    explicit KeyFileNotice(std::function<void(std::string_view line)> write)
        : write_(std::move(write)) {}

    // The process's own, on standard error: the process says it once at most.
    [[nodiscard]] static std::shared_ptr<KeyFileNotice> standard_error();

    void say(std::string_view line);

private:
    std::atomic<bool> said_{false};
    std::function<void(std::string_view)> write_;
};

// Protects short secrets (keys, tokens, passwords) for the current user, so that a copy of the protected
// bytes is useless to another user or on another machine. On Linux the bytes are AES-256-GCM sealed under
// a random 32-byte key of the user's own, kept in a key file that only its owner can read; the protected
// form is nonce (12 bytes) || ciphertext || tag (16 bytes).
//
// The key file is made on the first `protect`, published whole (a reader never sees part of a key); when
// another process makes it first, its key is used. `unprotect` never makes a key. A key file is used only
// when it belongs to the current (effective) user, checked on the opened file, and is no symbolic link:
// another user's key, or a link in the key file's place (it could name any file), is a key that cannot be
// read, and is left as it is; one of the user's own that others may open is narrowed to the owner's
// permissions, said once through the notice. Thread-safe; no state beyond the key file's path and
// the notice.
class CredentialProtector {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Why `try_unprotect` failed.
    struct Failure {
        enum class Reason {
            no_key,         // no key file: nothing here can open the bytes, now or later
            key_unreadable, // the key is there but cannot be read, is damaged, is another user's or is a
                            // link; it may be mended
            refused,        // the bytes were not protected under this key (another user or machine, altered)
        };
        Reason reason;
        support::Error error;
    };

    explicit CredentialProtector(std::filesystem::path key_file,
                                 std::shared_ptr<KeyFileNotice> notice = KeyFileNotice::standard_error())
        : key_file_(std::move(key_file))
        , notice_(std::move(notice)) {}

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
    std::shared_ptr<KeyFileNotice> notice_; // null: says nothing
};

} // namespace halvaro::platform

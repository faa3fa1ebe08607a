#pragma once

#include "halvaro/app/launch_request.hpp"

#include <halvaro/platform/unique_fd.hpp>
#include <halvaro/support/error.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// One running instance per user and identifier. The first launch claims the identifier and listens; a
// later one hands its working folder and arguments to it and ends. The claim lasts as long as the
// process: the system drops it when the process ends, however it ends.
namespace halvaro::app {

// Held by the primary instance for its whole life. Move-only.
// Thread: one thread at a time (the main thread, in the program).
class InstanceGuard {
public:
    InstanceGuard(InstanceGuard&& other) noexcept;
    InstanceGuard& operator=(InstanceGuard&& other) noexcept;
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    ~InstanceGuard();

    // The listening socket, non-blocking and close-on-exec: readable when a launch waits.
    [[nodiscard]] int fd() const noexcept { return listener_.get(); }

    // Takes one waiting connection and answers it. Nullopt when none waits, when the peer is another user,
    // or when what it sends is not a launch request (or does not arrive within a short bound); the peer
    // then learns that it was not taken. Never blocks for longer than that bound.
    [[nodiscard]] std::optional<LaunchRequest> accept();

private:
    friend class InstanceClaim;
    InstanceGuard(platform::UniqueFd lock, platform::UniqueFd listener,
                  std::filesystem::path socket_path) noexcept
        : lock_(std::move(lock))
        , listener_(std::move(listener))
        , socket_path_(std::move(socket_path)) {}

    // Declared in the order they are taken: the listener goes before the lock.
    platform::UniqueFd lock_;
    platform::UniqueFd listener_;
    std::filesystem::path socket_path_; // removed on destruction, while the lock is still held
};

// Another instance runs and got our request: the program exits 0.
struct HandedOver {};

struct SingleInstanceOptions {
    std::string identifier;
    // The folder that holds the per-identifier folder. Default: $XDG_RUNTIME_DIR, or else this user's
    // cache folder ($XDG_CACHE_HOME, else ~/.cache). A socket path longer than a Unix socket address holds
    // is reached through the open folder, not cut short.
    std::optional<std::filesystem::path> runtime_dir;
    // How long a second launch waits for the running instance to take its request.
    std::chrono::milliseconds handover_limit{5000};
};

// Claims the identifier, or hands `self` to the instance that holds it. Fails when no folder is known for
// it (no runtime folder and no home folder), when the private folder cannot be made or is not this user's
// alone, or when the running instance does not take the request within `handover_limit`. Two launches at
// once: exactly one becomes the primary.
[[nodiscard]] support::Result<std::variant<InstanceGuard, HandedOver>>
claim_single_instance(const SingleInstanceOptions& options, const LaunchRequest& self);

// Whether a connection from `peer_uid` may hand a launch over to an instance running as `own_uid`.
[[nodiscard]] constexpr bool launch_peer_allowed(unsigned peer_uid, unsigned own_uid) noexcept {
    return peer_uid == own_uid;
}

} // namespace halvaro::app

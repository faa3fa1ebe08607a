#include "halvaro/app/single_instance.hpp"

#include <halvaro/platform/platform.hpp>
#include <halvaro/platform/private_folder.hpp>
#include <halvaro/platform/system_failure.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The claim is an flock on a file in a folder of this user's own; the kernel drops it when the process
// ends, however it ends, so a killed instance never blocks the next start. Beside it the primary listens on
// a Unix socket, which accepts only this user (SO_PEERCRED). Every descriptor is close-on-exec: a child
// that inherited the lock (the web view's processes) would keep the claim alive after the program died.
namespace halvaro::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view lock_name = "instance.lock";
constexpr std::string_view socket_name = "instance.socket";
constexpr std::size_t request_limit = std::size_t{1024} * 1024;
// How long the primary waits for a connected launch to send its request; it waits on the main thread.
constexpr std::chrono::milliseconds request_read_limit{1000};
constexpr std::string_view taken_reply = "ok";
constexpr std::string_view refused_reply = "no";

using platform::system_failure;
using platform::UniqueFd;

bool identifier_is_plain(std::string_view identifier) {
    if (identifier.empty() || identifier.starts_with('.')) {
        return false;
    }
    for (const char c : identifier) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '_';
        if (!plain) {
            return false;
        }
    }
    return true;
}

support::Result<std::filesystem::path> private_folder_path(const SingleInstanceOptions& options) {
    if (options.runtime_dir) {
        return *options.runtime_dir / options.identifier;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / options.identifier;
    }
    // Without a runtime folder: one in this user's cache folder, under the home folder, where no one else
    // can create the name first. A name in the shared temporary folder could be taken by another user
    // before the first start (a folder or a link of theirs), which would keep the window from starting.
    if (auto cache = platform::cache_dir()) {
        return *cache / options.identifier;
    }
    return support::fail("no folder for the instance's claim: neither XDG_RUNTIME_DIR nor a home folder is "
                         "known");
}

// The address of the socket at `path`, a file of the open `folder`. A path too long for sun_path (a deep home
// folder) is reached through this process's descriptor of the open folder instead, which names the same
// folder in a few bytes; never cut short.
support::Result<sockaddr_un> socket_address(const platform::PrivateFolder& folder,
                                            const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.native();
    if (text.size() >= sizeof(address.sun_path)) {
        text = "/proc/self/fd/" + std::to_string(folder.fd()) + "/" + path.filename().native();
    }
    if (text.size() >= sizeof(address.sun_path)) {
        return support::fail("the socket path " + path.native() + " is too long");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// Waits until `fd` is ready for `events`; false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{.fd = fd, .events = events, .revents = 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Writes all of `data` to the non-blocking socket `fd` before the deadline.
bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, deadline)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Reads the non-blocking socket `fd` to its end. Nullopt when the deadline passes first, more than `limit`
// bytes arrive, or the connection fails.
std::optional<std::string> receive_all(int fd, std::size_t limit, Clock::time_point deadline) {
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) {
            return data;
        }
        if (got > 0) {
            if (data.size() + static_cast<std::size_t>(got) > limit) {
                return std::nullopt;
            }
            data.append(buffer, static_cast<std::size_t>(got));
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(fd, POLLIN, deadline)) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
}

std::optional<unsigned> peer_uid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::nullopt;
    }
    return credentials.uid;
}

enum class Handover { taken, not_listening };

// Offers `request` to the instance listening at `address`, the socket at `socket_path`.
support::Result<Handover> hand_over(const sockaddr_un& address, const std::filesystem::path& socket_path,
                                    std::string_view request, Clock::time_point deadline,
                                    std::chrono::milliseconds limit) {
    UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!connection) {
        return system_failure("creating a socket", errno);
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's address type.
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // No socket yet (the holder is just starting, or has just ended) or a full backlog: try again.
        if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR) {
            return Handover::not_listening;
        }
        return system_failure("connecting to " + socket_path.string(), errno);
    }
    // The arguments go only to an instance of this same user.
    const auto listener = peer_uid(connection.get());
    if (!listener || !launch_peer_allowed(*listener, ::geteuid())) {
        return support::fail(socket_path.string() + " is held by another user");
    }
    if (!send_all(connection.get(), request, deadline)) {
        return support::fail("the running instance did not take the launch request within " +
                             std::to_string(limit.count()) + " ms");
    }
    ::shutdown(connection.get(), SHUT_WR);
    const auto reply = receive_all(connection.get(), 16, deadline);
    if (reply == taken_reply) {
        return Handover::taken;
    }
    if (reply == refused_reply) {
        return support::fail("the running instance refused the launch request");
    }
    if (!reply && Clock::now() >= deadline) {
        return support::fail("the running instance did not answer the launch request within " +
                             std::to_string(limit.count()) + " ms");
    }
    // Closed without an answer: the holder ended meanwhile. The lock tells.
    return Handover::not_listening;
}

} // namespace

// Builds guards for claim_single_instance, which cannot befriend the class by itself.
class InstanceClaim {
public:
    static InstanceGuard make(UniqueFd lock, UniqueFd listener, std::filesystem::path socket_path) {
        return {std::move(lock), std::move(listener), std::move(socket_path)};
    }
};

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept = default;

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
    if (this != &other) {
        // The old claim ends first, in its own order: socket file, listener, lock.
        InstanceGuard old(std::move(*this));
        lock_ = std::move(other.lock_);
        listener_ = std::move(other.listener_);
        socket_path_ = std::move(other.socket_path_);
    }
    return *this;
}

InstanceGuard::~InstanceGuard() {
    if (listener_) {
        // Still holding the lock (closed after the listener), so the socket file is ours to remove.
        ::unlink(socket_path_.c_str());
    }
}

std::optional<LaunchRequest> InstanceGuard::accept() {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection) {
        return std::nullopt;
    }
    const auto peer = peer_uid(connection.get());
    if (!peer || !launch_peer_allowed(*peer, ::geteuid())) {
        return std::nullopt; // closed without a word
    }
    const auto deadline = Clock::now() + request_read_limit;
    const auto bytes = receive_all(connection.get(), request_limit, deadline);
    auto request = bytes ? decode_launch_request(*bytes) : std::nullopt;
    if (!request) {
        (void)send_all(connection.get(), refused_reply, deadline);
        return std::nullopt;
    }
    if (!send_all(connection.get(), taken_reply, deadline)) {
        // The launch gave up waiting and will report a failure; it did not hand over.
        return std::nullopt;
    }
    return request;
}

support::Result<std::variant<InstanceGuard, HandedOver>>
claim_single_instance(const SingleInstanceOptions& options, const LaunchRequest& self) {
    if (!identifier_is_plain(options.identifier)) {
        return support::fail("\"" + options.identifier + "\" cannot name an instance");
    }
    const auto folder_path_or = private_folder_path(options);
    if (!folder_path_or) {
        return std::unexpected(folder_path_or.error());
    }
    const std::filesystem::path& folder_path = *folder_path_or;
    auto folder_or = platform::PrivateFolder::open(folder_path);
    if (!folder_or) {
        return std::unexpected(std::move(folder_or.error()));
    }
    const platform::PrivateFolder& folder = *folder_or;
    const std::filesystem::path socket_path = folder_path / socket_name;
    const auto address_or = socket_address(folder, socket_path);
    if (!address_or) {
        return std::unexpected(address_or.error());
    }
    const sockaddr_un& address = *address_or;

    UniqueFd lock(::openat(folder.fd(), std::string(lock_name).c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
        return system_failure("opening " + (folder_path / lock_name).string(), errno);
    }

    const std::string request = encode_launch_request(self);
    const auto deadline = Clock::now() + options.handover_limit;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            // A socket file left by an instance that was killed is replaced.
            if (::unlinkat(folder.fd(), std::string(socket_name).c_str(), 0) != 0 && errno != ENOENT) {
                return system_failure("removing " + socket_path.string(), errno);
            }
            UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (!listener) {
                return system_failure("creating a socket", errno);
            }
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's address type.
            if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                return system_failure("binding " + socket_path.string(), errno);
            }
            if (::listen(listener.get(), SOMAXCONN) != 0) {
                return system_failure("listening on " + socket_path.string(), errno);
            }
            return InstanceClaim::make(std::move(lock), std::move(listener), socket_path);
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return system_failure("locking " + (folder_path / lock_name).string(), errno);
        }
        const auto outcome = hand_over(address, socket_path, request, deadline, options.handover_limit);
        if (!outcome) {
            return std::unexpected(outcome.error());
        }
        if (*outcome == Handover::taken) {
            return HandedOver{};
        }
        if (Clock::now() >= deadline) {
            return support::fail("another instance holds " + (folder_path / lock_name).string() +
                                 " but does not listen on " + socket_path.string());
        }
        // The holder is between taking the lock and listening, or is ending: a moment's retry settles it.
        ::poll(nullptr, 0, std::min(10, remaining_ms(deadline)));
    }
}

} // namespace halvaro::app

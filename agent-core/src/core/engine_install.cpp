#include "ollama_setup_internal.hpp"

#include <halvaro/core/engine_install.hpp>
#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/platform/private_files.hpp>
#include <halvaro/platform/process.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace halvaro::core {

namespace asio = boost::asio;
using support::Error;
using support::Result;
using support::Status;

namespace {

// The vendor publishes one archive per architecture; only these two exist for Linux.
#if defined(__aarch64__)
constexpr std::string_view linux_archive = "ollama-linux-arm64.tgz";
#else
constexpr std::string_view linux_archive = "ollama-linux-amd64.tgz";
#endif

// The checksum list is a few lines; anything near this is not one.
constexpr std::size_t checksum_list_limit = std::size_t{1} << 20;

std::unexpected<Error> system_failure(int code, std::string context) {
    return std::unexpected(Error(std::system_category().message(code)).with_context(std::move(context)));
}

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept
        : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    [[nodiscard]] int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes now, so that a late write error reported by close is not lost.
    [[nodiscard]] int close() noexcept { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// `dir` as a folder that only this user can reach: made (0700) when missing, its parents as
// create_private_directories makes them. Refused when it is a symbolic link, anything but a folder, or
// someone else's; a wider mode is narrowed to 0700. Entries are then made through the descriptor, so a
// link planted in place of the folder later cannot redirect them.
Result<UniqueFd> open_private_folder(const std::filesystem::path& dir) {
    const std::string context = "preparing the folder " + dir.string();
    if (auto parents = platform::create_private_directories(dir.parent_path()); !parents) {
        return std::unexpected(std::move(parents.error()).with_context(context));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return system_failure(errno, context);
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int code = errno;
        struct stat link {};
        if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return std::unexpected(Error("it is a symbolic link").with_context(context));
        }
        return system_failure(code, context);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return system_failure(errno, context);
    }
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(Error("it belongs to another user").with_context(context));
    }
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        return system_failure(errno, context);
    }
    return fd;
}

// The download under a name of its own in the download folder, removed unless it is published under the
// archive's name. Created exclusively and never through a symbolic link.
class PartialFile {
public:
    PartialFile(PartialFile&& other) noexcept
        : folder_(other.folder_)
        , name_(std::exchange(other.name_, std::string()))
        , fd_(std::move(other.fd_)) {}
    PartialFile& operator=(PartialFile&&) = delete;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (!name_.empty()) {
            ::unlinkat(folder_, name_.c_str(), 0);
        }
    }

    static Result<PartialFile> create(int folder, std::string_view final_name) {
        std::random_device random;
        for (int attempt = 0; attempt < 8; ++attempt) {
            const std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
            char suffix[17];
            std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(tag));
            std::string name = "." + std::string(final_name) + ".partial-" + suffix;
            const int fd =
                ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                return PartialFile(folder, std::move(name), UniqueFd(fd));
            }
            if (errno != EEXIST) {
                return system_failure(errno, "creating the download file");
            }
        }
        return std::unexpected(Error("no free name for the download file"));
    }

    Status write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0) {
                return system_failure(errno, "writing the download file");
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }

    Status finish() {
        if (fd_.close() != 0) {
            return system_failure(errno, "writing the download file");
        }
        return {};
    }

    // Renames the finished file over `final_name` (a symbolic link there is replaced, not followed).
    Status publish(std::string_view final_name) {
        const std::string target(final_name);
        if (::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) {
            return system_failure(errno, "renaming the download file into place");
        }
        name_.clear();
        return {};
    }

private:
    PartialFile(int folder, std::string name, UniqueFd fd)
        : folder_(folder)
        , name_(std::move(name))
        , fd_(std::move(fd)) {}

    int folder_; // borrowed; outlives this file
    std::string name_;
    UniqueFd fd_;
};

class Sha256 {
public:
    Sha256()
        : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        healthy_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
    }

    void update(std::string_view bytes) {
        healthy_ = healthy_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
    }

    // Lower-case hex.
    Result<std::string> finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (!healthy_ || EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) {
            return support::fail("computing the SHA-256 digest failed");
        }
        static constexpr char hex[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            text += hex[digest[i] >> 4];
            text += hex[digest[i] & 0x0F];
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
    bool healthy_ = false;
};

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_success(unsigned status) {
    return status >= 200 && status <= 299;
}

// Admits one installation at a time in this process, first come first served. Callers may wait on any
// executor, from any thread.
class InstallTurns {
public:
    // Held for the whole installation; passes the turn on when it goes.
    class Turn {
    public:
        explicit Turn(InstallTurns& turns) noexcept
            : turns_(&turns) {}
        Turn(Turn&& other) noexcept
            : turns_(std::exchange(other.turns_, nullptr)) {}
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() {
            if (turns_ != nullptr) {
                turns_->pass_on();
            }
        }

    private:
        InstallTurns* turns_;
    };

    // Fails only when the wait is cancelled.
    asio::awaitable<Result<Turn>> take() {
        const auto executor = co_await asio::this_coro::executor;
        auto waiter = std::make_shared<Waiter>(executor);
        bool free = false;
        {
            const std::lock_guard lock(mutex_);
            if (!busy_) {
                busy_ = true;
                free = true;
            } else {
                queue_.push_back(waiter);
            }
        }
        if (free) {
            co_return Turn(*this);
        }
        Ticket ticket(*this, waiter);
        auto [ec] = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        if (!ticket.redeem()) {
            co_return support::fail("cancelled while waiting for another installation");
        }
        co_return Turn(*this);
    }

private:
    using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor)
            : wake(executor, 1) {}
        Wake wake;
        bool granted = false;  // guarded by `mutex_`
        bool redeemed = false; // guarded by `mutex_`
    };

    // A place in the queue. Going unredeemed, it leaves the queue, or passes on a turn it was given.
    class Ticket {
    public:
        Ticket(InstallTurns& turns, std::shared_ptr<Waiter> waiter)
            : turns_(turns)
            , waiter_(std::move(waiter)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            bool pass = false;
            {
                const std::lock_guard lock(turns_.mutex_);
                if (!waiter_->granted) {
                    std::erase(turns_.queue_, waiter_);
                } else {
                    pass = !waiter_->redeemed;
                }
            }
            if (pass) {
                turns_.pass_on();
            }
        }

        bool redeem() {
            const std::lock_guard lock(turns_.mutex_);
            waiter_->redeemed = waiter_->granted;
            return waiter_->redeemed;
        }

    private:
        InstallTurns& turns_;
        std::shared_ptr<Waiter> waiter_;
    };

    void pass_on() {
        std::shared_ptr<Waiter> next;
        {
            const std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                busy_ = false;
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
            next->granted = true;
        }
        // The channel posts the waiter's resumption to its own executor, never inline.
        (void)next->wake.try_send(boost::system::error_code());
    }

    std::mutex mutex_;
    bool busy_ = false;                         // guarded by `mutex_`
    std::deque<std::shared_ptr<Waiter>> queue_; // guarded by `mutex_`
};

InstallTurns& install_turns() {
    static InstallTurns turns;
    return turns;
}

Status require_https(const std::string& url) {
    if (!url.starts_with("https://")) {
        return support::fail("the release address is not https");
    }
    return {};
}

// Checks `digest` against the publisher's list for the release, fetched through the same client.
asio::awaitable<Status> verify_archive(net::HttpClient client, EngineRelease release, std::string digest) {
    if (auto https = require_https(release.checksums_url); !https) {
        co_return https;
    }
    net::HttpRequest request{.method = "GET", .url = release.checksums_url};
    auto reply = co_await client.send(std::move(request));
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()).with_context("fetching the checksum list"));
    }
    if (!is_success(reply->status)) {
        co_return std::unexpected(detail::status_error(reply->status, release.checksums_url)
                                      .with_context("fetching the checksum list"));
    }
    if (!reply->body) {
        co_return std::unexpected(std::move(reply->body.error()).with_context("reading the checksum list"));
    }
    auto published = find_published_sha256(*reply->body, release.archive_name);
    if (!published) {
        co_return std::unexpected(std::move(published.error()));
    }
    if (*published != digest) {
        co_return support::fail("the SHA-256 digest of " + release.archive_name + " is " + digest +
                                ", the checksum list gives " + *published);
    }
    co_return Status();
}

// The installation proper, run in this process's turn.
asio::awaitable<Status> run_installation(EngineRelease release,
                                         std::optional<std::filesystem::path> downloads,
                                         std::optional<std::filesystem::path> engine) {
    const net::HttpClient client(net::HttpClientOptions{.timeout = OllamaSetup::download_timeout,
                                                        .max_body_bytes = checksum_list_limit,
                                                        .redirect_hosts = release.hosts,
                                                        .trust = release.trust});
    if (auto https = require_https(release.archive_url); !https) {
        co_return std::unexpected(std::move(https.error()).with_context("download request failed"));
    }
    net::HttpRequest request{.method = "GET", .url = release.archive_url};
    auto stream = co_await client.open(std::move(request));
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()).with_context("download request failed"));
    }
    if (!is_success(stream->status())) {
        co_return std::unexpected(detail::status_error(stream->status(), release.archive_url)
                                      .with_context("download returned non-2xx"));
    }

    const std::string write_failed = "failed to write downloaded file";
    if (!downloads || !engine) {
        co_return std::unexpected(Error("no per-user data folder is known").with_context(write_failed));
    }
    if (!is_plain_file_name(release.archive_name)) {
        co_return std::unexpected(
            Error("the archive name is not a plain file name").with_context(write_failed));
    }
    auto folder = open_private_folder(*downloads);
    if (!folder) {
        co_return std::unexpected(std::move(folder.error()).with_context(write_failed));
    }
    auto partial = PartialFile::create(folder->get(), release.archive_name);
    if (!partial) {
        co_return std::unexpected(std::move(partial.error()).with_context(write_failed));
    }
    // Pieces are small and go to the page cache, so they are written inline; the digest is taken as they
    // pass.
    Sha256 sha256;
    for (;;) {
        auto piece = co_await stream->read_some();
        if (!piece) {
            co_return std::unexpected(std::move(piece.error()).with_context("failed to read download body"));
        }
        if (!*piece) {
            break;
        }
        sha256.update(**piece);
        if (auto written = partial->write(**piece); !written) {
            co_return std::unexpected(std::move(written.error()).with_context(write_failed));
        }
    }
    if (auto finished = partial->finish(); !finished) {
        co_return std::unexpected(std::move(finished.error()).with_context(write_failed));
    }

    const std::string run_failed = "failed to run Ollama installer";
    auto digest = sha256.finish();
    if (!digest) {
        co_return std::unexpected(std::move(digest.error())
                                      .with_context("verifying the downloaded archive failed")
                                      .with_context(run_failed));
    }
    std::string computed = std::move(*digest);
    auto verified = co_await verify_archive(client, release, std::move(computed));
    if (!verified) {
        co_return std::unexpected(std::move(verified.error())
                                      .with_context("verifying the downloaded archive failed")
                                      .with_context(run_failed));
    }
    if (auto published = partial->publish(release.archive_name); !published) {
        co_return std::unexpected(std::move(published.error()).with_context(write_failed));
    }

    auto engine_folder = open_private_folder(*engine);
    if (!engine_folder) {
        co_return std::unexpected(std::move(engine_folder.error()).with_context(run_failed));
    }
    // --force-local: a colon in a path must not make tar treat it as a remote host.
    platform::Command extract{.program = "tar",
                              .args = {"--extract", "--gzip", "--force-local", "--no-same-owner", "--file",
                                       (*downloads / release.archive_name).string(), "--directory",
                                       engine->string()},
                              .search_path = std::nullopt,
                              .standard_output = platform::Output::discard,
                              .standard_error = platform::Output::discard};
    auto ran = co_await platform::async_run_process(std::move(extract));
    if (!ran) {
        co_return std::unexpected(std::move(ran.error()).with_context(run_failed));
    }
    if (!ran->status.success()) {
        co_return support::fail(installer_exit_text(ran->status.code));
    }
    co_return Status();
}

#if HALVARO_TEST_RELEASE_ADDRESS
// Test builds only (the release build never compiles this): the journey through the window serves the
// release from a loopback https server with a CA made at test time, named by HALVARO_TEST_ENGINE_RELEASE
// (the folder address, "https://127.0.0.1:PORT/...") and HALVARO_TEST_ENGINE_CA (the CA's PEM file).
std::optional<EngineRelease> test_engine_release() {
    const char* base = std::getenv("HALVARO_TEST_ENGINE_RELEASE");
    const char* ca = std::getenv("HALVARO_TEST_ENGINE_CA");
    if (base == nullptr || ca == nullptr || !std::string_view(base).starts_with("https://127.0.0.1:")) {
        return std::nullopt;
    }
    std::FILE* file = std::fopen(ca, "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string pem;
    char buffer[4096];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        pem.append(buffer, n);
    }
    std::fclose(file);
    auto trust = net::TlsTrust::from_pem(pem);
    if (!trust) {
        return std::nullopt;
    }
    return EngineRelease{
        .archive_url = base + std::string(linux_archive),
        .checksums_url = std::string(base) + "sha256sum.txt",
        .archive_name = std::string(linux_archive),
        .hosts = {"127.0.0.1"},
        .trust = std::move(*trust),
    };
}
#endif

} // namespace

EngineRelease vendor_engine_release() {
#if HALVARO_TEST_RELEASE_ADDRESS
    if (auto local = test_engine_release()) {
        return std::move(*local);
    }
#endif
    const std::string base = "https://github.com/ollama/ollama/releases/latest/download/";
    return EngineRelease{
        .archive_url = base + std::string(linux_archive),
        .checksums_url = base + "sha256sum.txt",
        .archive_name = std::string(linux_archive),
        // The release pages, and the hosts that serve their assets.
        .hosts = {"github.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com"},
        .trust = nullptr,
    };
}

Result<std::string> find_published_sha256(std::string_view list, std::string_view file_name) {
    std::optional<std::string> found;
    while (!list.empty()) {
        const std::size_t end = list.find('\n');
        std::string_view line = list.substr(0, end);
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // "<64 hex digits> <' ' or '*'><name>"
        if (line.size() < 66 || line[64] != ' ' || !std::all_of(line.begin(), line.begin() + 64, [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            })) {
            continue;
        }
        std::string_view name = line.substr(66);
        if (line[65] != ' ' && line[65] != '*') {
            name = line.substr(65);
        }
        if (name.starts_with("./")) {
            name.remove_prefix(2);
        }
        if (name != file_name) {
            continue;
        }
        std::string digest(line.substr(0, 64));
        std::ranges::transform(digest, digest.begin(), [](char c) {
            return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        });
        if (found && *found != digest) {
            return support::fail("the checksum list gives " + std::string(file_name) +
                                 " two different digests");
        }
        found = std::move(digest);
    }
    if (!found) {
        return support::fail("the checksum list has no entry for " + std::string(file_name));
    }
    return std::move(*found);
}

std::string installer_exit_text(std::optional<int> exit_code) {
    return "Ollama installer exited with code " +
           (exit_code ? "Some(" + std::to_string(*exit_code) + ")" : std::string("None"));
}

asio::awaitable<Status> OllamaSetup::install_ollama() const {
    auto turn = co_await install_turns().take();
    if (!turn) {
        co_return std::unexpected(std::move(turn.error()));
    }
    EngineRelease release = options_.release;
    std::optional<std::filesystem::path> downloads = download_dir();
    std::optional<std::filesystem::path> engine = engine_dir();
    auto installed = co_await run_installation(std::move(release), std::move(downloads), std::move(engine));
    co_return installed;
}

asio::awaitable<Status> OllamaSetup::start_ollama_server() const {
    const platform::Command command = engine_command("serve");
    if (auto started = platform::start_detached_process(command); !started) {
        co_return std::unexpected(std::move(started.error()).with_context("failed to spawn `ollama serve`"));
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (unsigned attempt = 0; attempt < options_.readiness.attempts; ++attempt) {
        timer.expires_after(options_.readiness.pause);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Cancelled: the server was started, which is all this operation promises.
            co_return Status();
        }
        auto status = co_await check_ollama();
        if (std::holds_alternative<OllamaStatus::Running>(status.state)) {
            break;
        }
    }
    co_return Status();
}

} // namespace halvaro::core

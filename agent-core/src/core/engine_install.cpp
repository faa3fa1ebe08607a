#include "ollama_setup_internal.hpp"

#include <halvaro/async/async_mutex.hpp>
#include <halvaro/core/engine_install.hpp>
#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/platform/platform.hpp>
#include <halvaro/platform/private_folder.hpp>
#include <halvaro/platform/process.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <variant>

namespace halvaro::core {

namespace asio = boost::asio;
using support::Error;
using support::Result;
using support::Status;

namespace {

// The vendor publishes one archive per architecture; only these two exist for Linux.
std::string_view linux_archive() {
    return platform::architecture() == platform::Architecture::arm64 ? "ollama-linux-arm64.tgz"
                                                                     : "ollama-linux-amd64.tgz";
}

// The checksum list is a few lines; anything near this is not one.
constexpr std::size_t checksum_list_limit = std::size_t{1} << 20;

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

// Admits one installation at a time in this process, first come first served.
async::AsyncMutex<std::monostate>& install_lock() {
    static async::AsyncMutex<std::monostate> lock;
    return lock;
}

using InstallTurn = async::AsyncMutexGuard<std::monostate>;

// Fails only when the wait is cancelled.
async::Awaitable<Result<InstallTurn>> take_install_turn() {
    try {
        auto turn = co_await install_lock().lock();
        co_return std::move(turn);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) {
            throw;
        }
    }
    co_return support::fail("cancelled while waiting for another installation");
}

Status require_https(const std::string& url) {
    if (!url.starts_with("https://")) {
        return support::fail("the release address is not https");
    }
    return {};
}

// Checks `digest` against the publisher's list for the release, fetched through the same client.
async::Awaitable<Status> verify_archive(net::HttpClient client, EngineRelease release, std::string digest) {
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
async::Awaitable<Status> run_installation(EngineRelease release,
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
    auto folder = platform::PrivateFolder::open(*downloads);
    if (!folder) {
        co_return std::unexpected(std::move(folder.error()).with_context(write_failed));
    }
    auto partial = folder->create_download(release.archive_name);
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

    auto engine_folder = platform::PrivateFolder::open(*engine);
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
        .archive_url = base + std::string(linux_archive()),
        .checksums_url = std::string(base) + "sha256sum.txt",
        .archive_name = std::string(linux_archive()),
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
        .archive_url = base + std::string(linux_archive()),
        .checksums_url = base + "sha256sum.txt",
        .archive_name = std::string(linux_archive()),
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

async::Awaitable<Status> OllamaSetup::install_ollama() const {
    auto turn = co_await take_install_turn();
    if (!turn) {
        co_return std::unexpected(std::move(turn.error()));
    }
    EngineRelease release = options_.release;
    std::optional<std::filesystem::path> downloads = download_dir();
    std::optional<std::filesystem::path> engine = engine_dir();
    auto installed = co_await run_installation(std::move(release), std::move(downloads), std::move(engine));
    co_return installed;
}

async::Awaitable<Status> OllamaSetup::start_ollama_server() const {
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

#include "ollama_setup_internal.hpp"

#include <halvaro/async/async_mutex.hpp>
#include <halvaro/async/run_blocking.hpp>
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
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <variant>

namespace halvaro::core {

namespace asio = boost::asio;
using support::Error;
using support::Result;
using support::Status;

namespace {

// `error` under `contexts`, the innermost first, as the failure that a step returns.
template <class... Context>
std::unexpected<Error> fail_with_context(Error error, const Context&... contexts) {
    (error.add_context(std::string(contexts)), ...);
    return std::unexpected(std::move(error));
}

// The top messages of a failed installation, by what it was doing.
constexpr const char* read_failed = "failed to read download body";
constexpr const char* write_failed = "failed to write downloaded file";
constexpr const char* run_failed = "failed to run Ollama installer";

// The vendor publishes one archive per architecture; only these two exist for Linux.
std::string_view linux_archive() {
    return platform::architecture() == platform::Architecture::arm64 ? "ollama-linux-arm64.tgz"
                                                                     : "ollama-linux-amd64.tgz";
}

// Where the latest release is published: the folder address that the archive's and the checksum list's
// names go under, the hosts that serve them, and the roots that their certificates must lead to.
struct ReleaseFolder {
    std::string address;
    std::vector<std::string> hosts;
    // Null: the public roots that ship with the program.
    std::shared_ptr<const net::TlsTrust> trust;
};

// Test builds only (other builds compile it as finding nothing): the journey through the window serves the
// release from a loopback https server with a CA made at test time, named by HALVARO_TEST_ENGINE_RELEASE
// (the folder address, "https://127.0.0.1:PORT/...") and HALVARO_TEST_ENGINE_CA (the CA's PEM file).
std::optional<ReleaseFolder> test_release_folder() {
#if HALVARO_TEST_RELEASE_ADDRESS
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
    return ReleaseFolder{.address = base, .hosts = {"127.0.0.1"}, .trust = std::move(*trust)};
#else
    return std::nullopt;
#endif
}

// The release folder of the vendor's public release pages, or in a test build the one its environment
// names.
ReleaseFolder release_folder() {
    if (auto local = test_release_folder()) {
        return std::move(*local);
    }
    return ReleaseFolder{
        .address = "https://github.com/ollama/ollama/releases/latest/download/",
        // The release pages, and the hosts that serve their assets.
        .hosts = {"github.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com"},
        .trust = nullptr,
    };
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

// The tree that the engine's server runs from stays while it runs: removing it would take the libraries
// and runners that the server loads later from under it while it goes on answering, and the new server
// could not start beside it anyway, as the old one holds the port. Reads /proc: blocking work.
Status refuse_while_served(const std::filesystem::path& engine) {
    if (platform::any_program_runs_from(engine)) {
        return support::fail("refusing to replace the engine in " + engine.string() +
                             " while its server runs from it; stop `ollama serve` first");
    }
    return {};
}

// A line of the listing: tar quotes each name, so a path of PATH_MAX bytes takes at most four times that.
constexpr std::size_t listing_line_limit = std::size_t{64} << 10;
// What is kept of the extractor's last message, and of a name from the archive in an error.
constexpr std::size_t extractor_message_limit = 1024;
constexpr std::size_t quoted_name_limit = 200;

// `text` cut to `limit` bytes, with its control characters replaced: names from the archive may hold
// anything that tar's quoting lets through.
std::string printable(std::string_view text, std::size_t limit) {
    std::string shown;
    shown.reserve(std::min(text.size(), limit) + 3);
    for (const char c : text.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
    if (text.size() > limit) {
        shown += "...";
    }
    return shown;
}

// The next field of a listing line, fields being separated by spaces; empty at its end.
std::string_view next_field(std::string_view& rest) {
    const std::size_t begin = std::min(rest.find_first_not_of(' '), rest.size());
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

// What the listing's type letter names, when it is none that an installation unpacks: GNU tar writes
// '-' for a file ('C' for a contiguous one), 'd' for a folder, 'l' and 'h' for the two kinds of link.
std::optional<std::string_view> refused_kind(char type) {
    switch (type) {
    case '-':
    case 'C':
    case 'd':
    case 'l':
    case 'h':
        return std::nullopt;
    case 'c':
        return "a character device";
    case 'b':
        return "a block device";
    case 'p':
        return "a FIFO";
    default:
        return "an entry of another kind";
    }
}

// `a + b`, or the largest value where that does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// The room that a file of `size` bytes takes: its blocks and one for its entry.
std::uint64_t room_taken(std::uint64_t size, std::uint64_t block) {
    const std::uint64_t blocks = size / block + (size % block != 0 ? 1 : 0) + 1;
    return blocks > std::numeric_limits<std::uint64_t>::max() / block
               ? std::numeric_limits<std::uint64_t>::max()
               : blocks * block;
}

// The lines GNU tar ends a failure with, naming no cause of their own.
bool is_closing_line(std::string_view line) {
    return line.starts_with("tar: Exiting with failure status") ||
           line.starts_with("tar: Error is not recoverable") ||
           line.starts_with("tar: Child returned status");
}

// Checks `digest` against the publisher's list for the release, fetched through the same client.
async::Awaitable<Status> verify_archive(net::HttpClient client, EngineRelease release, std::string digest) {
    if (auto https = require_https(release.checksums_url); !https) {
        co_return https;
    }
    net::HttpRequest request{.method = "GET", .url = release.checksums_url};
    auto reply = co_await client.send(std::move(request));
    if (!reply) {
        co_return fail_with_context(std::move(reply.error()), "fetching the checksum list");
    }
    if (!is_success(reply->status)) {
        co_return fail_with_context(detail::status_error(reply->status, release.checksums_url),
                                    "fetching the checksum list");
    }
    if (!reply->body) {
        co_return fail_with_context(std::move(reply->body.error()), "reading the checksum list");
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

// What one installation works with. The blocking jobs share `turn`: one still running on the pool when
// the installation is cancelled keeps the next installation out of the folders until it has ended.
struct Installation {
    EngineRelease release;
    std::optional<std::filesystem::path> downloads;
    std::optional<std::filesystem::path> engine;
    std::optional<std::string> extractor_search_path;
    std::uint64_t archive_size_limit;
    std::chrono::milliseconds unpack_time_limit;
    UnpackBudget unpack_budget;
    async::BlockingExecutor pool;
    std::shared_ptr<const InstallTurn> turn;
};

// Runs `job` (which returns a Result) on the installation's blocking pool; what it throws becomes its
// error.
template <class Job>
async::Awaitable<std::invoke_result_t<Job&>> file_work(const Installation& installation, Job job) {
    using R = std::invoke_result_t<Job&>;
    auto guarded = [turn = installation.turn, job = std::move(job)]() mutable -> R {
        try {
            return job();
        } catch (const std::exception& e) {
            return support::fail(e.what());
        }
    };
    return async::run_blocking(installation.pool, std::move(guarded));
}

// Pieces of the download are gathered up to this size before they go to the pool as one write.
constexpr std::size_t write_batch_bytes = std::size_t{1} << 20;

// The archive as it arrives, hashed as it is written. Touched by one thread at a time: a job on the pool,
// or the installation between its jobs.
struct ArchiveFile {
    platform::DownloadFile file;
    Sha256 sha256;
};

std::string size_limit_text(std::uint64_t limit) {
    return "the archive is larger than the limit of " + std::to_string(limit) + " bytes";
}

// Whether a reply's head announces more than `limit` bytes: a Content-Length above it, or one too large to
// be a number at all. A length that does not parse otherwise is left to the count of what arrives.
bool announces_more_than(const net::Headers& headers, std::uint64_t limit) {
    const std::string* length = net::find_header(headers, "Content-Length");
    if (length == nullptr) {
        return false;
    }
    std::uint64_t declared = 0;
    const auto [end, parsed] = std::from_chars(length->data(), length->data() + length->size(), declared);
    return parsed == std::errc::result_out_of_range ||
           (parsed == std::errc() && end == length->data() + length->size() && declared > limit);
}

// The one client of a download, for the archive and its checksum list; a whole-body read (the list's)
// stops at the list's bound.
net::HttpClient release_client(const EngineRelease& release) {
    return net::HttpClient(net::HttpClientOptions{.timeout = OllamaSetup::download_timeout,
                                                  .max_body_bytes = checksum_list_limit,
                                                  .redirect_hosts = release.hosts,
                                                  .trust = release.trust});
}

// The reply to the archive's request, once its head has shown a 2xx status and no length above `limit`.
async::Awaitable<Result<net::HttpStream>> open_archive(net::HttpClient client, std::string url,
                                                       std::uint64_t limit) {
    if (auto https = require_https(url); !https) {
        co_return fail_with_context(std::move(https.error()), "download request failed");
    }
    net::HttpRequest request{.method = "GET", .url = url};
    auto stream = co_await client.open(std::move(request));
    if (!stream) {
        co_return fail_with_context(std::move(stream.error()), "download request failed");
    }
    if (!is_success(stream->status())) {
        co_return fail_with_context(detail::status_error(stream->status(), url), "download returned non-2xx");
    }
    if (announces_more_than(stream->headers(), limit)) {
        co_return fail_with_context(Error(size_limit_text(limit)), read_failed);
    }
    co_return std::move(stream);
}

// A new partial file for the archive in the download folder.
async::Awaitable<Result<std::shared_ptr<ArchiveFile>>> create_archive_file(Installation installation) {
    if (!installation.downloads || !installation.engine) {
        co_return fail_with_context(Error("no per-user data folder is known"), write_failed);
    }
    if (!is_plain_file_name(installation.release.archive_name)) {
        co_return fail_with_context(Error("the archive name is not a plain file name"), write_failed);
    }
    auto create = [downloads = *installation.downloads,
                   name = installation.release.archive_name]() -> Result<std::shared_ptr<ArchiveFile>> {
        auto folder = platform::PrivateFolder::open(downloads);
        if (!folder) {
            return std::unexpected(std::move(folder.error()));
        }
        auto partial = folder->create_download(name);
        if (!partial) {
            return std::unexpected(std::move(partial.error()));
        }
        return std::make_shared<ArchiveFile>(ArchiveFile{.file = std::move(*partial), .sha256 = {}});
    };
    auto created = co_await file_work(installation, std::move(create));
    if (!created) {
        co_return fail_with_context(std::move(created.error()), write_failed);
    }
    co_return std::move(created);
}

// Writes the body of `stream` to a new partial file, hashed as it goes, in writes of up to
// `write_batch_bytes`, and closes the file. Fails as soon as more than the size limit has arrived.
async::Awaitable<Result<std::shared_ptr<ArchiveFile>>> write_archive(Installation installation,
                                                                     net::HttpStream stream) {
    auto created = co_await create_archive_file(installation);
    if (!created) {
        co_return std::move(created);
    }
    const std::shared_ptr<ArchiveFile> archive = std::move(*created);

    const std::uint64_t limit = installation.archive_size_limit;
    std::uint64_t received = 0;
    std::string batch;
    for (bool complete = false; !complete;) {
        auto piece = co_await stream.read_some();
        if (!piece) {
            co_return fail_with_context(std::move(piece.error()), read_failed);
        }
        complete = !*piece;
        if (!complete) {
            received += (*piece)->size();
            if (received > limit) {
                co_return fail_with_context(Error(size_limit_text(limit)), read_failed);
            }
            batch += **piece;
        }
        if (batch.size() >= write_batch_bytes || (complete && !batch.empty())) {
            auto write = [archive, bytes = std::exchange(batch, {})]() -> Status {
                archive->sha256.update(bytes);
                return archive->file.write(bytes);
            };
            auto written = co_await file_work(installation, std::move(write));
            if (!written) {
                co_return fail_with_context(std::move(written.error()), write_failed);
            }
        }
    }
    auto finish = [archive]() -> Status { return archive->file.finish(); };
    auto finished = co_await file_work(installation, std::move(finish));
    if (!finished) {
        co_return fail_with_context(std::move(finished.error()), write_failed);
    }
    co_return archive;
}

// Checks the digest of what was written against the publisher's list.
async::Awaitable<Status> verify_written_archive(net::HttpClient client, EngineRelease release,
                                                std::shared_ptr<ArchiveFile> archive) {
    auto digest = archive->sha256.finish();
    if (!digest) {
        co_return std::unexpected(std::move(digest.error()));
    }
    std::string computed = std::move(*digest);
    auto verified = co_await verify_archive(std::move(client), std::move(release), std::move(computed));
    co_return verified;
}

// Renames the verified archive into place under its name.
async::Awaitable<Status> publish_archive(Installation installation, std::shared_ptr<ArchiveFile> archive) {
    auto publish = [archive, name = installation.release.archive_name]() -> Status {
        return archive->file.publish(name);
    };
    auto published = co_await file_work(installation, std::move(publish));
    if (!published) {
        co_return fail_with_context(std::move(published.error()), write_failed);
    }
    co_return Status();
}

// Downloads the archive, verifies it and publishes it under its name in the download folder. The head is
// checked before anything is written.
async::Awaitable<Status> download_archive(Installation installation) {
    const net::HttpClient client = release_client(installation.release);
    auto opened =
        co_await open_archive(client, installation.release.archive_url, installation.archive_size_limit);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    auto written = co_await write_archive(installation, std::move(*opened));
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    const std::shared_ptr<ArchiveFile> archive = std::move(*written);
    auto verified = co_await verify_written_archive(client, installation.release, archive);
    if (!verified) {
        co_return fail_with_context(std::move(verified.error()), "verifying the downloaded archive failed",
                                    run_failed);
    }
    auto published = co_await publish_archive(std::move(installation), archive);
    co_return published;
}

// Where the archive is unpacked beside the engine folder `engine_name` before it goes in place.
std::string staging_folder_name(const std::string& engine_name) {
    return "." + engine_name + ".staging";
}

// The data folder held open, and in it a fresh staging folder holding the empty folder that the archive
// is unpacked into, named as the engine folder.
struct Staging {
    platform::PrivateFolder data;
    platform::PrivateFolder folder;
    // The room on the data folder's volume once the staging folder was made afresh.
    platform::VolumeSpace space;
};

// Says the extractor's message on standard error too (the page shows only the top message), and puts it
// under the exit text.
async::Awaitable<Status> extractor_failed(Installation installation, std::optional<int> exit_code,
                                          std::string message) {
    if (message.empty()) {
        co_return support::fail(installer_exit_text(exit_code));
    }
    auto say = [line = "engine installation: " + message + "\n"]() -> Status {
        (void)platform::write_standard_error(line);
        return {};
    };
    auto said = co_await file_work(installation, std::move(say));
    (void)said;
    co_return fail_with_context(Error(std::move(message)), installer_exit_text(exit_code));
}

// Lists the archive with the extractor before anything is unpacked, and stops the listing as soon as
// `ArchiveListingCheck` refuses it: an entry's line comes as its header is read (GNU tar flushes each one),
// so a member of any size is refused without waiting for the extractor to read through its data.
async::Awaitable<Status> check_archive(Installation installation, std::string archive,
                                       platform::VolumeSpace space) {
    auto check = std::make_shared<ArchiveListingCheck>(installation.unpack_budget, space);
    auto message = std::make_shared<ExtractorMessage>();
    platform::Command list{.program = "tar",
                           .args = {"--list", "--verbose", "--numeric-owner", "--gzip", "--force-local",
                                    "--file", std::move(archive)},
                           .search_path = installation.extractor_search_path,
                           .standard_output = platform::Output::capture,
                           .standard_error = platform::Output::capture};
    platform::OutputReaders readers{
        .standard_output = [check](std::string_view piece) { return check->feed(piece).has_value(); },
        .standard_error =
            [message](std::string_view piece) {
                message->feed(piece);
                return true;
            },
    };
    auto ran = co_await platform::async_run_process(std::move(list), installation.unpack_time_limit,
                                                    std::move(readers));
    if (auto refused = check->verdict(); !refused) {
        co_return fail_with_context(std::move(refused.error()), run_failed);
    }
    if (!ran) {
        co_return fail_with_context(std::move(ran.error()), run_failed);
    }
    if (!ran->status.success()) {
        auto failed = co_await extractor_failed(std::move(installation), ran->status.code, message->text());
        co_return failed;
    }
    if (auto finished = check->finish(); !finished) {
        co_return fail_with_context(std::move(finished.error()), run_failed);
    }
    co_return Status();
}

// Unpacks `archive` into `target`, within the time limit.
async::Awaitable<Status> extract_archive(Installation installation, std::string archive, std::string target) {
    // GNU tar refuses members with "..", strips a leading "/", and makes a link that may point out of the
    // folder (an absolute target, or one with "..") only once every other member is written, so no member
    // goes through one. As root it would also keep the archive's owners and set-id bits: neither is kept.
    // --force-local: a colon in a path must not make tar treat it as a remote host.
    auto message = std::make_shared<ExtractorMessage>();
    platform::Command extract{.program = "tar",
                              .args = {"--extract", "--gzip", "--force-local", "--no-same-owner",
                                       "--no-same-permissions", "--file", std::move(archive), "--directory",
                                       std::move(target)},
                              .search_path = installation.extractor_search_path,
                              .standard_output = platform::Output::discard,
                              .standard_error = platform::Output::capture};
    platform::OutputReaders readers{.standard_output = {},
                                    .standard_error = [message](std::string_view piece) {
                                        message->feed(piece);
                                        return true;
                                    }};
    auto ran = co_await platform::async_run_process(std::move(extract), installation.unpack_time_limit,
                                                    std::move(readers));
    if (!ran) {
        co_return fail_with_context(std::move(ran.error()), run_failed);
    }
    if (!ran->status.success()) {
        auto failed = co_await extractor_failed(std::move(installation), ran->status.code, message->text());
        co_return failed;
    }
    co_return Status();
}

// Lists the published archive, unpacks it beside the engine folder when the listing kept within the
// budget, and when that succeeded and the tree holds a program that can be run, swaps it in. A link
// that an earlier archive left in the engine folder cannot redirect this unpack, and no link in either
// tree is followed by the swap or by the removal of the old tree.
async::Awaitable<Status> unpack_archive(Installation installation) {
    const std::filesystem::path engine = *installation.engine;
    const std::string engine_name = engine.filename().string();
    const std::string staging_name = staging_folder_name(engine_name);

    auto prepare = [engine, engine_name, staging_name]() -> Result<Staging> {
        // Refuses an engine folder that is a link or someone else's, as the unpack into it once did.
        auto current = platform::PrivateFolder::open(engine);
        if (!current) {
            return std::unexpected(std::move(current.error()));
        }
        auto data = platform::PrivateFolder::open(engine.parent_path());
        if (!data) {
            return std::unexpected(std::move(data.error()));
        }
        // What an installation that stopped half-way left goes first.
        auto staging = data->make_fresh_folder(staging_name);
        if (!staging) {
            return std::unexpected(std::move(staging.error()));
        }
        if (auto target = staging->make_fresh_folder(engine_name); !target) {
            return std::unexpected(std::move(target.error()));
        }
        auto space = data->free_space();
        if (!space) {
            return std::unexpected(std::move(space.error()));
        }
        return Staging{.data = std::move(*data), .folder = std::move(*staging), .space = *space};
    };
    auto prepared = co_await file_work(installation, std::move(prepare));
    if (!prepared) {
        co_return fail_with_context(std::move(prepared.error()), run_failed);
    }
    auto staging = std::make_shared<Staging>(std::move(*prepared));
    auto discard = [staging, staging_name]() -> Status { return staging->data.remove_tree(staging_name); };

    const std::string archive = (*installation.downloads / installation.release.archive_name).string();
    auto unpacked = co_await check_archive(installation, archive, staging->space);
    if (unpacked) {
        auto extracted = co_await extract_archive(
            installation, archive, (engine.parent_path() / staging_name / engine_name).string());
        unpacked = std::move(extracted);
    }
    // Unpacked or not, the archive has served: the next installation downloads its own.
    auto drop_archive = [downloads = *installation.downloads,
                         name = installation.release.archive_name]() -> Status {
        auto folder = platform::PrivateFolder::open(downloads);
        if (!folder) {
            return std::unexpected(std::move(folder.error()));
        }
        return folder->remove_tree(name);
    };
    auto dropped = co_await file_work(installation, std::move(drop_archive));
    (void)dropped;
    if (!unpacked) {
        // The previous installation was not touched; what was unpacked goes.
        auto discarded = co_await file_work(installation, discard);
        (void)discarded;
        co_return unpacked;
    }

    auto refuse = [engine]() -> Status { return refuse_while_served(engine); };
    auto served = co_await file_work(installation, std::move(refuse));
    if (!served) {
        auto discarded = co_await file_work(installation, discard);
        (void)discarded;
        co_return served;
    }
    auto swap = [staging, engine_name, staged = engine.parent_path() / staging_name]() -> Status {
        // The program that the status check and the server start run must pass their checks, whatever
        // modes the archive and the umask gave it.
        if (auto narrowed =
                staging->folder.narrow_entry(std::filesystem::path(engine_name) / "bin" / "ollama");
            !narrowed) {
            return narrowed;
        }
        // A tree that those checks would not run from (an empty archive, a program that is missing, a
        // link or no regular file) must not take the place of a working engine.
        if (auto program = detail::check_engine_program(staged, engine_name); !program) {
            return fail_with_context(std::move(program.error()),
                                     "the archive holds no engine program at bin/ollama that can be run");
        }
        return staging->data.replace_folder(staging->folder, engine_name);
    };
    auto swapped = co_await file_work(installation, std::move(swap));
    // The old tree is in the staging folder now (or, when the swap failed, the new one). Should its removal
    // fail, the next installation removes what is left.
    auto removed = co_await file_work(installation, std::move(discard));
    (void)removed;
    if (!swapped) {
        co_return fail_with_context(std::move(swapped.error()), run_failed);
    }
    co_return Status();
}

// True when `path` names a folder, not through a link: one that the installation may open without making it.
bool is_existing_folder(const std::filesystem::path& path) {
    std::error_code missing;
    return std::filesystem::symlink_status(path, missing).type() == std::filesystem::file_type::directory;
}

// Before anything is downloaded, what an installation whose process ended left is mended: its download
// files go (should that fail, they stay for the next one), and an old tree that its swap had moved aside
// without moving the new one in goes back in place, so that a failure of this installation leaves it
// there. A running server keeps its tree. The folders that are missing or refused here are met again, and
// reported, where the installation makes or opens them.
Status begin_installation(const std::optional<std::filesystem::path>& downloads,
                          const std::optional<std::filesystem::path>& engine,
                          const std::string& archive_name) {
    if (downloads && is_plain_file_name(archive_name) && is_existing_folder(*downloads)) {
        if (auto folder = platform::PrivateFolder::open(*downloads)) {
            auto removed = folder->remove_stale_downloads(archive_name);
            (void)removed;
        }
    }
    if (!engine) {
        return {};
    }
    if (is_existing_folder(engine->parent_path())) {
        if (auto data = platform::PrivateFolder::open(engine->parent_path())) {
            const std::string engine_name = engine->filename().string();
            auto restored = data->restore_replaced_folder(staging_folder_name(engine_name), engine_name);
            if (!restored) {
                return fail_with_context(std::move(restored.error()), run_failed);
            }
        }
    }
    return refuse_while_served(*engine);
}

// The installation proper, run in this process's turn.
async::Awaitable<Status> run_installation(Installation installation) {
    auto begin = [downloads = installation.downloads, engine = installation.engine,
                  name = installation.release.archive_name]() -> Status {
        return begin_installation(downloads, engine, name);
    };
    auto begun = co_await file_work(installation, std::move(begin));
    if (!begun) {
        co_return begun;
    }
    auto downloaded = co_await download_archive(installation);
    if (!downloaded) {
        co_return downloaded;
    }
    auto unpacked = co_await unpack_archive(std::move(installation));
    co_return unpacked;
}

} // namespace

ArchiveListingCheck::ArchiveListingCheck(UnpackBudget budget, platform::VolumeSpace space)
    : budget_(budget)
    , space_(space) {
    space_.block_size = std::max<std::uint64_t>(space_.block_size, 1);
}

Status ArchiveListingCheck::feed(std::string_view piece) {
    if (refused_) {
        return std::unexpected(*refused_);
    }
    while (!piece.empty()) {
        const std::size_t end = piece.find('\n');
        const std::string_view part = piece.substr(0, end);
        if (part.size() > listing_line_limit - line_.size()) {
            return refuse(Error("the archive's listing has a line longer than " +
                                std::to_string(listing_line_limit) + " bytes"));
        }
        line_.append(part);
        if (end == std::string_view::npos) {
            break;
        }
        piece.remove_prefix(end + 1);
        auto taken = take_line(line_);
        line_.clear();
        if (!taken) {
            return taken;
        }
    }
    return {};
}

Status ArchiveListingCheck::finish() {
    if (refused_) {
        return std::unexpected(*refused_);
    }
    if (!line_.empty()) {
        auto taken = take_line(line_);
        line_.clear();
        if (!taken) {
            return taken;
        }
    }
    return check_room();
}

Status ArchiveListingCheck::verdict() const {
    if (refused_) {
        return std::unexpected(*refused_);
    }
    return {};
}

// "<type><permissions> <uid>/<gid> <size> <date> <time> <name>", the size being "<major>,<minor>" for a
// device.
Status ArchiveListingCheck::take_line(std::string_view line) {
    std::string_view rest = line;
    const std::string_view mode = next_field(rest);
    if (mode.empty()) {
        return {};
    }
    (void)next_field(rest); // the owner
    const std::string_view size_field = next_field(rest);
    (void)next_field(rest); // the date
    (void)next_field(rest); // the time
    const std::string_view name = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
    if (entries_ >= budget_.entries) {
        return refuse(Error("the archive holds more than " + std::to_string(budget_.entries) +
                            " entries, more than an installation unpacks"));
    }
    ++entries_;
    if (const auto kind = refused_kind(mode.front())) {
        return refuse(Error("the archive holds " + printable(name, quoted_name_limit) + ", " +
                            std::string(*kind) + "; an installation unpacks only files, folders and links"));
    }
    std::uint64_t size = 0;
    const std::string digits(size_field);
    const char* const size_end = digits.data() + digits.size();
    const auto [end, parsed] = std::from_chars(digits.data(), size_end, size);
    if (parsed == std::errc::result_out_of_range) {
        size = std::numeric_limits<std::uint64_t>::max();
    } else if (parsed != std::errc() || end != size_end) {
        return refuse(Error("the archive's listing gives no size for " + printable(name, quoted_name_limit)));
    }
    if (size > budget_.bytes - bytes_) {
        return refuse(Error("the archive unpacks to more than " + std::to_string(budget_.bytes) +
                            " bytes, more than an installation unpacks"));
    }
    bytes_ += size;
    room_ = saturating_add(room_, room_taken(size, space_.block_size));
    return check_room();
}

Status ArchiveListingCheck::check_room() {
    if (room_ <= space_.available_bytes && budget_.free_space_reserve <= space_.available_bytes - room_) {
        return {};
    }
    return refuse(Error("the archive does not fit on the volume: it takes at least " + std::to_string(room_) +
                        " bytes, and of the " + std::to_string(space_.available_bytes) +
                        " bytes free there " + std::to_string(budget_.free_space_reserve) + " stay free"));
}

Status ArchiveListingCheck::refuse(Error error) {
    refused_ = error;
    return std::unexpected(std::move(error));
}

void ExtractorMessage::feed(std::string_view piece) {
    while (!piece.empty()) {
        const std::size_t end = piece.find('\n');
        const std::string_view part = piece.substr(0, end);
        // One byte past the bound, so that a cut line shows as cut.
        line_.append(part.substr(0, extractor_message_limit + 1 -
                                        std::min(line_.size(), extractor_message_limit + 1)));
        if (end == std::string_view::npos) {
            return;
        }
        piece.remove_prefix(end + 1);
        take_line(line_);
        line_.clear();
    }
}

std::string ExtractorMessage::text() const {
    if (!line_.empty() && (!is_closing_line(line_) || last_.empty())) {
        return printable(line_, extractor_message_limit);
    }
    return last_.empty() ? closing_ : last_;
}

void ExtractorMessage::take_line(std::string_view line) {
    if (!line.empty()) {
        (is_closing_line(line) ? closing_ : last_) = printable(line, extractor_message_limit);
    }
}

EngineRelease vendor_engine_release() {
    ReleaseFolder folder = release_folder();
    return EngineRelease{
        .archive_url = folder.address + std::string(linux_archive()),
        .checksums_url = folder.address + "sha256sum.txt",
        .archive_name = std::string(linux_archive()),
        .hosts = std::move(folder.hosts),
        .trust = std::move(folder.trust),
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

async::Awaitable<Status> OllamaSetup::install_ollama(async::BlockingExecutor blocking) const {
    auto turn = co_await take_install_turn();
    if (!turn) {
        co_return std::unexpected(std::move(turn.error()));
    }
    Installation installation{.release = options_.release,
                              .downloads = download_dir(),
                              .engine = engine_dir(),
                              .extractor_search_path = options_.extractor_search_path,
                              .archive_size_limit = options_.archive_size_limit,
                              .unpack_time_limit = options_.unpack_time_limit,
                              .unpack_budget = options_.unpack_budget,
                              .pool = blocking,
                              .turn = std::make_shared<const InstallTurn>(std::move(*turn))};
    auto installed = co_await run_installation(std::move(installation));
    co_return installed;
}

async::Awaitable<Status> OllamaSetup::start_ollama_server() const {
    const platform::Command command = engine_command("serve");
    if (auto started = platform::start_detached_process(command); !started) {
        co_return fail_with_context(std::move(started.error()), "failed to spawn `ollama serve`");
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

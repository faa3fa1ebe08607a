#include "engine_install_internal.hpp"
#include "ollama_setup_internal.hpp"

#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/platform/private_folder.hpp>

#include <openssl/evp.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

// The download of an engine release: the archive, written as it arrives and hashed as it is written, and
// its verification against the publisher's checksum list.
namespace halvaro::core::detail {

using support::Error;
using support::Result;
using support::Status;

namespace {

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

bool is_success(unsigned status) {
    return status >= 200 && status <= 299;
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

} // namespace

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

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

} // namespace halvaro::core::detail

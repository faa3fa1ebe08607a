#include <halvaro/core/engine_release.hpp>
#include <halvaro/platform/platform.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace halvaro::core {

namespace {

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

} // namespace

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

support::Result<std::string> find_published_sha256(std::string_view list, std::string_view file_name) {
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

} // namespace halvaro::core

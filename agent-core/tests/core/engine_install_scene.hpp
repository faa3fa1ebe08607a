#pragma once

// The scene of the suites that install the engine: an HTTPS release server on loopback with a CA made at
// test time, a small archive holding a fake `ollama` and its checksum list, and the helpers that run an
// installation and read what it left.

#include <halvaro/core/engine_install.hpp>
#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/net/tls.hpp>
#include <halvaro/platform/process.hpp>
#include <halvaro/testing/closed_port.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/tar_archive.hpp>
#include <halvaro/testing/temp_dir.hpp>
#include <halvaro/testing/test_ca.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace halvaro::core {

inline constexpr const char* archive_name = "ollama-linux-amd64.tgz";
inline constexpr const char* archive_path = "/download/ollama-linux-amd64.tgz";
inline constexpr const char* list_path = "/download/sha256sum.txt";

inline std::string sha256_of(const std::filesystem::path& file) {
    auto hashed = platform::run_process(
        platform::Command{.program = "sha256sum", .args = {file.string()}, .search_path = std::nullopt},
        std::chrono::seconds(10));
    if (!hashed || !hashed->status.success() || hashed->standard_output.size() < 64) {
        throw std::runtime_error("sha256sum failed");
    }
    return hashed->standard_output.substr(0, 64);
}

// The files a folder holds, by name; empty when it does not exist.
inline std::set<std::string> entries(const std::filesystem::path& dir) {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Runs an installation to its end as `run_async` does, with a blocking pool of its own that is joined
// before the io_context goes, the order the run time keeps. Throws when it has not ended within `bound`.
inline support::Status install(const OllamaSetup& manager,
                               std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    std::future<support::Status> done =
        boost::asio::co_spawn(io, manager.install_ollama(pool.get_executor()), boost::asio::use_future);
    io.run_for(bound);
    pool.join();
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::runtime_error("the installation did not finish in time");
    }
    if (!io.stopped()) {
        throw std::runtime_error("work was left on the io_context");
    }
    return done.get();
}

// What a tree holds, by path below `root`, links not followed: type, mode, owner, and content or target.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat info {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
        std::ostringstream held;
        held << std::oct << (info.st_mode & 07777) << std::dec << " uid " << info.st_uid;
        if (S_ISLNK(info.st_mode)) {
            held << " link " << std::filesystem::read_symlink(entry.path()).string();
        } else if (S_ISREG(info.st_mode)) {
            const std::string content = testing::read_file(entry.path());
            held << " file of " << content.size() << " bytes, hash " << std::hash<std::string>{}(content);
        } else if (S_ISDIR(info.st_mode)) {
            held << " folder";
        } else {
            held << " other";
        }
        tree[entry.path().lexically_relative(root).string()] = held.str();
    }
    return tree;
}

// What a failed installation over an earlier one must leave in the data folder `data`: the engine's tree as
// it was (`before`, its snapshot), and nothing else, neither a staging folder nor the download.
inline void expect_only_the_earlier_engine(const std::filesystem::path& data,
                                           const std::map<std::string, std::string>& before) {
    EXPECT_EQ(snapshot(data / "engine"), before);
    EXPECT_EQ(entries(data), (std::set<std::string>{"downloads", "engine"}));
    EXPECT_TRUE(entries(data / "downloads").empty());
}

// The map of a PAX sparse member (format 1.0) at the start of its data: one region of `size` bytes at 0,
// padded to its block.
inline std::string sparse_map(std::uint64_t size) {
    std::string map = "1\n0\n" + std::to_string(size) + "\n";
    map.resize(512, '\0');
    return map;
}

// A PAX sparse member (format 1.0) whose map claims 4 KiB, the size that the extractor's listing gave it,
// and that carries `carried` bytes of zeros, which the extractor unpacked whole.
inline std::vector<testing::TarMember> lying_sparse_member(std::uint64_t carried) {
    return {{.name = "././@PaxHeader",
             .type = testing::TarMember::Type::pax,
             .content = testing::pax_records({{"GNU.sparse.major", "1"},
                                              {"GNU.sparse.minor", "0"},
                                              {"GNU.sparse.name", "lib/big"},
                                              {"GNU.sparse.realsize", "4096"}})},
            {.name = "lib/GNUSparseFile.0/big", .content = sparse_map(carried), .zeros = carried}};
}

// A fake `ollama` that gives `version`.
inline std::string engine_program(const std::string& version) {
    return "#!/bin/sh\ncase \"$1\" in --version) echo 'ollama version is " + version +
           "'; exit 0;; esac\nexit 3\n";
}

// An HTTPS release server with a test CA, a small archive holding a fake `ollama`, and its checksum list.
class EngineInstallScene : public ::testing::Test {
protected:
    void SetUp() override {
        const testing::TempDir tree;
        std::filesystem::create_directory(tree / "bin");
        testing::write_fake_program(
            tree / "bin", "ollama",
            "case \"$1\" in --version) echo 'ollama version is 0.0.0'; exit 0;; esac\n"
            "exit 3\n");
        std::filesystem::copy_file(tree / "bin" / "ollama", tree_program_);
        auto packed = platform::run_process(
            platform::Command{.program = "tar",
                              .args = {"--create", "--gzip", "--file", (scratch_ / archive_name).string(),
                                       "--directory", tree.path().string(), "bin"},
                              .search_path = std::nullopt},
            std::chrono::seconds(10));
        ASSERT_TRUE(packed && packed->status.success());
        archive_ = testing::read_file(scratch_ / archive_name);
        list_ = std::string(64, '0') + "  ./ollama-darwin.tgz\n" + sha256_of(scratch_ / archive_name) +
                "  ./" + archive_name + "\n";
        server_.on("GET", "/assets/archive", testing::Reply{.status = 200, .body = archive_});
    }

    [[nodiscard]] EngineRelease release(std::vector<std::string> hosts = {"127.0.0.1"}) const {
        auto trust = net::TlsTrust::from_pem(ca_.certificate_pem());
        return EngineRelease{.archive_url = server_.base_url() + archive_path,
                             .checksums_url = server_.base_url() + list_path,
                             .archive_name = archive_name,
                             .hosts = std::move(hosts),
                             .trust = trust.value()};
    }

    // A manager whose engine is down and whose search path holds no `ollama`; `options` gives the rest.
    [[nodiscard]] OllamaSetup setup(const std::filesystem::path& data,
                                    OllamaSetupOptions options = {}) const {
        options.search_path = no_programs_.search_path();
        options.data_dir = data;
        options.release = release();
        return OllamaSetup(closed_.base_url(), std::move(options));
    }

    // The checksum list that names the archive `scratch_ / file` as the release's, with its SHA-256.
    [[nodiscard]] std::string list_of(const std::string& file) const {
        return sha256_of(scratch_ / file) + "  " + archive_name + "\n";
    }

    void serve(testing::Reply archive, testing::Reply list) {
        server_.on("GET", archive_path, std::move(archive));
        server_.on("GET", list_path, std::move(list));
    }

    // Serves `bytes` as the release's archive, with a checksum list that vouches for it.
    void serve_archive(const std::string& bytes) {
        testing::write_file(scratch_ / "served", bytes);
        serve(testing::Reply{.status = 200, .body = bytes}, testing::Reply::text(200, list_of("served")));
    }

    // Installs the scene's own archive into the data folder `data`, as the working engine that a test then
    // tries to replace, and returns its tree (`snapshot`). Throws when it does not install.
    [[nodiscard]] std::map<std::string, std::string> install_working_engine(const std::filesystem::path& data,
                                                                            OllamaSetupOptions options = {}) {
        serve(testing::Reply{.status = 200, .body = archive_}, testing::Reply::text(200, list_));
        if (auto installed = install(setup(data, std::move(options))); !installed) {
            throw std::runtime_error("the working engine did not install: " + installed.error().chain());
        }
        return snapshot(data / "engine");
    }

    testing::TestCa ca_;
    testing::FakeHttpServer server_{ca_.issue_server_certificate()};
    testing::ClosedPort closed_;
    testing::FakePrograms no_programs_;
    testing::TempDir scratch_;
    // A copy of the program that the archive holds.
    std::filesystem::path tree_program_ = scratch_ / "program";
    std::string archive_;
    std::string list_;
};

} // namespace halvaro::core

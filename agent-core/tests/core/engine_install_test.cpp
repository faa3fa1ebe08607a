/*
 * Checks the engine installation and the engine start of `OllamaSetup`, first through pure helpers
 * (checksum-list lookup, exit text, extractor message, vendor release) and then end to end. Each
 * `EngineInstall` case points the scene's HTTPS server at an archive and a checksum list with
 * `serve` or `serve_archive`, runs `install` on a manager from `setup`, and compares the error's
 * top and chain, the data folder's entries and, after a failure, the earlier engine's `snapshot`.
 * Routes are overwritten on each `serve`, so a case must set both before it installs, and
 * `list_of` hashes a file that must first be written to `scratch_`. Later tests start real
 * processes: a hung or killed extractor, strays in the staging folder, a small tmpfs volume, and a
 * detached `ollama serve`.
 */
#include "engine_install_scene.hpp"
#include "ollama_setup_fixture.hpp"

#include <halvaro/archive/unpack_budget.hpp>
#include <halvaro/core/engine_install.hpp>
#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/net/tls.hpp>
#include <halvaro/platform/process.hpp>
#include <halvaro/testing/closed_port.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/run_async.hpp>
#include <halvaro/testing/running_program.hpp>
#include <halvaro/testing/tar_archive.hpp>
#include <halvaro/testing/temp_dir.hpp>
#include <halvaro/testing/test_ca.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace halvaro::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ClosedPort;
using testing::FakeHttpServer;
using testing::FakePrograms;
using ::testing::HasSubstr;
using testing::read_file;
using testing::Reply;
using testing::run_async;
using testing::setup_for;
using testing::TempDir;
using testing::write_file;

// Content of the archive planted in the downloads folder; comparing against it tells whether an
// installation overwrote, kept or removed that file.
constexpr const char* earlier_archive = "an earlier archive";

// The downloads folder of `data` as an earlier installation left it: private, with its archive in place.
void keep_an_earlier_archive(const TempDir& data) {
    fs::create_directories(data / "downloads");
    // 0700 is the mode the installation itself gives this folder (see
    // TheFoldersArePrivateAndAWiderModeIsNarrowed), so the planted folder looks like one it made.
    fs::permissions(data / "downloads", fs::perms::owner_all);
    write_file(data / "downloads" / archive_name, earlier_archive);
}

// Each case pairs a list's text with the digest expected from it, or null when the lookup must
// fail.
TEST(EngineRelease, TheChecksumListGivesTheArchivesDigest) {
    // Three digests of 64 repeated characters; `upper` shows that digits are compared and returned
    // in lower case.
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    const std::string upper(64, 'C');
    struct Case {
        const char* comment;
        std::string list;
        std::optional<std::string> digest; // null: fails
    };
    // Worked example of the upper-case case: the list gives 64 'C' for the archive, and the lookup
    // returns 64 'c'. The CRLF case shows that the '*' binary marker, a leading "./" and a
    // trailing '\r' are dropped before the name is matched, while ".sig" after the name makes it
    // another file.
    const Case cases[] = {
        {"text mode", a + "  ollama-linux-amd64.tgz\n", a},
        {"binary mode, a leading ./, CRLF", b + " *./ollama-linux-amd64.tgz\r\n", b},
        {"among other entries, upper-case digits",
         a + "  ollama-darwin.tgz\n" + upper + "  ollama-linux-amd64.tgz", std::string(64, 'c')},
        {"the same digest twice", a + "  ollama-linux-amd64.tgz\n" + a + "  ./ollama-linux-amd64.tgz\n", a},
        {"two different digests", a + "  ollama-linux-amd64.tgz\n" + b + "  ollama-linux-amd64.tgz\n",
         std::nullopt},
        {"a longer name is another file", a + "  ollama-linux-amd64.tgz.sig\n", std::nullopt},
        {"a short digest", std::string(63, 'a') + "  ollama-linux-amd64.tgz\n", std::nullopt},
        {"not hex", std::string(64, 'g') + "  ollama-linux-amd64.tgz\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // The presence check is an ASSERT so that a wrong outcome stops before `*c.digest` reads an
    // empty optional.
    for (const auto& c : cases) {
        auto digest = find_published_sha256(c.list, archive_name);
        ASSERT_EQ(digest.has_value(), c.digest.has_value()) << c.comment;
        if (digest) {
            EXPECT_EQ(*digest, *c.digest) << c.comment;
        }
    }
    // Of all the failing inputs, only the empty list has its message pinned here.
    EXPECT_EQ(find_published_sha256("", archive_name).error().top(),
              "the checksum list has no entry for ollama-linux-amd64.tgz");
}

// The exit text prints the optional code in a debug style: a code as Some(n), negative codes
// included, and no code as None.
TEST(EngineRelease, TheExitTextGivesTheOptionalCodeInItsDebugForm) {
    EXPECT_EQ(installer_exit_text(1), "Ollama installer exited with code Some(1)");
    EXPECT_EQ(installer_exit_text(-2), "Ollama installer exited with code Some(-2)");
    EXPECT_EQ(installer_exit_text(std::nullopt), "Ollama installer exited with code None");
}

// The message is the last line that names a cause, with closing lines such as "Child returned
// status" or "Exiting with failure status" passed over unless nothing else was said.
TEST(ExtractorMessage, ItIsTheExtractorsLastLineThatNamesACause) {
    struct Case {
        const char* comment;
        std::string said;
        std::string message;
    };
    // In the bound case the 5000 'x' line becomes "tar: " plus 1019 'x', which is 1024 characters,
    // followed by "...". A control character such as ESC becomes '?'.
    const Case cases[] = {
        {"not gzip",
         "gzip: stdin: not in gzip format\ntar: Child returned status 1\ntar: Error is not recoverable: "
         "exiting "
         "now\n",
         "gzip: stdin: not in gzip format"},
        {"a full volume",
         "tar: lib/a: Cannot write: No space left on device\ntar: lib/b: Cannot write: No space left on "
         "device\ntar: Exiting with failure status due to previous errors\n",
         "tar: lib/b: Cannot write: No space left on device"},
        {"a last line without its line end", "tar: one\ntar: Unexpected EOF in archive",
         "tar: Unexpected EOF in archive"},
        {"nothing but a closing line", "tar: Exiting with failure status due to previous errors\n",
         "tar: Exiting with failure status due to previous errors"},
        {"nothing", "", ""},
        {"a control character", "tar: a\x1b[2Jb: Cannot open\n", "tar: a?[2Jb: Cannot open"},
        {"a line past the bound", "tar: " + std::string(5000, 'x') + "\n",
         "tar: " + std::string(1019, 'x') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        // Every split point up to 300 feeds the text in two pieces, so the result may not depend
        // on where a read breaks a line, for example between a line and its '\n'.
        for (std::size_t split = 0; split <= std::min<std::size_t>(c.said.size(), 300); ++split) {
            // A fresh message for each split, since `feed` accumulates state across calls.
            ExtractorMessage message;
            message.feed(std::string_view(c.said).substr(0, split));
            message.feed(std::string_view(c.said).substr(split));
            EXPECT_EQ(message.text(), c.message) << "split at " << split;
        }
    }
}

// The vendor's release is fetched over HTTPS from the project's release pages and its archive URL
// ends in the archive's own name.
TEST(EngineRelease, TheVendorsReleaseIsHttpsOnItsOwnHosts) {
    const EngineRelease release = vendor_engine_release();
    EXPECT_TRUE(release.archive_url.starts_with("https://github.com/ollama/ollama/releases/"));
    EXPECT_TRUE(release.archive_url.ends_with("/" + release.archive_name));
    EXPECT_TRUE(release.checksums_url.starts_with("https://github.com/ollama/ollama/releases/"));
    EXPECT_THAT(release.hosts, ::testing::Contains("github.com"));
    // A null trust here, whereas the scene's `release()` gives the test CA's trust.
    EXPECT_EQ(release.trust, nullptr);
}

// Tests share the scene's server, CA, closed engine port and scratch folder, built anew for each
// test.
class EngineInstall : public EngineInstallScene {};

// One case per outcome of download, checksum verification and unpack, each over a data folder that
// already holds an earlier download.
TEST_F(EngineInstall, EachOutcomeOfTheSequence) {
    FakeHttpServer plain;
    plain.on("GET", "/x", Reply{.status = 200, .body = archive_});
    const std::string garbage = "not a gzip archive";
    write_file(scratch_ / "garbage", garbage);
    // The garbage's own digest, so verification passes and only the gzip reader can refuse it.
    const std::string garbage_list = list_of("garbage");
    const std::string port = std::to_string(server_.port());
    const Reply list = Reply::text(200, list_);

    // A case with no `top` must install; otherwise `top` is the error's first message and `cause`
    // a part of its chain.
    struct Case {
        const char* comment;
        Reply archive;
        Reply list;
        std::optional<std::string> top; // null: installs
        std::string cause = "";
        // The archive was verified and published, in place of the earlier one, and went once read.
        bool published = false;
    };
    // The first case's redirect target, /assets/archive, is the route that SetUp serves the
    // archive on.
    const Case cases[] = {
        {"a verified archive, reached through a redirect on the same host",
         Reply::redirect(302, "/assets/archive"), list, std::nullopt},
        {"404", Reply::text(404, "no"), list, "download returned non-2xx", "HTTP status 404"},
        {"a final status outside 2xx that is no failure elsewhere", Reply{.status = 304}, list,
         "download returned non-2xx", "HTTP status 304"},
        {"the body breaks off half-way",
         Reply{.status = 200, .body = archive_, .close_after_body_bytes = 100}, list,
         "failed to read download body"},
        {"a digest that does not match", Reply{.status = 200, .body = archive_},
         Reply::text(200, std::string(64, 'f') + "  " + archive_name + "\n"),
         "failed to run Ollama installer",
         "verifying the downloaded archive failed: the SHA-256 digest of ollama-linux-amd64.tgz is"},
        {"no checksum list", Reply{.status = 200, .body = archive_}, Reply::text(404, ""),
         "failed to run Ollama installer",
         "verifying the downloaded archive failed: fetching the checksum list"},
        {"a list without the archive", Reply{.status = 200, .body = archive_},
         Reply::text(200, std::string(64, 'f') + "  other.tgz\n"), "failed to run Ollama installer",
         "verifying the downloaded archive failed: the checksum list has no entry"},
        {"a redirect from https to http", Reply::redirect(302, plain.base_url() + "/x"), list,
         "download request failed", "redirect from https to http refused"},
        {"a redirect to a host off the list (the certificate would match it)",
         Reply::redirect(302, "https://localhost:" + port + "/assets/archive"), list,
         "download request failed", "redirect to host localhost refused"},
        {"a verified archive that is no gzip: refused by its reader, never handed to the extractor",
         Reply{.status = 200, .body = garbage}, Reply::text(200, garbage_list),
         "failed to run Ollama installer", "the archive is not a valid gzip stream: incorrect header check",
         true},
    };
    // Each case gets its own data folder with an earlier archive, and replaces both routes before
    // installing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir data;
        keep_an_earlier_archive(data);
        serve(c.archive, c.list);

        const auto manager = setup(data.path());
        auto installed = install(manager);

        // Whether anything was unpacked at all, read before the branches so both can use it.
        const bool unpacked = fs::exists(data / "engine" / "bin" / "ollama");
        // The archive goes once it has been read for its unpack; until then an earlier one stays as it was.
        std::set<std::string> kept;
        // On success `kept` stays empty: the downloaded archive replaced the earlier one and was
        // then removed after its unpack.
        if (!c.top) {
            ASSERT_TRUE(installed) << installed.error().chain();
            EXPECT_TRUE(unpacked);
            // The status check and the server start find the unpacked engine.
            EXPECT_TRUE(run_async(manager.check_ollama()) ==
                        OllamaStatus{OllamaStatus::InstalledNotRunning{}});
        } else {
            // Failures up to verification leave the earlier archive byte for byte; only a case
            // marked `published` had replaced it with a verified one that then went.
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().top(), *c.top);
            EXPECT_THAT(installed.error().chain(), HasSubstr(c.cause));
            if (!c.published) {
                EXPECT_EQ(read_file(data / "downloads" / archive_name), earlier_archive);
                kept.insert(archive_name);
            }
            // A failure unpacks nothing, because the data folder held no engine before this case.
            EXPECT_FALSE(unpacked);
        }
        // No partial download is left behind.
        EXPECT_EQ(entries(data / "downloads"), kept);
    }
    // The https-to-http redirect was refused before any request went out over plain HTTP.
    EXPECT_TRUE(plain.requests().empty());
}

// Two failures on the same data folder: a refused download, then a verified archive that is no
// gzip.
TEST_F(EngineInstall, AFailedDownloadWritesNoFileAndAnArchiveThatIsNoGzipIsRefusedNamingTheCause) {
    TempDir data;
    serve(Reply::text(404, ""), Reply::text(200, list_));
    auto refused = install(setup(data.path()));
    ASSERT_FALSE(refused);
    // Holds whether the downloads folder was never made or was made and left empty, since
    // `entries` gives an empty set for a missing folder.
    EXPECT_TRUE(entries(data / "downloads").empty());

    write_file(scratch_ / "garbage", "garbage");
    serve(Reply::text(200, "garbage"), Reply::text(200, list_of("garbage")));
    auto failed = install(setup(data.path()));
    ASSERT_FALSE(failed);
    // The whole chain is pinned: the gzip reader's message comes straight under the installer's
    // top message.
    EXPECT_EQ(
        failed.error().chain(),
        "failed to run Ollama installer: the archive is not a valid gzip stream: incorrect header check");
}

// A downloads folder made 0755 beforehand is narrowed, and the engine folder is made private too.
TEST_F(EngineInstall, TheFoldersArePrivateAndAWiderModeIsNarrowed) {
    TempDir data;
    fs::create_directories(data / "downloads");
    fs::permissions(data / "downloads", fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::others_read | fs::perms::group_exec |
                                            fs::perms::others_exec);
    serve(Reply{.status = 200, .body = archive_}, Reply::text(200, list_));
    auto installed = install(setup(data.path()));
    ASSERT_TRUE(installed) << installed.error().chain();
    EXPECT_EQ(testing::entry_mode(data / "downloads"), 0700U);
    EXPECT_EQ(testing::entry_mode(data / "engine"), 0700U);

    // Made from nothing, the data folder is private too.
    TempDir fresh;
    // Neither a nor b exists yet, so the installation must create the data folder and its parents
    // itself.
    auto again = install(setup(fresh / "a" / "b"));
    ASSERT_TRUE(again) << again.error().chain();
    // Only the data folder itself and downloads are checked here, not the parent a.
    EXPECT_EQ(testing::entry_mode(fresh / "a" / "b"), 0700U);
    EXPECT_EQ(testing::entry_mode(fresh / "a" / "b" / "downloads"), 0700U);
}

// One route setting serves all cases, since none of them changes the archive.
TEST_F(EngineInstall, APlantedSymbolicLinkIsNeverFollowed) {
    serve(Reply{.status = 200, .body = archive_}, Reply::text(200, list_));
    struct Case {
        const char* comment;
        // The link sits where the installation writes: the downloads folder, the engine folder, or
        // the archive file inside downloads.
        fs::path link; // inside the data folder, pointing at the victim folder or at a file in it
        bool to_file;
        std::optional<std::string> top; // null: installs
    };
    const Case cases[] = {
        {"in place of the download folder", "downloads", false, "failed to write downloaded file"},
        {"in place of the engine folder", "engine", false, "failed to run Ollama installer"},
        {"in place of the archive: replaced, not written through", fs::path("downloads") / archive_name, true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir data;
        TempDir victim;
        write_file(victim / "precious", "precious");
        // The link's parent folder is made and narrowed to 0700, so the link itself is the only
        // thing out of the ordinary.
        fs::create_directories((data / c.link).parent_path());
        fs::permissions((data / c.link).parent_path(), fs::perms::owner_all);
        // The target is the victim folder, or its `precious` file for the archive case.
        fs::create_symlink(c.to_file ? victim / "precious" : victim.path(), data / c.link);

        auto installed = install(setup(data.path()));
        if (c.top) {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().top(), *c.top);
            // The refusal names a symbolic link in every failing case, whichever folder held it.
            EXPECT_THAT(installed.error().chain(), HasSubstr("is a symbolic link"));
        } else {
            ASSERT_TRUE(installed) << installed.error().chain();
            // Replaced by the archive, which went once it was unpacked.
            EXPECT_FALSE(fs::exists(fs::symlink_status(data / c.link)));
            EXPECT_TRUE(fs::exists(data / "engine" / "bin" / "ollama"));
        }
        // The victim folder keeps exactly its one file with its content, whether or not the
        // installation went ahead.
        EXPECT_EQ(entries(victim.path()), std::set<std::string>{"precious"});
        EXPECT_EQ(read_file(victim / "precious"), "precious");
    }
}

// Entries below `root` (itself included) that keep a set-id or sticky bit or belong to someone else.
std::vector<std::string> privileged_entries(const fs::path& root) {
    std::vector<std::string> found;
    const auto check = [&](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 &&
            ((info.st_mode & 07000) != 0 || info.st_uid != ::geteuid())) {
            found.push_back(path.string());
        }
    };
    // The root is checked apart because `recursive_directory_iterator` yields only what lies below
    // it.
    check(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        check(entry.path());
    }
    return found;
}

using Member = testing::TarMember;
using Type = testing::TarMember::Type;

// Each case installs `previous` (or its own `earlier`), may plant leftovers, then installs its
// archive and checks that nothing outside changed.
TEST_F(EngineInstall, NoArchiveWritesOutsideTheEngineFolderAndAFailedUnpackLeavesThePreviousInstallation) {
    TempDir outside;
    write_file(outside / "precious", "precious");
    const std::string victim = outside.path().string();
    // Twenty-four "../" climb to the root from any folder up to that depth, since ".." at the root
    // stays at the root; with the victim path's leading '/' dropped, the name then reaches the
    // victim.
    std::string climb;
    for (int i = 0; i < 24; ++i) {
        climb += "../";
    }
    const Member program{.name = "bin/ollama", .mode = 0755, .content = engine_program("0.0.2")};
    // An absolute link from the engine tree to the victim folder, used as the way out in several
    // cases.
    const Member link_out{.name = "lib", .type = Type::symbolic_link, .mode = 0777, .link = victim};
    const Member planted{.name = "lib/planted", .content = "planted"};
    const std::vector<Member> previous = {
        {.name = "bin/ollama", .mode = 0755, .content = engine_program("0.0.1")},
        {.name = "share/earlier", .content = "earlier"}};
    // 256 KiB of data for the member that the halved archive breaks off in.
    const std::string padding(std::size_t{256} * 1024, '#');
    // The name that cases planting leftovers write under, in the data folder beside `engine`.
    const std::string staging = ".engine.staging"; // where an unpack is built before it goes in place
    // Exit code 2 is what the extractor reports for the members it refuses to write, so these
    // cases fail in the extractor, not in the reader.
    const std::string some2 = "Ollama installer exited with code Some(2)";

    // `files` lists paths that must be regular files in the new tree; `left` runs after the
    // earlier installation to plant what a stopped one would have left.
    struct Case {
        const char* comment;
        std::vector<Member> archive;
        std::optional<std::string> top;      // null: installs
        std::vector<std::string> files = {}; // what the new installation holds beside bin/ollama
        std::vector<Member> earlier = {};    // the installation it replaces; empty: `previous`
        bool cut = false;                    // only the first half of the archive is served
        std::function<void(const fs::path& data)> left = {}; // what a stopped installation left
    };
    // In the absolute-name case the member lands inside the engine folder under the victim's path
    // minus its leading '/', e.g. "tmp/x/planted" for "/tmp/x/planted".
    const Case cases[] = {
        {"a member named with '..': refused, the rest is not installed",
         {program, {.name = climb + victim.substr(1) + "/planted", .content = "planted"}},
         some2},
        {"an absolute name: unpacked inside, its leading '/' dropped",
         {program, {.name = victim + "/planted", .content = "planted"}},
         std::nullopt,
         {victim.substr(1) + "/planted"}},
        {"a link out made by the archive, then a member through it", {program, link_out, planted}, some2},
        {"a relative link out made by the archive, then a member through it",
         {program,
          {.name = "lib", .type = Type::symbolic_link, .mode = 0777, .link = climb + victim.substr(1)},
          planted},
         some2},
        {"a hard link to a file outside, named through a link of the archive",
         {program, link_out, {.name = "grab", .type = Type::hard_link, .link = "lib/precious"}},
         some2},
        {"a link out left by the earlier installation: the new tree does not go through it",
         {program, planted},
         std::nullopt,
         {"lib/planted"},
         {program, link_out}},
        {"set-id and sticky bits from a stranger's archive are not kept",
         {{.name = "bin/ollama", .mode = 06755, .content = engine_program("0.0.2")},
          {.name = "tools", .type = Type::folder, .mode = 03777},
          {.name = "tools/helper", .mode = 01755, .content = "helper"}},
         std::nullopt,
         {"tools/helper"}},
        {"a wide mode for the folder itself: the engine folder stays private",
         {{.name = "./", .type = Type::folder, .mode = 0777}, program},
         std::nullopt},
        {"a truncated archive, cut inside a member: refused by its reader",
         {program, {.name = "lib/big", .content = padding}, {.name = "lib/after", .content = "after"}},
         "failed to run Ollama installer",
         {},
         {},
         true},
        {"a staging folder that a stopped installation left, with a link out in it",
         {program},
         std::nullopt,
         {},
         {},
         false,
         [&](const fs::path& data) {
             // A half-built staging tree with a link out, which the next installation must clear
             // without deleting anything through the link.
             fs::create_directories(data / staging / "engine" / "bin");
             write_file(data / staging / "engine" / "bin" / "ollama", "half");
             // The victim checks after the install show that clearing this folder did not go
             // through the link.
             fs::create_directory_symlink(victim, data / staging / "engine" / "lib");
         }},
        {"a link in place of the staging folder",
         {program},
         std::nullopt,
         {},
         {},
         false,
         [&](const fs::path& data) { fs::create_directory_symlink(victim, data / staging); }},
    };
    // The checks after the install hold for both outcomes; only the branch at the end depends on
    // `top`.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir data;
        // An empty `earlier` means the shared `previous` tree, which includes share/earlier for
        // the check at the end.
        serve_archive(testing::tar_gz(c.earlier.empty() ? previous : c.earlier));
        auto earlier = install(setup(data.path()));
        ASSERT_TRUE(earlier) << earlier.error().chain();
        // Taken before `left` runs, so planted leftovers are not part of what a failure must
        // restore.
        const auto before = snapshot(data / "engine");
        // Called after the earlier installation has finished, so the leftovers are what the next
        // installation finds first.
        if (c.left) {
            c.left(data.path());
        }

        std::string bytes = testing::tar_gz(c.archive);
        // Halving the gzip stream ends it mid-archive; the member list puts 256 KiB of padding
        // before lib/after.
        if (c.cut) {
            bytes.resize(bytes.size() / 2);
        }
        serve_archive(bytes);
        auto installed = install(setup(data.path()));

        EXPECT_EQ(entries(outside.path()), std::set<std::string>{"precious"});
        EXPECT_EQ(read_file(outside / "precious"), "precious");
        // A count of one shows that no hard link to the victim's file was made anywhere.
        EXPECT_EQ(fs::hard_link_count(outside / "precious"), 1U);
        // No staging folder or other entry survives in the data folder, whichever way the
        // installation ended.
        EXPECT_EQ(entries(data.path()), (std::set<std::string>{"downloads", "engine"}));
        EXPECT_EQ(testing::file_mode(data / "engine"), 0700U);
        // Holds after success and failure alike, so any special bits or foreign owners in the
        // archive never reach the engine tree.
        EXPECT_THAT(privileged_entries(data / "engine"), ::testing::IsEmpty());
        if (c.top) {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().top(), *c.top);
            // A failure restores the engine tree exactly: types, modes, owners, contents and link
            // targets, as `snapshot` records them.
            EXPECT_EQ(snapshot(data / "engine"), before);
        } else {
            ASSERT_TRUE(installed) << installed.error().chain();
            EXPECT_EQ(read_file(data / "engine" / "bin" / "ollama"), engine_program("0.0.2"));
            for (const auto& file : c.files) {
                // `symlink_status` makes a link at that name fail the check, so each listed path
                // must be a real file.
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "engine" / file))) << file;
            }
            // The new tree replaces the old one whole, rather than merging into it.
            EXPECT_FALSE(fs::exists(data / "engine" / "share" / "earlier"))
                << "nothing of the old tree stays";
        }
    }
}

// Regression: an archive without a program that the status check runs (empty, the program missing, a FIFO,
// a link to a system program, a file without execute permission) replaced a working engine and the
// installation reported success; the status then said "not installed".
TEST_F(EngineInstall, AnArchiveWithoutARunnableProgramLeavesTheWorkingEngineInPlace) {
    // The folder member that most cases put first, so the program's own entry is what differs
    // between them.
    const Member folder{.name = "bin", .type = Type::folder, .mode = 0755};
    // The common start of the causes that the program check reports, followed by the path it was
    // checking.
    const std::string no_program =
        "the archive holds no engine program at bin/ollama that can be run: checking ";
    struct Case {
        const char* comment;
        std::vector<Member> archive;
        // Every string must appear in the error's chain; an empty list means the archive installs.
        std::vector<std::string> causes; // each in the error's chain; none: installs
    };
    const Case cases[] = {
        {"a program that runs",
         {folder, {.name = "bin/ollama", .mode = 0755, .content = engine_program("0.0.2")}},
         {}},
        {"empty", {}, {no_program, "bin: No such file or directory"}},
        {"the program missing",
         {folder, {.name = "lib/libggml.so", .content = "a library"}},
         {no_program, "bin/ollama: No such file or directory"}},
        {"the program a FIFO: refused by the archive's reader, before anything is unpacked",
         {folder, {.name = "bin/ollama", .type = Type::fifo}},
         {"the archive holds bin/ollama, a FIFO; an installation unpacks only files, folders and links"}},
        {"the program a link to a system program outside the tree",
         {folder, {.name = "bin/ollama", .type = Type::symbolic_link, .mode = 0777, .link = "/bin/sh"}},
         {no_program, "bin/ollama: it is a symbolic link"}},
        {"the program without execute permission",
         {folder, {.name = "bin/ollama", .mode = 0644, .content = engine_program("0.0.2")}},
         {no_program, "bin/ollama: it is not a regular file that this user may run"}},
        {"a folder in the program's place",
         {folder, {.name = "bin/ollama", .type = Type::folder}},
         {no_program, "bin/ollama: it is not a regular file that this user may run"}},
    };
    // The engine each case replaces: a runnable program and a library that the new tree must not
    // keep.
    const std::vector<Member> working = {
        {.name = "bin/ollama", .mode = 0755, .content = engine_program("0.0.1")},
        {.name = "lib/runner.so", .content = "the working engine's"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir data;
        // Written to scratch first so that `list_of` can hash it for the checksum list.
        write_file(scratch_ / "working", testing::tar_gz(working));
        serve(Reply{.status = 200, .body = read_file(scratch_ / "working")},
              Reply::text(200, list_of("working")));
        auto first = install(setup(data.path()));
        ASSERT_TRUE(first) << first.error().chain();
        const auto before = snapshot(data / "engine");

        // Each case's archive is packed, hashed and served the same way as the working one.
        write_file(scratch_ / "next", testing::tar_gz(c.archive));
        serve(Reply{.status = 200, .body = read_file(scratch_ / "next")}, Reply::text(200, list_of("next")));
        const auto manager = setup(data.path());
        auto installed = install(manager);

        // Whatever the archive held, an engine runs from the folder, and nothing else is left.
        EXPECT_TRUE(run_async(manager.check_ollama()) == OllamaStatus{OllamaStatus::InstalledNotRunning{}});
        EXPECT_EQ(entries(data.path()), (std::set<std::string>{"downloads", "engine"}));
        EXPECT_TRUE(entries(data / "downloads").empty());
        // Success exactly when no cause is listed, so an archive that must be refused but installs
        // fails here.
        EXPECT_EQ(installed.has_value(), c.causes.empty());
        if (c.causes.empty()) {
            EXPECT_EQ(read_file(data / "engine" / "bin" / "ollama"), engine_program("0.0.2"));
            EXPECT_FALSE(fs::exists(data / "engine" / "lib")) << "nothing of the old tree stays";
        } else {
            EXPECT_EQ(snapshot(data / "engine"), before);
            if (!installed) {
                EXPECT_EQ(installed.error().top(), "failed to run Ollama installer");
                for (const auto& cause : c.causes) {
                    EXPECT_THAT(installed.error().chain(), HasSubstr(cause));
                }
            }
        }
    }
}

// A stand-in for tar, which runs in the folder it unpacks into: it writes part of a program there, then
// runs `then`.
std::string half_unpacking_tar(std::string_view then) {
    // Relative paths: the script writes into whatever folder it is started in, so a partial
    // program appears in the unpack's target.
    return "mkdir -p bin && echo half > bin/ollama\n" + std::string(then);
}

// Both cases must end in the extractor being killed at the 300 ms limit, with the earlier engine
// and no leftovers.
TEST_F(EngineInstall, AnExtractorPastItsTimeLimitIsKilledAndThePreviousInstallationStays) {
    struct Case {
        const char* comment;
        const char* then; // after the half unpack
    };
    const Case cases[] = {
        {"it hangs without reading its input, which fills before the archive is all written",
         "exec sleep 60\n"},
        {"it reads its input to the end, then hangs", "cat > /dev/null\nexec sleep 60\n"},
    };
    // More than a socket's buffer holds.
    const std::string large =
        testing::tar_gz({{.name = "bin/ollama", .mode = 0755, .content = engine_program("0.0.2")},
                         {.name = "lib/zeros", .zeros = std::uint64_t{16} << 20U}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir data;
        // A fresh working engine per case, whose tree the failure must leave as it was.
        const auto before = install_working_engine(data.path());
        serve_archive(large);
        FakePrograms extractor;
        // Found through the extractor's own search path, so the installation runs this script
        // instead of the system's tar.
        extractor.add("tar", half_unpacking_tar(c.then));
        const auto manager = setup(
            data.path(), {.extractor_search_path = extractor.search_path(), .unpack_time_limit = 300ms});

        const auto started = Clock::now();
        auto installed = install(manager);
        // Well under the 60 s sleep, so the kill came from the time limit, also in the case where
        // writing the archive blocks.
        EXPECT_LT(Clock::now() - started, 5s);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().top(), "failed to run Ollama installer");
        EXPECT_THAT(installed.error().chain(), HasSubstr("killed after the time limit of 300 ms"));
        // The kill also removes the half-written program and the staging folder, and the download
        // is gone.
        expect_only_the_earlier_engine(data.path(), before);
    }
}

// The extractor's own cause comes under its exit code, past the closing lines that name none.
TEST_F(EngineInstall, AnUnpackThatFailsGivesTheExtractorsCauseAndLeavesThePreviousInstallation) {
    // The earlier engine this case's failing unpack must leave in place.
    TempDir data;
    const auto before = install_working_engine(data.path());
    FakePrograms extractor;
    // Fails its unpack as on a full volume, half-way.
    extractor.add("tar",
                  half_unpacking_tar("echo 'tar: bin/ollama: Cannot write: No space left on device' >&2\n"
                                     "echo 'tar: Exiting with failure status due to previous errors' >&2\n"
                                     "exit 2\n"));
    auto installed = install(setup(data.path(), {.extractor_search_path = extractor.search_path()}));
    ASSERT_FALSE(installed);
    // The chain is the exit text with code 2, then the one line ExtractorMessage picked: the
    // cause, not the closing line printed after it.
    EXPECT_EQ(installed.error().chain(), "Ollama installer exited with code Some(2): tar: bin/ollama: Cannot "
                                         "write: No space left on device");
    expect_only_the_earlier_engine(data.path(), before);
}

// Checks the size limit both against a declared length and while counting a body without one, with
// an archive of exactly the limit allowed.
TEST_F(EngineInstall, ADownloadPastTheSizeLimitIsRefusedAndLeavesNoPartialFile) {
    const std::uint64_t size = archive_.size();
    const std::size_t half = archive_.size() / 2;
    const Reply whole{.status = 200, .body = archive_};
    // The same bytes sent in two chunks, so the length is learned only by reading.
    const Reply chunked{.status = 200, .chunks = {archive_.substr(0, half), archive_.substr(half)}};
    struct Case {
        const char* comment;
        Reply archive;
        std::uint64_t limit;
        bool installs;
    };
    // With an archive of N bytes, a limit of N-1 refuses and a limit of N installs: the limit is
    // inclusive.
    const Case cases[] = {
        {"a declared length past the limit: refused before anything is written", whole, size - 1, false},
        {"a body without a declared length that grows past the limit", chunked, size - 1, false},
        {"a declared length of exactly the limit", whole, size, true},
        {"a body without a declared length of exactly the limit", chunked, size, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir data;
        keep_an_earlier_archive(data);
        serve(c.archive, Reply::text(200, list_));

        auto installed = install(setup(data.path(), {.archive_size_limit = c.limit}));
        if (c.installs) {
            ASSERT_TRUE(installed) << installed.error().chain();
            EXPECT_TRUE(entries(data / "downloads").empty());
            EXPECT_TRUE(fs::exists(data / "engine" / "bin" / "ollama"));
        } else {
            ASSERT_FALSE(installed);
            // A refused download leaves the earlier archive in place and no partial file beside
            // it.
            EXPECT_EQ(entries(data / "downloads"), std::set<std::string>{archive_name});
            // Even a declared length over the limit is reported as a failure to read the body.
            EXPECT_EQ(installed.error().top(), "failed to read download body");
            EXPECT_THAT(installed.error().chain(), HasSubstr("the archive is larger than the limit of " +
                                                             std::to_string(c.limit) + " bytes"));
            EXPECT_EQ(read_file(data / "downloads" / archive_name), earlier_archive);
            EXPECT_FALSE(fs::exists(data / "engine" / "bin" / "ollama"));
        }
    }
}

// Two installations on one manager, both started before the loop runs.
TEST_F(EngineInstall, ConcurrentInstallationsTakeTurns) {
    // A slow download: were the two to overlap, the second would ask for the archive while the first
    // still reads it.
    const std::size_t third = archive_.size() / 3;
    // Three chunks with a 50 ms pause between them keep the first download open long enough for an
    // overlap to show in the request log.
    serve(Reply{.status = 200,
                .chunks = {archive_.substr(0, third), archive_.substr(third, third),
                           archive_.substr(2 * third)},
                .chunk_delay = 50ms},
          Reply::text(200, list_));
    TempDir data;
    const auto manager = setup(data.path());
    // Driven by hand rather than through `install`, which runs a single installation.
    asio::io_context io;
    asio::thread_pool pool(1);
    std::vector<support::Status> outcomes;
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(io, manager.install_ollama(pool.get_executor()),
                       [&](const std::exception_ptr& e, support::Status status) {
                           EXPECT_FALSE(e);
                           outcomes.push_back(std::move(status));
                       });
    }
    // Bounds the whole test at 20 s if the installations never end.
    io.run_for(20s);
    pool.join();
    ASSERT_EQ(outcomes.size(), 2U);
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome) << outcome.error().chain();
    }
    std::vector<std::string> order;
    for (const auto& request : server_.requests()) {
        order.push_back(request.target);
    }
    // archive, list, archive, list: the second began its download only after the first had fetched
    // both; an overlap would interleave the requests.
    EXPECT_EQ(order, (std::vector<std::string>{archive_path, list_path, archive_path, list_path}));
}

// The second installation is cancelled while it waits for the first, and must give its turn back.
TEST_F(EngineInstall, AnInstallationCancelledWhileWaitingForItsTurnLeavesTheQueue) {
    serve(Reply{.status = 200, .body = archive_}, Reply::text(200, list_));
    TempDir data;
    const auto manager = setup(data.path());
    asio::io_context io;
    asio::thread_pool pool(1);
    asio::cancellation_signal cancel;
    std::vector<std::string> outcomes;
    // Makes a completion handler that records which installation ended and how.
    const auto record = [&](const char* which) {
        return [&outcomes, which](const std::exception_ptr& e, support::Status status) {
            EXPECT_FALSE(e);
            outcomes.push_back(std::string(which) + ": " + (status ? "installed" : status.error().top()));
        };
    };
    asio::co_spawn(io, manager.install_ollama(pool.get_executor()), record("first"));
    // Only the second gets a cancellation slot, so the emit cannot reach the first.
    asio::co_spawn(io, manager.install_ollama(pool.get_executor()),
                   asio::bind_cancellation_slot(cancel.slot(), record("second")));
    // `poll` runs the ready handlers without blocking, enough for the first to take the turn and
    // the second to start waiting.
    io.poll(); // the first now downloads, and the second waits for its turn
    // Terminal cancellation, the strongest type, delivered while the second still waits.
    cancel.emit(asio::cancellation_type::terminal);
    io.run_for(20s);
    pool.join();
    // The cancelled one ends first, without a request, while the first still downloads.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"second: cancelled while waiting for another installation",
                                                  "first: installed"}));
    // The turn was neither lost nor left with the cancelled caller.
    auto third = install(manager);
    EXPECT_TRUE(third) << third.error().chain();
    // Four requests: the first's archive and list and the third's; the cancelled one asked for
    // nothing.
    EXPECT_EQ(server_.requests().size(), 4U);
}

// Regression: a process that ended at once (the window closed) left its partial download in the data
// folder for good, and each installation kept its whole archive once it was unpacked.
TEST_F(EngineInstall, NoDownloadOutlivesAnInstallationNorWhatAnEndedOneLeft) {
    write_file(scratch_ / "garbage", "garbage");
    const Reply list = Reply::text(200, list_);
    struct Case {
        const char* comment;
        Reply archive;
        Reply list;
        bool installs;
    };
    const Case cases[] = {
        {"installed", Reply{.status = 200, .body = archive_}, list, true},
        {"the download is refused", Reply::text(404, ""), list, false},
        {"the download breaks off", Reply{.status = 200, .body = archive_, .close_after_body_bytes = 100},
         list, false},
        {"the verified archive is refused by its reader", Reply{.status = 200, .body = "garbage"},
         Reply::text(200, list_of("garbage")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir data;
        fs::create_directories(data / "downloads");
        fs::permissions(data / "downloads", fs::perms::owner_all);
        // What two installations whose process ended left, beside a file of the user's.
        write_file(data / "downloads" / ".ollama-linux-amd64.tgz.partial-0123456789abcdef", "the first half");
        write_file(data / "downloads" / ".ollama-linux-amd64.tgz.partial-fedcba9876543210", "");
        // A file that does not match that pattern and must survive every case.
        write_file(data / "downloads" / "notes.txt", "the user's");
        serve(c.archive, c.list);

        auto installed = install(setup(data.path()));
        EXPECT_EQ(installed.has_value(), c.installs);
        EXPECT_EQ(fs::exists(data / "engine" / "bin" / "ollama"), c.installs);
        // The partial files are swept and the new download is gone in every case, while notes.txt
        // stays.
        EXPECT_EQ(entries(data / "downloads"), std::set<std::string>{"notes.txt"});
    }
}

// Regression: a swap that moved the old tree aside and stopped before the new one went in (the process
// ended between the two moves) left no engine folder, and the next installation emptied the staging folder
// that held the old tree.
TEST_F(EngineInstall, AnOldTreeThatAStoppedSwapMovedAsideIsBackBeforeTheNextInstallationWipesAnything) {
    const std::vector<Member> earlier = {
        {.name = "bin/ollama", .mode = 0755, .content = engine_program("0.0.1")},
        {.name = "share/earlier", .content = "earlier"}};
    write_file(scratch_ / "earlier", testing::tar_gz(earlier));
    const std::string earlier_list = list_of("earlier");
    write_file(scratch_ / "garbage", "garbage");
    const std::string garbage_list = list_of("garbage");
    struct Case {
        const char* comment;
        Reply archive;
        Reply list;
        bool installs;
    };
    const Case cases[] = {
        {"the download then fails", Reply::text(404, ""), Reply::text(200, list_), false},
        {"the unpack then fails", Reply{.status = 200, .body = "garbage"}, Reply::text(200, garbage_list),
         false},
        {"the installation then succeeds", Reply{.status = 200, .body = archive_}, Reply::text(200, list_),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir data;
        // Each case begins from an installed earlier tree holding share/earlier.
        serve(Reply{.status = 200, .body = read_file(scratch_ / "earlier")}, Reply::text(200, earlier_list));
        auto first = install(setup(data.path()));
        ASSERT_TRUE(first) << first.error().chain();
        const auto before = snapshot(data / "engine");
        // Between the two moves: the old tree aside in the staging folder, under the name the swap gives it,
        // and the new one unpacked beside it.
        const fs::path staging = data / ".engine.staging";
        fs::create_directory(staging);
        fs::permissions(staging, fs::perms::owner_all);
        fs::rename(data / "engine", staging / "engine.replaced");
        fs::create_directories(staging / "engine" / "bin");
        write_file(staging / "engine" / "bin" / "ollama", engine_program("0.0.2"));

        serve(c.archive, c.list);
        const auto manager = setup(data.path());
        auto installed = install(manager);
        EXPECT_EQ(installed.has_value(), c.installs);
        // An engine folder exists after every case, so the old tree was brought back even where
        // the installation then failed.
        ASSERT_TRUE(fs::is_directory(data / "engine"));
        EXPECT_TRUE(run_async(manager.check_ollama()) == OllamaStatus{OllamaStatus::InstalledNotRunning{}});
        if (c.installs) {
            // On success the program is the scene archive's, compared with its copy in
            // `tree_program_`.
            EXPECT_EQ(read_file(data / "engine" / "bin" / "ollama"), read_file(tree_program_));
            EXPECT_FALSE(fs::exists(data / "engine" / "share")) << "nothing of the old tree stays";
            EXPECT_EQ(entries(data.path()), (std::set<std::string>{"downloads", "engine"}));
        } else {
            // On failure the moved-back tree matches its snapshot exactly, including modes and
            // owner.
            EXPECT_EQ(snapshot(data / "engine"), before);
        }
    }
}

// Sets the process's file mode creation mask for the scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask)
        : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// The umask of a user with a group of their own (002) lets group-writable modes of the archive through the
// extractor; the program that the installation put in place must still pass the checks of its runs.
TEST_F(EngineInstall, TheInstalledProgramPassesTheChecksOfItsRunsWhateverModesTheArchiveGaveIt) {
    // Every entry asks for 0777.
    write_file(scratch_ / "wide",
               testing::tar_gz({{.name = "bin", .type = Type::folder, .mode = 0777},
                                {.name = "bin/ollama", .mode = 0777, .content = engine_program("0.0.2")},
                                {.name = "lib", .type = Type::folder, .mode = 0777}}));
    serve(Reply{.status = 200, .body = read_file(scratch_ / "wide")}, Reply::text(200, list_of("wide")));
    TempDir data;
    const auto manager = setup(data.path());
    {
        // The mask applies only during the install and is restored at the end of this block.
        const ScopedUmask group_of_their_own(002);
        auto installed = install(manager);
        ASSERT_TRUE(installed) << installed.error().chain();
    }
    // bin and the program are narrowed to 0755, while lib keeps what the extractor made of it:
    // 0777 & ~002 = 0775.
    EXPECT_EQ(testing::entry_mode(data / "engine" / "bin"), 0755U);
    EXPECT_EQ(testing::entry_mode(data / "engine" / "bin" / "ollama"), 0755U);
    EXPECT_EQ(testing::entry_mode(data / "engine" / "lib"), 0775U) << "off the program's way: as unpacked";
    EXPECT_TRUE(run_async(manager.check_ollama()) == OllamaStatus{OllamaStatus::InstalledNotRunning{}});
}

// The system's `sleep`: a real program that runs until it is killed, where a script would show its
// interpreter as the process's program.
std::optional<std::string> long_running_program() {
    for (const char* path : {"/usr/bin/sleep", "/bin/sleep"}) {
        if (fs::is_regular_file(path)) {
            return read_file(path);
        }
    }
    return std::nullopt;
}

// Regression: an installation while the engine's server ran from the engine folder removed that tree under
// the server, which went on answering without the libraries and runners it loads later; the new server
// could not start beside it either.
TEST_F(EngineInstall, AnInstallationLeavesTheTreeThatAProgramRunsFromAndSaysWhy) {
    const auto sleeper = long_running_program();
    if (!sleeper) {
        GTEST_SKIP() << "no sleep program to run from the engine folder";
    }
    // The earlier engine's program is a real `sleep`, so /proc/PID/exe names the file in the
    // engine folder.
    const std::vector<Member> earlier = {{.name = "bin/ollama", .mode = 0755, .content = *sleeper},
                                         {.name = "lib/runner.so", .content = "loaded later"}};
    write_file(scratch_ / "earlier", testing::tar_gz(earlier));
    const std::string earlier_list = list_of("earlier");
    struct Case {
        const char* comment;
        bool started_during_download;
        // How many requests the refused installation makes: none when refused up front, the
        // archive and the list when refused just before the swap.
        std::size_t requests; // of the release server, by the refused installation
    };
    const Case cases[] = {
        {"running when the installation begins: refused before the download", false, 0},
        {"started while the archive downloads: refused before the swap", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir data;
        serve(Reply{.status = 200, .body = read_file(scratch_ / "earlier")}, Reply::text(200, earlier_list));
        auto first = install(setup(data.path()));
        ASSERT_TRUE(first) << first.error().chain();
        const auto before = snapshot(data / "engine");
        // Canonical so it compares equal to the path that /proc reports for the running process.
        const fs::path program = fs::canonical(data / "engine" / "bin" / "ollama");

        // Started on the server's thread when the archive is asked for, read by the test once the
        // installation has ended.
        std::mutex started;
        std::optional<testing::RunningProgram> server;
        const auto start_server = [&] {
            const std::lock_guard lock(started);
            // Started as the sleep program with the argument 30, so it runs for the whole case.
            server.emplace(program, std::vector<std::string>{}, scratch_ / "server-errors",
                           std::vector<std::string>{"30"});
        };
        if (c.started_during_download) {
            // Replaces the archive route so that the engine starts exactly when the installation
            // asks for the archive.
            server_.on("GET", archive_path, [&](const testing::RecordedRequest&) {
                start_server();
                return Reply{.status = 200, .body = archive_};
            });
            server_.on("GET", list_path, Reply::text(200, list_));
        } else {
            start_server();
            serve(Reply{.status = 200, .body = archive_}, Reply::text(200, list_));
        }
        // The log already holds the earlier installation's requests; only those after this point
        // count.
        const std::size_t asked = server_.requests().size();

        auto installed = install(setup(data.path()));
        // Taken before reading `server`, which the server thread may have set.
        const std::lock_guard lock(started);
        ASSERT_TRUE(server.has_value());
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().chain(), "refusing to replace the engine in " +
                                                 (data / "engine").string() +
                                                 " while its server runs from it; stop `ollama serve` first");
        // Zero or two new requests, telling at which point the refusal came.
        EXPECT_EQ(server_.requests().size() - asked, c.requests);
        expect_only_the_earlier_engine(data.path(), before);
        // The running process still runs the file at its old path, which was neither moved nor
        // replaced.
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server->pid()) + "/exe"), program)
            << "the server's program is where it was";

        // Once it has ended, the installation goes ahead.
        server.reset();
        serve(Reply{.status = 200, .body = archive_}, Reply::text(200, list_));
        auto again = install(setup(data.path()));
        ASSERT_TRUE(again) << again.error().chain();
        EXPECT_EQ(read_file(data / "engine" / "bin" / "ollama"), read_file(tree_program_));
    }
}

// A process that the test started by way of the code under test; killed by its pid if still there.
struct StrayProcess {
    pid_t pid = 0;
    ~StrayProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
        }
    }
};

// The fields of /proc/PID/stat after the command name: [0] is the state, [3] the session.
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream rest(text.substr(close + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

// Reaping happens on a background thread, which offers no event to wait on: bounded polling.
template <class Predicate>
bool within(std::chrono::milliseconds bound, Predicate done) {
    const auto until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Whether the process `pid` has ended within `bound` (already gone counts), waited for on a pidfd.
bool ended_within(pid_t pid, std::chrono::milliseconds bound) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    if (pidfd < 0) {
        return errno == ESRCH;
    }
    pollfd ended{.fd = pidfd, .events = POLLIN, .revents = 0};
    // A bound of 0 ms makes this a check without waiting.
    const int ready = ::poll(&ended, 1, static_cast<int>(bound.count()));
    ::close(pidfd);
    return ready == 1;
}

// Regression: what an installation unpacked was bounded by what `tar --list --verbose` printed, not by the
// archive's bytes. A PAX sparse member whose map claimed 4 KiB was listed at 4 KiB and unpacked whole (an
// archive of 17.7 MB wrote 18 GB and said "success"), and the extractor held a metadata record whole in
// memory whatever its size. Each is now refused by the archive's reader before the extractor is started.
TEST_F(EngineInstall, AnArchiveThatClaimsLessThanItHoldsIsRefusedBeforeTheExtractorStarts) {
    const Member program{.name = "bin/ollama", .mode = 0755, .content = engine_program("0.0.2")};
    const std::uint64_t mib = std::uint64_t{1} << 20U;
    std::vector<Member> sparse = {program};
    // The map and realsize claim 4 KiB while the member carries 64 MiB, four times the 16 MiB
    // budget.
    for (Member& member : lying_sparse_member(64 * mib)) {
        sparse.push_back(std::move(member));
    }
    // 1048576 bytes is 1 MiB, the limit these cases go one byte past.
    const std::string past_bound =
        "the archive holds metadata records of more than 1048576 bytes, more than an "
        "installation reads";
    struct Case {
        const char* comment;
        std::vector<Member> archive;
        std::string cause;
    };
    const Case cases[] = {
        {"a PAX sparse member whose map claims 4 KiB and that carries 64 MiB, over a budget of 16 MiB",
         sparse, "the archive holds a sparse file; an installation unpacks only files, folders and links"},
        {"a PAX record one byte past its bound",
         {{.name = "././@PaxHeader",
           .type = Type::pax,
           .content =
               testing::pax_records({{"comment", std::string(archive::metadata_byte_limit - 16, 'c')}})},
          program},
         past_bound},
        {"a GNU long name one byte past the bound",
         {{.name = "././@LongLink",
           .type = Type::long_name,
           .content = std::string(archive::metadata_byte_limit + 1, 'n')},
          program},
         past_bound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir data;
        const auto before = install_working_engine(data.path());
        // The system's tar, which says each time it is started.
        FakePrograms extractor;
        const auto started = scratch_ / "extractor-started";
        // Removed first so that a marker from an earlier case cannot count against this one.
        fs::remove(started);
        // Appends a line to the marker, then hands its arguments on to a `tar` it finds on its own
        // PATH.
        extractor.add("tar", "echo >> '" + started.string() + "'\nexec tar \"$@\"\n");

        serve_archive(testing::tar_gz(c.archive));
        // A 16 MiB budget, which the sparse member's 64 MiB of carried data exceeds.
        auto installed = install(setup(data.path(), {.extractor_search_path = extractor.search_path(),
                                                     .unpack_budget = {.bytes = 16 * mib}}));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().top(), "failed to run Ollama installer");
        EXPECT_THAT(installed.error().chain(), HasSubstr(c.cause));
        EXPECT_FALSE(fs::exists(started)) << "the extractor was started";
        expect_only_the_earlier_engine(data.path(), before);
    }
}

// Regression: the program check passed a program that cannot run (zeros, an empty file, a script that
// fails or hangs): each replaced a working engine, the installation said success, and the status then
// said "not installed". The unpacked program now runs once, as the status check runs it, before it goes in
// place.
TEST_F(EngineInstall, AnUnpackedProgramThatDoesNotRunLeavesTheWorkingEngineByteForByte) {
    const std::string does_not_run =
        "failed to run Ollama installer: the archive's engine program does not run: ";
    struct Case {
        const char* comment;
        std::string program;
        std::string cause; // what follows `does_not_run`, somewhere
    };
    // Zeros and an empty file cannot be started at all, so their cause is about starting; the rest
    // start and fail by exit code, signal or time limit.
    const Case cases[] = {
        {"zeros", std::string(4096, '\0'), "starting"},
        {"an empty file", "", "starting"},
        {"a script that exits with 1", "#!/bin/sh\nexit 1\n", "bin/ollama --version exited with code 1"},
        {"one that says why",
         "#!/bin/sh\necho 'error while loading shared libraries: libggml.so' >&2\nexit 127\n",
         "bin/ollama --version exited with code 127: error while loading shared libraries: libggml.so"},
        {"one that hangs", "#!/bin/sh\nexec sleep 60\n", "killed after the time limit of 300 ms"},
        {"one that floods its output, then fails", "#!/bin/sh\nhead -c 20000000 /dev/zero\nexit 1\n",
         "bin/ollama --version exited with code 1"},
        {"one that is ended by a signal", "#!/bin/sh\nkill -9 $$\n",
         "bin/ollama --version was ended by signal 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir data;
        const auto before = install_working_engine(data.path());

        serve_archive(testing::tar_gz({{.name = "bin/ollama", .mode = 0755, .content = c.program},
                                       {.name = "lib/runner.so", .content = "the new engine's"}}));
        // A 300 ms limit for the trial `--version` run, which the hanging case reaches.
        const auto manager = setup(data.path(), {.version_time_limit = 300ms});
        const auto started = Clock::now();
        auto installed = install(manager);
        // The hanging and flooding programs are bounded well within 5 s.
        EXPECT_LT(Clock::now() - started, 5s);
        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error().chain(), ::testing::StartsWith(does_not_run));
        // The cause is looked for only after the common start of the message.
        EXPECT_THAT(installed.error().chain().substr(does_not_run.size()), HasSubstr(c.cause));
        expect_only_the_earlier_engine(data.path(), before);
        EXPECT_TRUE(run_async(manager.check_ollama()) == OllamaStatus{OllamaStatus::InstalledNotRunning{}});
    }
}

// Regression: SIGKILL of the program 3 s into an unpack left tar and gzip running, adopted by init, writing
// on into the staging folder (1,065 MiB, then 1,963), which the next installation removed under them. The
// extractor now ends with the program, also when it neither reads nor writes.
TEST_F(EngineInstall, NoProcessOfAnInstallationOutlivesItsProgramKilledHalfWay) {
    serve(Reply{.status = 200, .body = archive_}, Reply::text(200, list_));
    // The gate holds scripts at their `wait_lines` until it is opened; this one is never opened.
    testing::ProgramGate gate;
    const auto pid_file = scratch_ / "extractor-pid";
    FakePrograms extractor;
    // Waits, reading neither its input nor anything else, until it is killed.
    extractor.add("tar", "echo $$ > '" + pid_file.string() + "'\n" + gate.wait_lines() + "exec sleep 60\n");
    // The CA goes to a file so the separate program can trust the scene's server.
    write_file(scratch_ / "ca.pem", ca_.certificate_pem());
    TempDir data;
    // Arguments: data folder, archive URL, checksum-list URL, CA file, and the extractor's search
    // path; PATH is reduced to the system folders.
    testing::RunningProgram installer(
        HALVARO_INSTALL_ENGINE_PROGRAM, {"PATH=/usr/bin:/bin"}, scratch_ / "installer-errors",
        {data.path().string(), server_.base_url() + archive_path, server_.base_url() + list_path,
         (scratch_ / "ca.pem").string(), extractor.search_path()});
    // The extractor has reached the gate, so the installation is in the middle of its unpack; the
    // program's error output is shown otherwise.
    ASSERT_TRUE(gate.wait_for_arrivals(1, 20s)) << read_file(scratch_ / "installer-errors");
    const pid_t extractor_pid = std::stoi(read_file(pid_file));

    // SIGKILL gives the installing program no chance to run any cleanup of its own.
    installer.send_signal(SIGKILL);
    // Reaps the killed program before the extractor is checked.
    ASSERT_TRUE(installer.wait(5s).has_value());
    EXPECT_TRUE(ended_within(extractor_pid, 5s)) << "the extractor outlived the installation's program";
    // Ends a surviving extractor so the test leaves no sleeper behind.
    if (!ended_within(extractor_pid, 0ms)) {
        ::kill(extractor_pid, SIGKILL);
    }
}

// What an installation whose program was killed left running in its staging folder (an extractor that was
// writing there, a program it unpacked there) is ended before the next one touches the folder.
TEST_F(EngineInstall, WhatAnEarlierInstallationLeftRunningInItsStagingFolderIsEndedFirst) {
    const auto sleeper = long_running_program();
    if (!sleeper) {
        GTEST_SKIP() << "no sleep program to run from the staging folder";
    }
    serve(Reply{.status = 200, .body = archive_}, Reply::text(200, list_));
    TempDir data;
    // The earlier installation leaves the engine in place, so the planted staging tree is the only
    // leftover.
    auto earlier = install(setup(data.path()));
    ASSERT_TRUE(earlier) << earlier.error().chain();
    // The staging tree a killed installation would leave, made private like the folders the
    // installation makes.
    const fs::path left = data / ".engine.staging" / "engine";
    fs::create_directories(left);
    fs::permissions(data / ".engine.staging", fs::perms::owner_all);
    // A copy of sleep, so the second process runs a program whose file lies in the staging tree.
    write_file(left / "runner", *sleeper);
    fs::permissions(left / "runner", fs::perms::owner_all);

    testing::ProgramGate gate;
    const auto pids = scratch_ / "stray-pids";
    // Starts a detached `sh -c`; the ASSERT inside the lambda returns only from the lambda.
    const auto start = [&](const std::string& script) {
        auto started = platform::start_detached_process(
            platform::Command{.program = "sh", .args = {"-c", script}, .search_path = std::nullopt});
        ASSERT_TRUE(started) << started.error().chain();
    };
    // One works in the staging folder, as the extractor does; one runs a program from inside it.
    start("cd '" + left.string() + "' && echo $$ >> '" + pids.string() + "' && " + gate.wait_lines() +
          "exec sleep 60");
    // This one runs the sleep copy from the staging tree with the argument 60.
    start("echo $$ >> '" + pids.string() + "' && " + gate.wait_lines() + "exec '" +
          (left / "runner").string() + "' 60");
    // And one elsewhere, which is not the installation's.
    start("cd / && echo $$ >> '" + pids.string() + "' && " + gate.wait_lines() + "exec sleep 60");
    // All three have recorded their pid and wait at the gate; opening it lets them exec their
    // programs.
    ASSERT_TRUE(gate.wait_for_arrivals(3, 10s));
    gate.open();
    std::vector<pid_t> strays;
    std::istringstream listed(read_file(pids));
    for (pid_t pid = 0; listed >> pid;) {
        strays.push_back(pid);
    }
    // Three pids read back from the file they appended to.
    ASSERT_EQ(strays.size(), 3U);
    // The scripts have gone on to exec their programs once they pass the gate; wait until both run there.
    for (const pid_t pid : {strays[0], strays[1]}) {
        EXPECT_TRUE(within(5s, [pid] {
            std::error_code gone;
            const auto program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone);
            return !gone && program.filename() != "sh" && program.filename() != "dash" &&
                   program.filename() != "bash";
        }));
    }

    auto installed = install(setup(data.path()));
    ASSERT_TRUE(installed) << installed.error().chain();
    // Ended without waiting: the installation stopped these before it returned.
    EXPECT_TRUE(ended_within(strays[0], 0ms)) << "the one working in the staging folder runs on";
    EXPECT_TRUE(ended_within(strays[1], 0ms)) << "the one running a program from there runs on";
    // The one outside the staging tree must still be running.
    EXPECT_FALSE(ended_within(strays[2], 0ms)) << "one that is not the installation's was ended";
    // Each stray is killed at the end, whichever checks failed.
    for (const pid_t pid : strays) {
        ::kill(pid, SIGKILL);
    }
}

// Mounts a tmpfs of its own for the scope; `mounted` is false where this process may not (it is not root,
// or runs where mounts are refused).
class ScopedTmpfs {
public:
    ScopedTmpfs(const fs::path& where, const std::string& options)
        : where_(where) {
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
        // Read right after `mount`, before any other call can change errno.
        error_ = mounted_ ? 0 : errno;
    }
    ~ScopedTmpfs() {
        // MNT_DETACH unmounts even while something below the mount point is still open.
        if (mounted_) {
            ::umount2(where_.c_str(), MNT_DETACH);
        }
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    [[nodiscard]] bool mounted() const noexcept { return mounted_; }
    [[nodiscard]] int error() const noexcept { return error_; }

private:
    fs::path where_;
    bool mounted_ = false;
    int error_ = 0;
};

// Free blocks and free files of the volume at `path`.
std::pair<std::uint64_t, std::uint64_t> volume_free(const fs::path& path) {
    struct statvfs volume {};
    EXPECT_EQ(::statvfs(path.c_str(), &volume), 0);
    return {volume.f_bfree, volume.f_ffree};
}

// Regression: nothing counted an archive's entries against the volume's free files (15,000 files on a
// volume of 8,000 ended in "No space left on device"), and a sparse member that lied filled a volume to its
// last block. On a small volume of its own, each is refused before anything is unpacked, and the volume
// keeps what it had free.
TEST_F(EngineInstall, OnASmallVolumeAnArchivePastItsFreeFilesOrSpaceIsRefusedAndItKeepsWhatItHadFree) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a volume of the test's own is mounted as root; the test does not run as root";
    }
    TempDir mount_point;
    // size=64m and nr_inodes=1000 make the limits small enough for a test archive to pass them.
    const ScopedTmpfs volume(mount_point.path(), "size=64m,nr_inodes=1000,mode=0700");
    if (!volume.mounted()) {
        GTEST_SKIP() << "this process may not mount a volume of its own: " << std::strerror(volume.error());
    }
    const std::uint64_t mib = std::uint64_t{1} << 20U;
    const Member program{.name = "bin/ollama", .mode = 0755, .content = engine_program("0.0.2")};
    std::vector<Member> many = {program};
    // 1,200 empty files plus the program, past the volume's 1,000 inodes.
    for (int i = 0; i < 1200; ++i) {
        many.push_back({.name = "lib/f" + std::to_string(i)});
    }
    std::vector<Member> sparse = {program};
    // The map claims 4 KiB while the member carries 128 MiB, twice the volume's size.
    for (Member& member : lying_sparse_member(128 * mib)) {
        sparse.push_back(std::move(member));
    }
    struct Case {
        const char* comment;
        std::vector<Member> archive;
        archive::UnpackBudget budget;
        std::string cause;
    };
    // Both cases keep 8 MiB and 100 inodes in reserve on top of what the archive needs.
    const Case cases[] = {
        {"1,200 files on a volume of 1,000",
         many,
         {.free_space_reserve = 8 * mib, .free_inode_reserve = 100},
         "the archive does not fit on the volume: it holds at least "},
        {"a sparse member that carries 128 MiB on a volume of 64",
         sparse,
         {.free_space_reserve = 8 * mib, .free_inode_reserve = 100},
         "the archive holds a sparse file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        // Each case has its own data folder on the same volume, named after the case.
        const fs::path data = mount_point / c.comment;
        // The working engine is installed under the same budget, so it must itself fit the
        // reserve.
        const auto before = install_working_engine(data, {.unpack_budget = c.budget});
        const auto free_before = volume_free(mount_point.path());

        serve_archive(testing::tar_gz(c.archive));
        auto installed = install(setup(data, {.unpack_budget = c.budget}));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().top(), "failed to run Ollama installer");
        EXPECT_THAT(installed.error().chain(), HasSubstr(c.cause));
        expect_only_the_earlier_engine(data, before);
        // Taken after the working engine was installed, so any leftover of the refused
        // installation would show as fewer free blocks or files.
        EXPECT_EQ(volume_free(mount_point.path()), free_before);
    }
}

// The detached server must run in its own session, hold only /dev/null on 0 to 2, and be reaped
// once it ends.
TEST(EngineStart, TheServerOutlivesItsHandleAloneInItsSessionAndIsReapedWhenItEnds) {
    FakeHttpServer engine;
    engine.on("GET", "/api/tags", Reply::json(200, R"({"models":[]})"));
    TempDir marks;
    const auto pid_file = marks / "pid";
    FakePrograms programs;
    // Only `serve` is accepted; the pid is written to a temporary name and renamed, so a reader
    // never sees a half-written file.
    programs.add("ollama", "[ \"$1\" = serve ] || exit 1\n"
                           "echo $$ > '" +
                               pid_file.string() + ".new' && mv '" + pid_file.string() + ".new' '" +
                               pid_file.string() +
                               "'\n"
                               "exec sleep 30\n");
    // A descriptor of ours without close-on-exec, which the server must not receive.
    const int ours = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(ours, 0);
    TempDir data;
    const OllamaSetup setup = setup_for(engine.base_url(), programs, data);

    const auto started = Clock::now();
    auto result = run_async(setup.start_ollama_server());
    const auto took = Clock::now() - started;
    ::close(ours);
    ASSERT_TRUE(result) << result.error().chain();
    // The engine answered at the first attempt, after one pause.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(engine.requests().size(), 1U);

    // The pid file appears only after the script has run, which may be after `start_ollama_server`
    // returned.
    ASSERT_TRUE(within(5s, [&] { return fs::exists(pid_file); }));
    // Guards the server so it is killed even if a later assertion fails.
    StrayProcess server{std::stoi(read_file(pid_file))};
    const auto fields = stat_fields(server.pid);
    ASSERT_GE(fields.size(), 4U);
    EXPECT_NE(fields[0], "Z") << "running, not a zombie";
    // Its session id equals its own pid, so it leads its own session.
    EXPECT_EQ(fields[3], std::to_string(server.pid)) << "it leads its own session";
    std::map<std::string, std::string> descriptors;
    // Lists the server's descriptors through /proc from this process.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(server.pid) + "/fd")) {
        descriptors[fd.path().filename().string()] = fs::read_symlink(fd.path()).string();
    }
    EXPECT_EQ(descriptors, (std::map<std::string, std::string>{
                               {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));

    ASSERT_EQ(::kill(server.pid, SIGKILL), 0);
    // A /proc entry stays while the process is a zombie, so its removal shows the process was
    // reaped.
    EXPECT_TRUE(within(5s, [&] { return !fs::exists("/proc/" + std::to_string(server.pid)); }))
        << "reaped, leaving no zombie";
    // Cleared so the destructor does not signal a pid that may since have been reused.
    server.pid = 0;
}

// With no program found, the start fails within 400 ms and the engine is never polled.
TEST(EngineStart, AServerThatCannotStartFailsAtOnceWithoutPolling) {
    FakeHttpServer engine;
    engine.on("GET", "/api/tags", Reply::json(200, "{}"));
    FakePrograms programs; // no `ollama`, and the data folder holds no engine
    TempDir data;
    const OllamaSetup setup = setup_for(engine.base_url(), programs, data);
    const auto started = Clock::now();
    auto result = run_async(setup.start_ollama_server());
    EXPECT_LT(Clock::now() - started, 400ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().top(), "failed to spawn `ollama serve`");
    EXPECT_THAT(result.error().chain(), HasSubstr("no such program"));
    EXPECT_TRUE(engine.requests().empty());
}

// The engine URL is a closed port, so no attempt succeeds; after 30 attempts with 1 ms pauses the
// start ends without an error.
TEST(EngineStart, AnEngineThatNeverAnswersEndsThePollAfterItsAttemptsWithoutError) {
    const ClosedPort closed;
    TempDir marks;
    const auto queries = marks / "queries";
    FakePrograms programs;
    // `serve` exits 0 at once; each `--version` run appends a line, counting the status checks.
    programs.add("ollama", "[ \"$1\" = --version ] && echo query >> '" + queries.string() + "'\nexit 0\n");
    TempDir data;
    const OllamaSetup setup =
        setup_for(closed.base_url(), programs, data, {.readiness = {.attempts = 30, .pause = 1ms}});
    auto result = run_async(setup.start_ollama_server());
    ASSERT_TRUE(result) << result.error().chain();
    std::string expected;
    for (int i = 0; i < 30; ++i) {
        expected += "query\n";
    }
    // Thirty lines, one `--version` run for each of the 30 attempts.
    EXPECT_EQ(read_file(queries), expected) << "one status check, with its version query, per attempt";
}

} // namespace
} // namespace halvaro::core

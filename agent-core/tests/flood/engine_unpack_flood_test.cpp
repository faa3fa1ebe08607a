#include "core/engine_install_scene.hpp"

#include <halvaro/archive/unpack_budget.hpp>
#include <halvaro/core/engine_install.hpp>
#include <halvaro/platform/process.hpp>
#include <halvaro/testing/resident_memory.hpp>
#include <halvaro/testing/running_program.hpp>
#include <halvaro/testing/tar_archive.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvaro::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Member = testing::TarMember;
using Type = testing::TarMember::Type;
using ::testing::HasSubstr;
using testing::TempDir;

// `members` as the system's gzip compresses them: an archive of many small headers shrinks about seventy
// to one, where the test builder stores them as they are.
std::string gzip_compressed(const testing::TempDir& scratch, const std::vector<Member>& members) {
    testing::write_file(scratch / "stored.tgz", testing::tar_gz(members));
    const std::string script = "gzip -dc stored.tgz | gzip -9n > compressed.tgz";
    auto packed = platform::run_process(
        platform::Command{.program = "sh",
                          .args = {"-c", "cd \"$1\" && " + script, "sh", scratch.path().string()},
                          .search_path = std::nullopt},
        60s);
    if (!packed || !packed->status.success()) {
        throw std::runtime_error("gzip failed");
    }
    return testing::read_file(scratch / "compressed.tgz");
}

class EngineUnpackFlood : public EngineInstallScene {};

// The fault: nothing bounded what an archive unpacked to but the unpack's time limit and the free space. An
// archive of zeros of 8.3 MB unpacked to 8 GiB and the installation succeeded; one of 1 MB filled a volume
// of 256 MiB; one of 14 MB made 2,000,000 empty files, which took 33 s to remove; a start as root unpacked
// a character device and a FIFO. Each archive below is now refused by the archive's reader, before
// anything is unpacked, within seconds, and leaves the previous engine and nothing else: no staging folder,
// no download. Outside the optimised build the flood of entries is one past the budget rather than ten
// times it.
TEST_F(EngineUnpackFlood, AnArchivePastTheUnpackBudgetIsRefusedByItsReaderAndLeavesOnlyThePreviousEngine) {
    const Member program{.name = "bin/ollama", .mode = 0755, .content = engine_program("0.0.2")};
    std::vector<Member> many_files = {program};
    const std::uint64_t file_count = testing::optimised_build ? 200'000 : archive::unpack_entry_limit + 1;
    for (std::uint64_t i = 0; i < file_count; ++i) {
        many_files.push_back({.name = "lib/f" + std::to_string(i)});
    }
    TempDir probe;
    // Room on this volume for all but 1 GiB: 8 GiB more does not fit, however the free space moves meanwhile.
    const std::uint64_t available = fs::space(probe.path()).available;
    const std::uint64_t gib = std::uint64_t{1} << 30;
    struct Case {
        const char* comment;
        std::string archive;
        archive::UnpackBudget budget;
        std::string cause;
    };
    const Case cases[] = {
        {"zeros one byte past the budget of bytes",
         testing::tar_gz({program, {.name = "lib/zeros", .zeros = archive::unpack_byte_limit + 1}}),
         {},
         "the archive unpacks to more than 17179869184 bytes, more than an installation unpacks"},
        {"empty files past the budget of entries",
         gzip_compressed(scratch_, many_files),
         {},
         "the archive holds more than 20000 entries, more than an installation unpacks"},
        {"a character device",
         testing::tar_gz({program, {.name = "lib/null", .type = Type::character_device}}),
         {},
         "the archive holds lib/null, a character device; an installation unpacks only files, folders and "
         "links"},
        {"a FIFO",
         testing::tar_gz({program, {.name = "lib/pipe", .type = Type::fifo}}),
         {},
         "the archive holds lib/pipe, a FIFO; an installation unpacks only files, folders and links"},
        {"more than the volume has free beyond the reserve",
         testing::tar_gz({program, {.name = "lib/zeros", .zeros = 8 * gib}}),
         {.free_space_reserve = available > gib ? available - gib : 0},
         "the archive does not fit on the volume: it takes at least "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir data;
        serve_archive(
            testing::tar_gz({{.name = "bin/ollama", .mode = 0755, .content = engine_program("0.0.1")}}));
        auto first = install(setup(data.path()));
        ASSERT_TRUE(first) << first.error().chain();
        const auto before = snapshot(data / "engine");

        serve_archive(c.archive);
        const auto manager = setup(data.path(), {.unpack_budget = c.budget});
        const auto started = Clock::now();
        auto installed = install(manager, 60s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        std::cout << c.comment << ": an archive of " << c.archive.size() << " bytes ended after "
                  << took.count() << " ms\n";

        // Most of it the download and its digest; the reader stops at the entry past the budget.
        EXPECT_LT(took, 20s);
        EXPECT_FALSE(installed);
        if (!installed) {
            EXPECT_EQ(installed.error().top(), "failed to run Ollama installer");
            EXPECT_THAT(installed.error().chain(), HasSubstr(c.cause));
        }
        expect_only_the_earlier_engine(data.path(), before);
    }
}

// Regression: what the extractor held was decided by the archive's metadata records, which it holds whole:
// one PAX record of 4 GiB in an archive of 4.2 MB took `tar --list` to 4,098 MiB, and `tar --extract`
// again, and the installation said "success"; a record past the machine's memory brings the OOM killer onto
// the desktop. And a PAX sparse member whose map claimed 4 KiB unpacked 18 GB from 17.7 MB. Whatever the
// archive, refused or installed, the installation's process and every child of it now hold well under
// 256 MiB, and an archive that lies is refused within seconds. Outside the optimised build the file that
// installs is 64 MiB rather than 1 GiB.
TEST_F(EngineUnpackFlood, TheInstallationHoldsWellUnder256MiBWhateverTheArchiveHolds) {
    const std::uint64_t gib = std::uint64_t{1} << 30U;
    const Member program{.name = "bin/ollama", .mode = 0755, .content = engine_program("0.0.2")};
    std::vector<Member> sparse = {program};
    for (Member& member : lying_sparse_member(18 * gib)) {
        sparse.push_back(std::move(member));
    }
    const std::string past_bound = "the archive holds metadata records of more than 1048576 bytes";
    struct Case {
        const char* comment;
        std::vector<Member> archive;
        std::optional<std::string> cause; // null: installs
    };
    const Case cases[] = {
        {"a PAX record of 4 GiB",
         {{.name = "././@PaxHeader", .type = Type::pax, .zeros = 4 * gib}, program},
         past_bound},
        {"a GNU long name of 4 GiB",
         {{.name = "././@LongLink", .type = Type::long_name, .zeros = 4 * gib}, program},
         past_bound},
        {"a PAX sparse member whose map claims 4 KiB and that carries 18 GiB", sparse,
         "the archive holds a sparse file"},
        {"an archive that installs, with a large file",
         {program, {.name = "lib/large", .zeros = testing::optimised_build ? gib : 64 * testing::mib}},
         std::nullopt},
    };
    testing::write_file(scratch_ / "ca.pem", ca_.certificate_pem());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir data;
        serve_archive(testing::tar_gz(c.archive));
        // In a process of its own, which holds nothing of this test's.
        const auto started = Clock::now();
        testing::RunningProgram installer(
            HALVARO_INSTALL_ENGINE_PROGRAM, {"PATH=/usr/bin:/bin"}, scratch_ / "installer-errors",
            {data.path().string(), server_.base_url() + archive_path, server_.base_url() + list_path,
             (scratch_ / "ca.pem").string(), "/usr/bin:/bin"});
        const auto said = installer.read_line(120s);
        const auto peaks = installer.read_line(5s);
        const auto ended = installer.wait(5s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        ASSERT_TRUE(said && peaks && ended) << testing::read_file(scratch_ / "installer-errors");
        std::istringstream figures(*peaks);
        std::string words;
        std::size_t own = 0;
        std::size_t children = 0;
        ASSERT_TRUE(std::getline(figures, words, ':') && words == "peak resident bytes" &&
                    figures >> own >> children)
            << *peaks;
        std::cout << c.comment << ": " << took.count() << " ms, the installation's peak "
                  << own / testing::mib << " MiB, its children's " << children / testing::mib << " MiB\n";
        EXPECT_LT(own, testing::memory_bound(64 * testing::mib));
        EXPECT_LT(children, testing::memory_bound(64 * testing::mib));
        if (c.cause) {
            EXPECT_EQ(ended->exit_code, 1);
            EXPECT_THAT(*said, HasSubstr(*c.cause));
            EXPECT_LT(took, 20s);
        } else {
            ASSERT_EQ(*said, "installed");
            EXPECT_EQ(fs::file_size(data / "engine" / "lib" / "large"), c.archive[1].zeros);
        }
    }
}

} // namespace
} // namespace halvaro::core

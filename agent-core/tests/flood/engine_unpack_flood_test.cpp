#include "core/engine_install_scene.hpp"

#include <halvaro/core/engine_install.hpp>
#include <halvaro/platform/process.hpp>
#include <halvaro/testing/resident_memory.hpp>
#include <halvaro/testing/tar_archive.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>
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
// a character device and a FIFO. Each archive below is now refused from the extractor's listing, before
// anything is unpacked, within seconds, and leaves the previous engine and nothing else: no staging folder,
// no download. Outside the optimised build the flood of entries is one past the budget rather than ten
// times it.
TEST_F(EngineUnpackFlood, AnArchivePastTheUnpackBudgetIsRefusedFromItsListingAndLeavesOnlyThePreviousEngine) {
    const Member program{.name = "bin/ollama", .mode = 0755, .content = engine_program("0.0.2")};
    std::vector<Member> many_files = {program};
    const std::uint64_t file_count = testing::optimised_build ? 200'000 : engine_unpack_entry_limit + 1;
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
        UnpackBudget budget;
        std::string cause;
    };
    const Case cases[] = {
        {"zeros one byte past the budget of bytes",
         testing::tar_gz({program, {.name = "lib/zeros", .zeros = engine_unpack_byte_limit + 1}}),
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

        // Most of it the download and its digest; the listing stops at the entry past the budget.
        EXPECT_LT(took, 20s);
        EXPECT_FALSE(installed);
        if (!installed) {
            EXPECT_EQ(installed.error().top(), "failed to run Ollama installer");
            EXPECT_THAT(installed.error().chain(), HasSubstr(c.cause));
        }
        expect_only_the_earlier_engine(data.path(), before);
    }
}

} // namespace
} // namespace halvaro::core

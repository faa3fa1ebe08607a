/*
 * Exercises PrivateFolder, a handle opened on a folder, inside a temporary root that sits beside a
 * second folder holding one file, "precious". The fixture writes that file in SetUp and checks it
 * after each test, so any operation that followed a symbolic link out of the folder would show.
 * The tests cover removing trees that hold links and locked folders, making fresh folders and
 * swapping a staged folder into place by either FolderSwap, narrowing permissions along a path,
 * reporting free space against statvfs, and reading a file in pieces through a callback. Names are
 * given relative to the opened folder, and failures are checked by their error chain.
 */
#include <halvaro/platform/private_folder.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <vector>

namespace halvaro::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Lists only the direct entries of the folder, as a set so that comparisons ignore directory
// order; it neither recurses nor follows an entry.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Beside the folder under test, a folder of someone's that its links point at.
class PrivateFolderTest : public ::testing::Test {
protected:
    void SetUp() override { write_file(outside_ / "precious", "precious"); }

    // Fails if anything in the outside folder was added, removed or rewritten, which is how a
    // followed link would show.
    void expect_outside_untouched() {
        EXPECT_EQ(entries(outside_.path()), std::set<std::string>{"precious"});
        EXPECT_EQ(read_file(outside_ / "precious"), "precious");
    }

    // The folder under test lives under root_; outside_ is what the planted links point at.
    TempDir root_;
    TempDir outside_;
};

TEST_F(PrivateFolderTest, RemovingATreeTakesItsLinksButNotWhatTheyPointAtAndOpensLockedFolders) {
    auto data = PrivateFolder::open(root_ / "data");
    ASSERT_TRUE(data) << data.error().chain();
    const fs::path tree = root_ / "data" / "tree";
    fs::create_directories(tree / "locked" / "inner");
    write_file(tree / "locked" / "inner" / "file", "x");
    write_file(tree / "file", "x");
    fs::create_directory_symlink(outside_.path(), tree / "link");
    fs::create_directory_symlink(outside_.path(), tree / "locked" / "link");
    fs::create_symlink(outside_ / "precious", tree / "file-link");
    // inner grants nothing and locked allows only reading and searching, so neither can be emptied
    // as it stands; remove_tree has to open them up to take their contents.
    fs::permissions(tree / "locked" / "inner", fs::perms::none);
    fs::permissions(tree / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // A link placed directly in the opened folder, so remove_tree is handed a link rather than a
    // tree as its top entry.
    fs::create_directory_symlink(outside_.path(), root_ / "data" / "alone");

    ASSERT_TRUE(data->remove_tree("tree"));
    ASSERT_TRUE(data->remove_tree("alone"));
    EXPECT_TRUE(data->remove_tree("missing")) << "nothing to remove is no error";
    EXPECT_TRUE(entries(root_ / "data").empty());
    expect_outside_untouched();
    // A name that leads out of the opened folder is refused rather than resolved.
    EXPECT_FALSE(data->remove_tree(".."));
}

TEST_F(PrivateFolderTest, AFolderReplacedGoesInPrivateAndTheOldTreeIsLeftInTheStagingFolder) {
    struct Case {
        const char* comment;
        FolderSwap swap;
        bool old_tree;
    };
    const Case cases[] = {
        {"exchanged, over a tree with a link out", FolderSwap::exchange, true},
        {"exchanged, with nothing there yet", FolderSwap::exchange, false},
        {"moved aside, over a tree with a link out", FolderSwap::move_aside, true},
        {"moved aside, with nothing there yet", FolderSwap::move_aside, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TempDir base;
        auto data = PrivateFolder::open(base / "data");
        ASSERT_TRUE(data) << data.error().chain();
        if (c.old_tree) {
            fs::create_directories(base / "data" / "engine");
            write_file(base / "data" / "engine" / "old", "old");
            fs::create_directory_symlink(outside_.path(), base / "data" / "engine" / "lib");
        }
        // A stray file sits where the staging folder goes; make_fresh_folder must replace it with
        // an empty folder.
        write_file(base / "data" / ".staging", "a leftover in place of the staging folder");
        auto staging = data->make_fresh_folder(".staging");
        ASSERT_TRUE(staging) << staging.error().chain();
        EXPECT_EQ(testing::entry_mode(base / "data" / ".staging"), 0700U);
        auto fresh = staging->make_fresh_folder("engine");
        ASSERT_TRUE(fresh) << fresh.error().chain();
        EXPECT_TRUE(entries(base / "data" / ".staging" / "engine").empty());
        write_file(base / "data" / ".staging" / "engine" / "new", "new");
        // Staged wide open, so the mode check below shows that replace_folder sets 0700 itself.
        fs::permissions(base / "data" / ".staging" / "engine", fs::perms::all);

        auto replaced = data->replace_folder(*staging, "engine", c.swap);
        ASSERT_TRUE(replaced) << replaced.error().chain();
        EXPECT_EQ(entries(base / "data" / "engine"), std::set<std::string>{"new"});
        EXPECT_EQ(testing::entry_mode(base / "data" / "engine"), 0700U);
        if (c.old_tree) {
            // With an old tree present, that tree ends up as the one entry of the staging folder,
            // whichever swap was used.
            EXPECT_EQ(entries(base / "data" / ".staging").size(), 1U) << "the old tree";
        }
        // Removing staging also takes the old tree's link to outside_ without following it, which
        // expect_outside_untouched then confirms.
        ASSERT_TRUE(data->remove_tree(".staging"));
        EXPECT_EQ(entries(base / "data"), std::set<std::string>{"engine"});
        expect_outside_untouched();
    }
}

TEST_F(PrivateFolderTest, AFailedReplacementLeavesTheFolderAsItWas) {
    for (const FolderSwap swap : {FolderSwap::exchange, FolderSwap::move_aside}) {
        TempDir base;
        auto data = PrivateFolder::open(base / "data");
        ASSERT_TRUE(data);
        fs::create_directories(base / "data" / "engine");
        write_file(base / "data" / "engine" / "old", "old");
        auto staging = data->make_fresh_folder(".staging");
        ASSERT_TRUE(staging);
        // No new tree was staged: a link stands in its place.
        fs::create_directory_symlink(outside_.path(), base / "data" / ".staging" / "engine");

        auto replaced = data->replace_folder(*staging, "engine", swap);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().top(), "moving engine into place");
        EXPECT_EQ(entries(base / "data" / "engine"), std::set<std::string>{"old"});
        expect_outside_untouched();
    }
}

TEST_F(PrivateFolderTest, NarrowingAnEntryTakesAwayOthersWriteAccessOnItsWayAndGoesThroughNoLink) {
    auto data = PrivateFolder::open(root_ / "data");
    ASSERT_TRUE(data) << data.error().chain();
    const fs::path tree = root_ / "data" / "tree";
    fs::create_directories(tree / "bin");
    write_file(tree / "bin" / "program", "x");
    write_file(tree / "bin" / "other", "x");
    // Modes before narrowing: tree 0777, bin 0775, program 0707, other 0777.
    fs::permissions(tree, fs::perms::all);
    fs::permissions(tree / "bin", fs::perms::all & ~fs::perms::others_write);
    fs::permissions(tree / "bin" / "program", fs::perms::owner_all | fs::perms::others_all);
    fs::permissions(tree / "bin" / "other", fs::perms::all);
    fs::create_directory_symlink(outside_.path(), tree / "link");
    fs::permissions(outside_.path(), fs::perms::all);
    fs::permissions(outside_ / "precious", fs::perms::all);

    ASSERT_TRUE(data->narrow_entry("tree/bin/program"));
    // Worked numbers: only the group and others write bits are cleared along the way, so 0777
    // becomes 0755, 0775 becomes 0755 and 0707 becomes 0705.
    EXPECT_EQ(testing::entry_mode(tree), 0755U);
    EXPECT_EQ(testing::entry_mode(tree / "bin"), 0755U);
    EXPECT_EQ(testing::entry_mode(tree / "bin" / "program"), 0705U);
    EXPECT_EQ(testing::entry_mode(tree / "bin" / "other"), 0777U) << "only the way to the entry";
    EXPECT_TRUE(check_private_entry(root_ / "data", "tree/bin/program"));

    EXPECT_TRUE(data->narrow_entry("tree/link/precious")) << "a link ends the walk";
    EXPECT_TRUE(data->narrow_entry("tree/missing/program")) << "so does a missing entry";
    // Both calls succeeded without touching anything past where the walk stopped, so the outside
    // folder and its file keep mode 0777.
    EXPECT_EQ(testing::file_mode(outside_.path()), 0777U);
    EXPECT_EQ(testing::file_mode(outside_ / "precious"), 0777U);
    auto linked = check_private_entry(root_ / "data", "tree/link/precious");
    ASSERT_FALSE(linked);
    // Unlike narrow_entry, check_private_entry fails on the link and names the link's own path.
    EXPECT_EQ(linked.error().chain(), "checking " + (tree / "link").string() + ": it is a symbolic link");
    expect_outside_untouched();
}

TEST_F(PrivateFolderTest, TheFreeSpaceCountsTheFilesThatMayStillBeMade) {
    // The system's temporary folder and the shared-memory one: ext4 and tmpfs where the tests run, both
    // with a fixed table of files.
    std::vector<fs::path> folders = {root_ / "data"};
    // mkdtemp fills in the six X characters in place and returns null when it cannot make the
    // folder, for example when /dev/shm is not writable.
    char shm_template[] = "/dev/shm/halvaro-volume-XXXXXX";
    const char* shm = ::mkdtemp(shm_template);
    // Removed however the test ends.
    const std::unique_ptr<const char, void (*)(const char*)> shm_guard(shm, [](const char* made) {
        std::error_code ignored;
        fs::remove_all(made, ignored);
    });
    if (shm != nullptr) {
        folders.emplace_back(fs::path(shm) / "data");
    }
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.string());
        auto data = PrivateFolder::open(folder);
        ASSERT_TRUE(data) << data.error().chain();
        auto space = data->free_space();
        ASSERT_TRUE(space) << space.error().chain();
        struct statvfs volume {};
        ASSERT_EQ(::statvfs(folder.c_str(), &volume), 0);
        // A volume that reports zero total files has no fixed table, and free_space must then
        // leave available_inodes empty.
        ASSERT_EQ(space->available_inodes.has_value(), volume.f_files != 0);
        EXPECT_GT(space->available_bytes, 0U);
        if (space->available_inodes) {
            // Others make and remove files on the volume meanwhile.
            const auto seen = static_cast<double>(volume.f_favail);
            // f_favail is the count open to unprivileged users; up to 10000 files of drift is
            // allowed between the two readings.
            EXPECT_NEAR(static_cast<double>(*space->available_inodes), seen, 10000.0);
            EXPECT_GT(*space->available_inodes, 0U);
        }
    }
}

TEST_F(PrivateFolderTest, ReadingAFileHandsItOnInPiecesInOrderAndNeverThroughALink) {
    auto data = PrivateFolder::open(root_ / "data");
    ASSERT_TRUE(data) << data.error().chain();
    // (5 << 19) + 7 is 2621447 bytes.
    std::string content((std::size_t{5} << 19) + 7, '\0'); // two and a half pieces
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Byte i is (13*i + i/4099) mod 256; the slow term shifts the pattern every 4099 bytes, so
        // a repeated or reordered piece would not compare equal.
        content[i] = static_cast<char>((i * 13 + i / 4099) % 256);
    }
    write_file(root_ / "data" / "archive", content);

    std::string read;
    std::size_t pieces = 0;
    auto whole = data->read_file("archive", [&](std::string_view piece) -> support::Status {
        // Every piece is non-empty and at most read_piece_bytes long, so this file needs at least
        // three of them.
        EXPECT_LE(piece.size(), read_piece_bytes);
        EXPECT_FALSE(piece.empty());
        read += piece;
        ++pieces;
        return {};
    });
    ASSERT_TRUE(whole) << whole.error().chain();
    EXPECT_TRUE(read == content) << "the pieces changed or came out of order";
    EXPECT_GE(pieces, 3U);

    // The first error of the taker ends the reading and is what it returns.
    std::size_t taken = 0;
    auto stopped = data->read_file("archive", [&](std::string_view) -> support::Status {
        // The second call returns the failure; read_file must make no third call and must return
        // that failure unchanged.
        return ++taken == 2 ? support::fail("enough") : support::Status();
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().chain(), "enough");
    EXPECT_EQ(taken, 2U);

    fs::create_symlink(outside_ / "precious", root_ / "data" / "link");
    fs::create_directory(root_ / "data" / "folder");
    // The FIFO is created but never opened, so there is no writer when read_file looks at it.
    ASSERT_EQ(::mkfifo((root_ / "data" / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string error;
    };
    const std::vector<Case> refused = {
        // A link is refused, not followed.
        {"link", "reading link: it is not a regular file"},
        {"folder", "reading folder: it is not a regular file"},
        // A FIFO with nobody writing to it: refused at once, without waiting for a writer.
        {"fifo", "reading fifo: it is not a regular file"},
        {"missing", "reading missing: No such file or directory"},
        {"../data/archive", "reading ../data/archive: it is not a plain file name"},
    };
    // Each refused name must fail before the taker is ever called, with the name as the context of
    // the error.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        bool called = false;
        auto result = data->read_file(c.name, [&](std::string_view) -> support::Status {
            called = true;
            return {};
        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), c.error);
        EXPECT_FALSE(called);
    }
    expect_outside_untouched();
}

} // namespace
} // namespace halvaro::platform

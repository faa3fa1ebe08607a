#include <halvaro/platform/credential_protector.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <sys/stat.h>
#include <thread>

namespace halvaro::platform {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

TEST(CredentialProtector, SealsEachValueUnderAFreshNonceAndOpensItAgain) {
    TempDir dir;
    const CredentialProtector protector(dir / "data" / "halvaro-agent" / "credentials.key");
    for (const std::string plain : {"", "k", "s3cr\xC3\xA9t with a longer tail than one AES block"}) {
        auto first = protector.protect(plain);
        auto second = protector.protect(plain);
        ASSERT_TRUE(first && second) << (first ? second.error().chain() : first.error().chain());
        EXPECT_EQ(first->size(), 12 + plain.size() + 16);
        EXPECT_NE(*first, *second) << "the nonce is random per value";
        EXPECT_EQ(protector.unprotect(*first).value(), plain);
        EXPECT_EQ(protector.unprotect(*second).value(), plain);
    }
}

TEST(CredentialProtector, RefusesEveryAlteredByteAShortInputAndAnotherUsersKey) {
    TempDir dir;
    const CredentialProtector protector(dir / "mine.key");
    const CredentialProtector someone_else(dir / "theirs.key");
    auto sealed = protector.protect("operator-password");
    ASSERT_TRUE(sealed);
    for (std::size_t at = 0; at < sealed->size(); ++at) {
        auto altered = *sealed;
        altered[at] ^= 0x01U;
        EXPECT_FALSE(protector.unprotect(altered)) << "byte " << at;
    }
    EXPECT_FALSE(protector.unprotect(CredentialProtector::Bytes(27, 0)));
    auto cut = *sealed;
    cut.pop_back();
    EXPECT_FALSE(protector.unprotect(cut));

    ASSERT_TRUE(someone_else.protect("x"));
    auto foreign = someone_else.unprotect(*sealed);
    ASSERT_FALSE(foreign);
    EXPECT_THAT(foreign.error().top(), HasSubstr("cannot be unprotected"));
}

TEST(CredentialProtector, MakesOnePrivateKeyFileAndKeepsUsingIt) {
    TempDir dir;
    const auto folder = dir / "share" / "halvaro-agent";
    const auto key_file = folder / "credentials.key";
    const CredentialProtector protector(key_file);

    // Opening needs a key but never makes one.
    auto early = protector.unprotect(CredentialProtector::Bytes(40, 0));
    ASSERT_FALSE(early);
    EXPECT_FALSE(std::filesystem::exists(dir / "share"));

    auto sealed = protector.protect("token");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(testing::file_mode(dir / "share"), 0700U);
    EXPECT_EQ(testing::file_mode(folder), 0700U);
    EXPECT_EQ(testing::file_mode(key_file), 0600U);
    const std::string key = testing::read_file(key_file);
    EXPECT_EQ(key.size(), 32U);
    // No staged file is left beside the key.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

    // A later protector (a later run of the program) finds the same key.
    const CredentialProtector later(key_file);
    EXPECT_EQ(later.unprotect(*sealed).value(), "token");
    ASSERT_TRUE(later.protect("again"));
    EXPECT_EQ(testing::read_file(key_file), key);
}

TEST(CredentialProtector, ProtectorsRacingToMakeTheKeyAllEndUpWithTheWinnersKey) {
    TempDir dir;
    const auto key_file = dir / "credentials.key";
    constexpr int racers = 8;
    std::vector<CredentialProtector::Bytes> sealed(racers);
    std::latch start(racers);
    {
        std::vector<std::jthread> threads;
        threads.reserve(racers);
        for (int i = 0; i < racers; ++i) {
            threads.emplace_back([&, i] {
                const CredentialProtector protector(key_file);
                start.arrive_and_wait();
                sealed[static_cast<std::size_t>(i)] = protector.protect("value " + std::to_string(i)).value();
            });
        }
    }
    const CredentialProtector protector(key_file);
    for (int i = 0; i < racers; ++i) {
        EXPECT_EQ(protector.unprotect(sealed[static_cast<std::size_t>(i)]).value(),
                  "value " + std::to_string(i));
    }
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
        1);
}

TEST(CredentialProtector, FailsWhenNoKeyCanBeHadAndNeverReplacesADamagedKey) {
    TempDir dir;
    testing::write_file(dir / "plain-file", "x");
    const CredentialProtector blocked(dir / "plain-file" / "credentials.key");
    auto made = blocked.protect("secret");
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().top(), HasSubstr("creating credential key"));
    EXPECT_EQ(made.error().root(), "Not a directory");

    testing::write_file(dir / "short.key", "too short");
    const CredentialProtector damaged(dir / "short.key");
    auto refused = damaged.protect("secret");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().top(), HasSubstr("is damaged"));
    EXPECT_EQ(testing::read_file(dir / "short.key"), "too short");
}

struct KeyFileOwner {
    uid_t uid;
    unsigned mode;
};

KeyFileOwner owner_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {info.st_uid, info.st_mode & 07777U};
}

// The lines a notice was given.
struct NoticeLines {
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<KeyFileNotice> notice = std::make_shared<KeyFileNotice>(
        [lines = lines](std::string_view line) { lines->emplace_back(line); });
};

// Regression: a key file that others could read was used as it was, and one of another user's was used too;
// a key file's name that was a symbolic link was followed, and the narrowing changed the file it named.
TEST(CredentialProtector, UsesOnlyItsOwnUsersKeyFileAndNarrowsOneThatOthersCouldOpen) {
    constexpr const char* someone_elses_key = "it belongs to another user";
    constexpr const char* linked_key = "it is a symbolic link";
    struct Row {
        const char* what;
        unsigned mode;
        bool someone_elses = false;    // handed to another user: only root can
        bool through_link = false;     // the protector names a symbolic link to the key file
        const char* refused = nullptr; // set: a key that cannot be read, left as it is, for this reason
        unsigned mode_after = 0600;
        const char* said = nullptr; // what the notice says, after the key file's path
    };
    constexpr const char* readable = " was readable by others; narrowed to owner-only";
    const Row rows[] = {
        {.what = "owner only", .mode = 0600},
        {.what = "owner read only", .mode = 0400, .mode_after = 0400},
        {.what = "owner with the execute bit", .mode = 0700, .mode_after = 0700},
        {.what = "readable by everyone", .mode = 0644, .said = readable},
        {.what = "readable by the group", .mode = 0640, .said = readable},
        {.what = "writable by the group only",
         .mode = 0620,
         .said = " was writable by others; narrowed to owner-only"},
        {.what = "open to all", .mode = 0777, .mode_after = 0700, .said = readable},
        // The link could name any file of the user's: it is neither narrowed nor read.
        {.what = "owner only, through a link", .mode = 0600, .through_link = true, .refused = linked_key},
        {.what = "readable by everyone, through a link",
         .mode = 0644,
         .through_link = true,
         .refused = linked_key,
         .mode_after = 0644},
        {.what = "another user's, owner only",
         .mode = 0600,
         .someone_elses = true,
         .refused = someone_elses_key},
        {.what = "another user's, readable by everyone",
         .mode = 0644,
         .someone_elses = true,
         .refused = someone_elses_key,
         .mode_after = 0644},
        {.what = "another user's, through a link",
         .mode = 0644,
         .someone_elses = true,
         .through_link = true,
         .refused = linked_key,
         .mode_after = 0644},
    };
    std::vector<std::string> skipped;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const auto key_file = dir / "credentials.key";
        auto sealed = CredentialProtector(key_file).protect("secret");
        ASSERT_TRUE(sealed) << sealed.error().chain();
        const std::string key = testing::read_file(key_file);
        ASSERT_EQ(::chmod(key_file.c_str(), row.mode), 0);
        if (row.someone_elses && !testing::give_to_another_user(key_file)) {
            skipped.emplace_back(row.what);
            continue;
        }
        const KeyFileOwner before = owner_of(key_file);
        auto named = key_file;
        if (row.through_link) {
            named = dir / "link.key";
            std::filesystem::create_symlink(key_file, named);
        }

        const NoticeLines notice;
        const CredentialProtector protector(named, notice.notice);
        auto opened = protector.try_unprotect(*sealed);
        auto resealed = protector.protect("more");
        if (row.refused == nullptr) {
            ASSERT_TRUE(opened) << opened.error().error.chain();
            EXPECT_EQ(*opened, "secret");
            ASSERT_TRUE(resealed) << resealed.error().chain();
            EXPECT_EQ(protector.unprotect(*resealed).value(), "more");
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().reason, CredentialProtector::Failure::Reason::key_unreadable);
            EXPECT_EQ(opened.error().error.chain(),
                      "reading credential key " + named.string() + ": " + row.refused);
            // Nothing is sealed under a key that may be someone else's, and no key is made in its place.
            ASSERT_FALSE(resealed);
            EXPECT_EQ(resealed.error().chain(),
                      "reading credential key " + named.string() + ": " + row.refused);
        }
        EXPECT_EQ(std::filesystem::is_symlink(named), row.through_link);
        EXPECT_EQ(testing::read_file(key_file), key);
        const KeyFileOwner after = owner_of(key_file);
        EXPECT_EQ(after.uid, before.uid);
        EXPECT_EQ(after.mode, row.mode_after);
        if (row.said == nullptr) {
            EXPECT_TRUE(notice.lines->empty()) << notice.lines->front();
        } else {
            // The path the protector was given, and nothing of the key.
            EXPECT_EQ(*notice.lines,
                      std::vector<std::string>{"credential key file " + named.string() + row.said});
        }
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "handing a file to another user needs root; skipped " << skipped.size()
                     << " rows, the first: " << skipped.front();
    }
}

TEST(CredentialProtector, SaysOnlyOnceThatItNarrowedAKeyFile) {
    TempDir dir;
    const NoticeLines notice;
    for (const char* name : {"first.key", "second.key"}) {
        const CredentialProtector protector(dir / name, notice.notice);
        auto sealed = protector.protect("x");
        ASSERT_TRUE(sealed);
        ASSERT_EQ(::chmod((dir / name).c_str(), 0644), 0);
        EXPECT_EQ(protector.unprotect(*sealed).value(), "x");
        EXPECT_EQ(testing::file_mode(dir / name), 0600U);
    }
    EXPECT_EQ(*notice.lines, std::vector<std::string>{"credential key file " + (dir / "first.key").string() +
                                                      " was readable by others; narrowed to owner-only"});
    // Every protector of the process shares one notice on standard error.
    EXPECT_EQ(KeyFileNotice::standard_error(), KeyFileNotice::standard_error());
}

TEST(CredentialProtector, TheCurrentUsersKeyLivesInTheLocalDataFolder) {
    TempDir dir;
    testing::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    ASSERT_TRUE(CredentialProtector::for_current_user().protect("x"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "halvaro-agent" / "credentials.key"));
}

} // namespace
} // namespace halvaro::platform

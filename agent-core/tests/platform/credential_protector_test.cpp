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

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777U;
}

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
    EXPECT_EQ(mode_of(dir / "share"), 0700U);
    EXPECT_EQ(mode_of(folder), 0700U);
    EXPECT_EQ(mode_of(key_file), 0600U);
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

TEST(CredentialProtector, TheCurrentUsersKeyLivesInTheLocalDataFolder) {
    TempDir dir;
    testing::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    ASSERT_TRUE(CredentialProtector::for_current_user().protect("x"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "halvaro-agent" / "credentials.key"));
}

} // namespace
} // namespace halvaro::platform

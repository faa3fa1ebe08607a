#include <halvaro/archive/tar_check.hpp>
#include <halvaro/testing/tar_archive.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvaro::archive {
namespace {

using Member = testing::TarMember;
using Type = testing::TarMember::Type;
using ::testing::StartsWith;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = kib * kib;

const Member program{.name = "bin/ollama", .mode = 0755, .content = "#!/bin/sh\n"};

Member pax(const std::vector<std::pair<std::string, std::string>>& records) {
    return {.name = "././@PaxHeader", .type = Type::pax, .content = testing::pax_records(records)};
}

// A PAX header whose one record takes exactly `size` bytes (from 14 to 9,999).
Member pax_of_size(std::size_t size) {
    // "<4 digits> comment=<value>\n"
    const Member header = pax({{"comment", std::string(size - 4 - 10, 'c')}});
    EXPECT_EQ(header.content.size(), size);
    return header;
}

// The stream with its last `blocks` blocks (of the end's zeros) left off.
std::string without_end(std::string stream, std::size_t blocks = 2) {
    stream.resize(stream.size() - blocks * 512);
    return stream;
}

// The stream with the byte at `at` changed, its checksum left as it was.
std::string damaged(std::string stream, std::size_t at, char to) {
    stream[at] = to;
    return stream;
}

struct Outcome {
    support::Status status;
    std::string passed; // what the sink took
    TarTally tally;
};

// Feeds `stream` in two pieces split at `split`, then finishes.
Outcome check_split(std::string_view stream, std::size_t split, const UnpackBudget& budget,
                    const platform::VolumeSpace& space) {
    Outcome outcome;
    TarCheck check(budget, space, [&outcome](std::string_view bytes) {
        outcome.passed.append(bytes);
        return support::Status();
    });
    outcome.status = check.feed(stream.substr(0, split));
    if (outcome.status) {
        outcome.status = check.feed(stream.substr(split));
    }
    if (outcome.status) {
        outcome.status = check.finish();
    }
    outcome.tally = check.tally();
    if (!outcome.status) {
        // Refused for good: what follows changes nothing.
        EXPECT_EQ(check.feed(testing::tar({program})), outcome.status);
        EXPECT_EQ(check.finish(), outcome.status);
        EXPECT_EQ(check.verdict(), outcome.status);
    }
    return outcome;
}

// Where cutting a stream in two can make a difference to its reader: in each block, its edges and those of a
// header's fields (name, size, checksum, type, magic, prefix). Every other byte is read as one of those is.
std::vector<std::size_t> cuts(std::size_t size) {
    constexpr std::size_t edges[] = {0,   1,   2,   99,  100, 101, 123, 124, 135, 136, 147,
                                     148, 155, 156, 157, 257, 263, 345, 500, 509, 510, 511};
    std::vector<std::size_t> at;
    for (std::size_t block = 0; block < size; block += 512) {
        for (const std::size_t edge : edges) {
            if (block + edge < size) {
                at.push_back(block + edge);
            }
        }
    }
    return at;
}

TEST(TarCheck, EachStreamIsJudgedByItsOwnBytesWhereverItIsCut) {
    const UnpackBudget budget{.bytes = 8 * kib,
                              .entries = 4,
                              .metadata_bytes = 1024,
                              .free_space_reserve = 0,
                              .free_inode_reserve = 0};
    const platform::VolumeSpace roomy{
        .available_bytes = 100 * mib, .block_size = 512, .available_inodes = {}};
    const Member folder{.name = "bin", .type = Type::folder, .mode = 0755};
    const std::string four_files =
        testing::tar({{.name = "a"}, {.name = "b"}, {.name = "c/", .type = Type::folder}, {.name = "d"}});
    struct Case {
        const char* comment;
        std::string stream;
        std::optional<std::string> refusal; // null: accepted
        UnpackBudget budget;
    };
    const Case cases[] = {
        {"a file, a folder and the two kinds of link",
         testing::tar({folder,
                       program,
                       {.name = "lib/a.so", .type = Type::symbolic_link, .link = "b.so"},
                       {.name = "lib/c.so", .type = Type::hard_link, .link = "bin/ollama"}}),
         std::nullopt, budget},
        {"as many entries as the budget", four_files, std::nullopt, budget},
        {"one entry more",
         testing::tar({{.name = "a"}, {.name = "b"}, {.name = "c"}, {.name = "d"}, {.name = "e"}}),
         "the archive holds more than 4 entries, more than an installation unpacks", budget},
        {"a stream of exactly the budget's bytes, its end included",
         testing::tar({{.name = "a", .content = std::string(6'656, 'a')}}), std::nullopt, budget},
        {"one block more", testing::tar({{.name = "a", .content = std::string(6'657, 'a')}}),
         "the archive unpacks to more than 8192 bytes, more than an installation unpacks", budget},
        {"a header that claims more than the budget: refused at the header",
         without_end(testing::tar({{.name = "a", .declared_size = 8 * kib}}), 0),
         "the archive unpacks to more than 8192 bytes", budget},
        {"a size past any number, in GNU tar's base-256 form",
         testing::tar({{.name = "a", .declared_size = std::uint64_t{1} << 62U}}),
         "the archive unpacks to more than 8192 bytes", budget},
        {"zeros after the end count too", testing::tar({program}) + std::string(8 * kib, '\0'),
         "the archive unpacks to more than 8192 bytes", budget},
        {"a few zeros after the end, as tar pads a record",
         testing::tar({program}) + std::string(std::size_t{8} * 512, '\0'), std::nullopt, budget},
        {"a FIFO", testing::tar({folder, {.name = "bin/ollama", .type = Type::fifo}}),
         "the archive holds bin/ollama, a FIFO; an installation unpacks only files, folders and links",
         budget},
        {"a character device", testing::tar({{.name = "dev/null", .type = Type::character_device}}),
         "the archive holds dev/null, a character device", budget},
        {"a block device", testing::tar({{.name = "sda", .type_flag = '4'}}),
         "the archive holds sda, a block device", budget},
        {"a GNU sparse member", testing::tar({{.name = "big", .content = "x", .type_flag = 'S'}}),
         "the archive holds big, a sparse file", budget},
        {"a PAX sparse member (format 1.0) whose map claims 4 KiB",
         testing::tar({pax({{"GNU.sparse.major", "1"},
                            {"GNU.sparse.minor", "0"},
                            {"GNU.sparse.name", "big"},
                            {"GNU.sparse.realsize", "4096"}}),
                       {.name = "GNUSparseFile.0/big", .content = "1\n0\n5000\n", .zeros = 5'000}}),
         "the archive holds a sparse file; an installation unpacks only files, folders and links", budget},
        {"a PAX sparse member (format 0.1), named",
         testing::tar({pax({{"path", "big"}, {"GNU.sparse.map", "0,4096"}}), {.name = "big"}}),
         "the archive holds big, a sparse file", budget},
        {"a GNU volume label", testing::tar({{.name = "label", .type_flag = 'V'}}),
         "the archive holds label, a volume label", budget},
        {"a type no one defines", testing::tar({{.name = "x", .type_flag = 'Z'}}),
         "the archive holds x, an entry of another kind", budget},
        {"a folder that carries data",
         testing::tar({{.name = "lib", .type = Type::folder, .declared_size = 512}}),
         "the archive holds lib, a folder that carries 512 bytes of data", budget},
        {"a link that carries data",
         testing::tar({{.name = "lib", .type = Type::symbolic_link, .link = "x", .declared_size = 1}}),
         "the archive holds lib, a symbolic link that carries 1 bytes of data", budget},
        {"a file named as a folder that carries data", testing::tar({{.name = "lib/", .content = "x"}}),
         "the archive holds lib/, an entry named as a folder that carries 1 bytes of data", budget},
        {"a PAX path and size for the next member: the size is the one read",
         testing::tar({pax({{"path", "bin/ollama"}, {"size", "700"}}),
                       {.name = "short", .content = std::string(700, 'p'), .declared_size = 0}}),
         std::nullopt, budget},
        {"a PAX path names what is refused",
         testing::tar({pax({{"path", "lib/pipe"}}), {.name = "short", .type = Type::fifo}}),
         "the archive holds lib/pipe, a FIFO", budget},
        {"a GNU long name names what is refused",
         testing::tar(
             {{.name = "././@LongLink", .type = Type::long_name, .content = std::string(150, 'n') + '\0'},
              {.name = "short", .type = Type::fifo}}),
         "the archive holds " + std::string(150, 'n') + ", a FIFO", budget},
        {"a long link target and a global header within the bound",
         testing::tar({pax({{"comment", "global"}}),
                       {.name = "././@LongLink", .type = Type::long_link, .content = "t"},
                       {.name = "l", .type = Type::symbolic_link, .link = "t"}}),
         std::nullopt, budget},
        {"metadata records of exactly the bound", testing::tar({pax_of_size(1024), program}), std::nullopt,
         budget},
        {"one byte more", testing::tar({pax_of_size(1025), program}),
         "the archive holds metadata records of more than 1024 bytes, more than an installation reads",
         budget},
        {"a record that claims 4 GiB: refused at its header, before it is held",
         without_end(
             testing::tar({{.name = "h", .type = Type::pax, .declared_size = std::uint64_t{4} << 30U}}), 0),
         "the archive holds metadata records of more than 1024 bytes", budget},
        {"two records before one member, each within the bound and together past it",
         testing::tar({{.name = "h",
                        .type = Type::pax,
                        .content = testing::pax_records({{"comment", std::string(600, 'c')}})},
                       {.name = "././@LongLink", .type = Type::long_name, .content = std::string(600, 'n')},
                       program}),
         "the archive holds metadata records of more than 1024 bytes", budget},
        {"records before each member: each member's count alone",
         testing::tar({pax({{"comment", std::string(600, 'c')}}), program,
                       pax({{"comment", std::string(600, 'c')}}), program}),
         std::nullopt, budget},
        {"global records of the whole archive past the bound together",
         testing::tar({{.name = "g",
                        .type = Type::pax_global,
                        .content = testing::pax_records({{"comment", std::string(600, 'c')}})},
                       program,
                       {.name = "g",
                        .type = Type::pax_global,
                        .content = testing::pax_records({{"comment", std::string(600, 'c')}})},
                       program}),
         "the archive holds metadata records of more than 1024 bytes", budget},
        {"a global size",
         testing::tar(
             {{.name = "g", .type = Type::pax_global, .content = testing::pax_records({{"size", "1"}})},
              program}),
         "the archive's global PAX records set the size of every member", budget},
        {"a PAX size followed by another record",
         testing::tar({pax({{"size", "5"}}),
                       {.name = "././@LongLink", .type = Type::long_name, .content = "abcde"},
                       program}),
         "the archive's PAX records set a size that no member follows", budget},
        {"a record whose length runs past its header",
         testing::tar({{.name = "h", .type = Type::pax, .content = "99 path=a\n"}, program}),
         "the archive's PAX extended header is malformed", budget},
        {"a record without its line end",
         testing::tar({{.name = "h", .type = Type::pax, .content = "10 path=ab"}, program}),
         "the archive's PAX extended header is malformed", budget},
        {"a record without '='",
         testing::tar({{.name = "h", .type = Type::pax, .content = "9 pathab\n"}, program}),
         "the archive's PAX extended header is malformed", budget},
        {"a size that is not a number", testing::tar({pax({{"size", "-1"}}), program}),
         "the archive's PAX extended header is malformed", budget},
        {"a header whose checksum does not match", damaged(testing::tar({program}), 1, 'X'),
         "the archive's header at byte 0 is damaged: its checksum does not match", budget},
        {"a second header damaged", damaged(testing::tar({program, program}), 1024 + 1, 'X'),
         "the archive's header at byte 1024 is damaged", budget},
        {"a member after the end", without_end(testing::tar({program}), 1) + testing::tar({program}),
         "the archive holds data after its end", budget},
        {"a stream that stops at a header's boundary without its end", without_end(testing::tar({program})),
         std::nullopt, budget},
        {"one that ends inside a header", without_end(testing::tar({program})) + std::string(100, 'x'),
         "the archive ends inside a header", budget},
        {"one that ends inside a member",
         testing::tar({{.name = "lib/a", .content = std::string(2000, 'a')}}).substr(0, 1500),
         "the archive ends inside lib/a", budget},
        {"one that ends inside a metadata record",
         testing::tar({pax({{"path", std::string(600, 'p')}})}).substr(0, 700),
         "the archive ends inside a metadata record", budget},
        {"a control character in a name is not passed on",
         testing::tar({{.name = "a\x1b[31mb", .type = Type::fifo}}), "the archive holds a?[31mb, a FIFO",
         budget},
        {"nothing but the end", testing::tar({}), std::nullopt, budget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        const Outcome whole = check_split(c.stream, c.stream.size(), c.budget, roomy);
        ASSERT_EQ(whole.status.has_value(), !c.refusal);
        if (c.refusal) {
            EXPECT_THAT(whole.status.error().chain(), StartsWith(*c.refusal));
            EXPECT_EQ(whole.status.error().depth(), 1U);
        } else {
            // The extractor is handed the stream as it was read, ending with a whole end.
            const std::size_t common = std::min(whole.passed.size(), c.stream.size());
            EXPECT_TRUE(whole.passed.substr(0, common) == c.stream.substr(0, common));
            EXPECT_TRUE(whole.passed.ends_with(std::string(1024, '\0')));
            EXPECT_EQ(whole.tally.bytes, c.stream.size());
            EXPECT_GE(whole.tally.room, whole.passed.size() - 1024);
            // What was handed on is judged alike.
            const Outcome again = check_split(whole.passed, whole.passed.size(), c.budget, roomy);
            EXPECT_TRUE(again.status);
            EXPECT_TRUE(again.passed == whole.passed);
            EXPECT_EQ(again.tally.entries, whole.tally.entries);
        }
        // Cut in two anywhere, the stream is judged the same.
        for (const std::size_t split : cuts(c.stream.size())) {
            const Outcome cut = check_split(c.stream, split, c.budget, roomy);
            ASSERT_EQ(cut.status, whole.status) << "split at " << split;
            if (whole.status) {
                ASSERT_TRUE(cut.passed == whole.passed) << "split at " << split;
                ASSERT_EQ(cut.tally, whole.tally) << "split at " << split;
            } else {
                // A refused stream has handed on only what was judged before, as it was read.
                ASSERT_TRUE(std::string_view(c.stream).starts_with(cut.passed)) << "split at " << split;
            }
        }
    }
}

TEST(TarCheck, EachMemberTakesItsBlocksOnTheVolumeAndLeavesTheReserves) {
    // Room for 10,240 bytes beside the reserve: a member takes its data in blocks and one block more, and
    // every other byte of the stream (here the end's 1,024) takes its own.
    const UnpackBudget budget{.bytes = mib,
                              .entries = 100,
                              .metadata_bytes = kib,
                              .free_space_reserve = 1024,
                              .free_inode_reserve = 3};
    const platform::VolumeSpace tight{.available_bytes = 11'264, .block_size = 1024, .available_inodes = 5};
    struct Case {
        const char* comment;
        std::string stream;
        platform::VolumeSpace space;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        // 8 blocks of data and 1, and the end: 9,216 + 1,024, and 1,024 stay free.
        {"a file that leaves exactly the reserve free",
         testing::tar({{.name = "a", .content = std::string(std::size_t{8} * 1024, 'a')}}), tight,
         std::nullopt},
        {"one byte more takes one block more",
         testing::tar({{.name = "a", .content = std::string(8 * 1024 + 1, 'a')}}), tight,
         "the archive does not fit on the volume: it takes at least 11264 bytes, and of the 11264 bytes free "
         "there "
         "1024 stay free"},
        {"a block of the volume smaller than tar's counts as one of tar's",
         testing::tar({{.name = "a", .content = std::string(8192, 'a')}}),
         {.available_bytes = 11'264, .block_size = 1, .available_inodes = {}},
         std::nullopt},
        {"two entries leave the inode reserve", testing::tar({{.name = "a"}, {.name = "b"}}), tight,
         std::nullopt},
        {"a third does not", testing::tar({{.name = "a"}, {.name = "b"}, {.name = "c"}}), tight,
         "the archive does not fit on the volume: it holds at least 3 entries, and of the 5 more files that "
         "can be "
         "made there 3 stay free"},
        {"a volume without a table of inodes",
         testing::tar({{.name = "a"}, {.name = "b"}, {.name = "c"}}),
         {.available_bytes = 11'264, .block_size = 1024, .available_inodes = {}},
         std::nullopt},
        {"nothing to unpack on a volume with less than the reserve free",
         testing::tar({}),
         {.available_bytes = 1023, .block_size = 1024, .available_inodes = {}},
         "the archive does not fit on the volume"},
        {"nor with less than the inode reserve",
         testing::tar({}),
         {.available_bytes = 11'264, .block_size = 1024, .available_inodes = 2},
         "the archive does not fit on the volume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        const Outcome outcome = check_split(c.stream, c.stream.size(), budget, c.space);
        ASSERT_EQ(outcome.status.has_value(), !c.refusal);
        if (c.refusal) {
            EXPECT_THAT(outcome.status.error().chain(), StartsWith(*c.refusal));
        }
    }
}

TEST(TarCheck, ASinkThatFailsStopsTheCheckWithItsError) {
    int calls = 0;
    TarCheck check({},
                   {.available_bytes = std::uint64_t{1} << 40U, .block_size = 4096, .available_inodes = {}},
                   [&calls](std::string_view) -> support::Status {
                       ++calls;
                       return support::fail("the extractor stopped reading");
                   });
    auto fed = check.feed(testing::tar({program, program}));
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().chain(), "the extractor stopped reading");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(check.finish(), fed);
}

} // namespace
} // namespace halvaro::archive

#include <halvaro/archive/archive_reader.hpp>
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

constexpr std::size_t quarter_mib = std::size_t{256} << 10U;

const platform::VolumeSpace large_volume{
    .available_bytes = std::uint64_t{1} << 40U, .block_size = 4096, .available_inodes = {}};

struct Read {
    support::Status status;
    std::string passed; // what the check handed on
};

// Reads `archive` in pieces of `piece` bytes.
Read read_in_pieces(std::string_view archive, std::size_t piece, const UnpackBudget& budget = {}) {
    Read read;
    ArchiveReader reader(budget, large_volume, [&read](std::string_view bytes) {
        read.passed.append(bytes);
        return support::Status();
    });
    for (std::size_t at = 0; at < archive.size() && read.status; at += piece) {
        read.status = reader.feed(archive.substr(at, piece));
    }
    if (read.status) {
        read.status = reader.finish();
    }
    return read;
}

TEST(ArchiveReader, TheTarStreamInsideTheGzipStreamIsCheckedAndHandedOnAsItWasRead) {
    const std::vector<Member> members = {
        {.name = "bin", .type = Type::folder, .mode = 0755},
        {.name = "bin/ollama", .mode = 0755, .content = "#!/bin/sh\n"},
        {.name = "lib/zeros", .zeros = quarter_mib}}; // more than is decompressed at a time
    const std::string stream = testing::tar(members);
    const std::string half = stream.substr(0, stream.size() / 2);
    const std::string rest = stream.substr(stream.size() / 2);
    const std::string archive = testing::tar_gz(members);
    std::string damaged_crc = archive;
    damaged_crc[damaged_crc.size() - 8] ^= 0x01;
    struct Case {
        const char* comment;
        std::string archive;
        std::optional<std::string> refusal; // null: the stream is handed on whole
        UnpackBudget budget = {};
    };
    const Case cases[] = {
        {"one gzip member", archive, std::nullopt},
        {"the stream in two members, as gzip reads them one after the other",
         testing::gzip_stored(half) + testing::gzip_stored(rest), std::nullopt},
        {"nothing", "", "the archive is empty"},
        {"not gzip", "not a gzip archive", "the archive is not a valid gzip stream: incorrect header check"},
        {"a tar stream without gzip", stream, "the archive is not a valid gzip stream"},
        {"a damaged CRC", damaged_crc, "the archive is not a valid gzip stream: incorrect data check"},
        {"cut short", archive.substr(0, archive.size() - 1), "the archive's gzip stream is cut short"},
        {"bytes after the last member", archive + "trailing",
         "the archive holds bytes after its gzip stream that "
         "begin no gzip member: incorrect header check"},
        {"zeros after the last member", archive + std::string(8, '\0'),
         "the archive holds bytes after its gzip stream"},
        {"what the tar check refuses", testing::tar_gz({{.name = "pipe", .type = Type::fifo}}),
         "the archive holds pipe, a FIFO; an installation unpacks only files, folders and links"},
        {"zeros past the budget after the end, which no header claims: counted as they are decompressed",
         testing::gzip_stored(testing::tar({})) + testing::gzip_stored(std::string(quarter_mib, '\0')),
         "the archive unpacks to more than 131072 bytes, more than an installation unpacks",
         {.bytes = quarter_mib / 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        for (const std::size_t piece : {std::size_t{1} << 30U, std::size_t{4096}, std::size_t{7}}) {
            const Read read = read_in_pieces(c.archive, piece, c.budget);
            ASSERT_EQ(read.status.has_value(), !c.refusal) << "in pieces of " << piece;
            if (c.refusal) {
                EXPECT_THAT(read.status.error().chain(), StartsWith(*c.refusal)) << "in pieces of " << piece;
                EXPECT_EQ(read.status.error().depth(), 1U);
            } else {
                EXPECT_EQ(read.passed, stream) << "in pieces of " << piece;
            }
        }
    }
}

TEST(ArchiveReader, ACutAnywhereIsRefused) {
    const std::string archive =
        testing::tar_gz({{.name = "bin/ollama", .mode = 0755, .content = "#!/bin/sh\n"}});
    for (std::size_t cut = 0; cut < archive.size(); ++cut) {
        EXPECT_FALSE(read_in_pieces(archive.substr(0, cut), archive.size()).status) << "cut at " << cut;
    }
}

} // namespace
} // namespace halvaro::archive

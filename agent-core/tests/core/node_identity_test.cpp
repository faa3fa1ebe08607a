/*
 * Checks the node identity helpers. The 64-bit FNV-1a hash is tested against fixed results. The
 * node identifier joins host, system and brand with hyphens, hashes the joined text and prints it
 * as sixteen zero-padded lowercase hex digits. Model names are cut down to families.
 */
#include <halvaro/core/node_identity.hpp>

#include <gtest/gtest.h>

namespace halvaro::core {
namespace {

TEST(NodeIdentity, HashesWithFnv1a) {
    // With no bytes to mix in, the empty string hashes to the algorithm's starting value.
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

TEST(NodeIdentity, JoinsHostSystemAndBrandIntoSixteenHexDigits) {
    const std::string id = derive_node_id("pc", "linux", "AMD Ryzen");
    EXPECT_EQ(id.size(), 16U);
    EXPECT_EQ(id, derive_node_id("pc", "linux", "AMD Ryzen"));
    char expected[17];
    std::snprintf(expected, sizeof expected, "%016llx",
                  static_cast<unsigned long long>(fnv1a_64("pc-linux-AMD Ryzen")));
    EXPECT_EQ(id, expected);
    // A missing host name and an empty brand still give an identity.
    std::snprintf(expected, sizeof expected, "%016llx",
                  static_cast<unsigned long long>(fnv1a_64("unknown-host-linux-")));
    // The absent host becomes unknown-host and the empty brand leaves a trailing hyphen, so the
    // hashed text is unknown-host-linux-.
    EXPECT_EQ(derive_node_id(std::nullopt, "linux", ""), expected);
}

TEST(NodeIdentity, OffersEachModelUpToItsFirstColon) {
    // Only the text before the first colon is kept, so a:b:c gives a and :odd gives an empty
    // family. A name without a colon is kept whole, and repeats are not merged.
    EXPECT_EQ(model_families({"qwen2.5:7b", "qwen2.5:14b", "mistral", ":odd", "a:b:c"}),
              (std::vector<std::string>{"qwen2.5", "qwen2.5", "mistral", "", "a"}));
}

} // namespace
} // namespace halvaro::core

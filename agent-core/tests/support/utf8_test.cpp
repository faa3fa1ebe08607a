#include <halvaro/support/utf8.hpp>

#include <gtest/gtest.h>

namespace halvaro::support {
namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
};

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidatesAndReplacesEachMaximalIllFormedSubsequence) {
    const Utf8Case cases[] = {
        {"empty", "", true, ""},
        {"ascii", "host-1", true, "host-1"},
        {"two, three and four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation byte", "a\x80z", false, "a" + fffd + "z"},
        {"overlong slash", "\xC0\xAF", false, fffd + fffd},
        {"encoded surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        {"truncated three-byte form is one replacement", "\xE2\x82z", false, fffd + "z"},
        {"truncated at the end", "ok\xF0\x9F\x98", false, "ok" + fffd},
        {"invalid lead byte", "\xFF", false, fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.name;
    }
}

} // namespace
} // namespace halvaro::support

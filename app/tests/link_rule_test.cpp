#include "halvaro/app/link_rule.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvaro::app {
namespace {

TEST(LinkRule, OnlyAddressesOfThePatternWithoutControlsOrSpacesAreHandedOn) {
    struct Case {
        std::string address;
        bool allowed;
    };
    const Case cases[] = {
        {"https://", false},   // no word character after the scheme
        {"https://a", false},  // one, but nothing after it
        {"https://ab", true},  // the shortest that passes
        {"http://ab", true},   //
        {"https://-a", false}, // the first character after the scheme is no word character
        {"https://_a", true},  // "_" is one
        {"HTTPS://x", false},  // the pattern's schemes are lower case
        {"HTTPS://xy", false}, //
        {"Mailto:ab", false},  //
        {"mailto:x", false},   // one word character and nothing after it
        {"mailto:a@b", true},  //
        {"tel:1", false},      //
        {"tel:12", true},      //
        {"ftp://ab", false},   // another scheme
        {"javascript:alert(1)", false},
        {" https://ab", false},    // the pattern is anchored at the start
        {"https://ab\ncd", false}, // a line feed
        {"https://ab\rcd", false}, // a control character
        {"https://ab\tcd", false}, //
        {"https://a b", false},    // white space
        {std::string("https://ab\0cd", 12), false},
        {"https://ab\x7f", false},         // DEL
        {"https://ab\xc2\x85", false},     // U+0085, a C1 control
        {"https://ab\xe2\x80\xa8", false}, // U+2028 LINE SEPARATOR
        {"https://ab\xc2\xa0", false},     // U+00A0 NO-BREAK SPACE
        {"https://a\xc3\xa9", true},       // a letter beyond ASCII after the first
        {"https://\xc3\xa9t", false},      // \w is ASCII: the first must be
        {"https://ab\xff", false},         // not UTF-8
        {"https://" + std::string(link_address_limit - 8, 'a'), true}, // exactly the limit
        {"https://" + std::string(link_address_limit - 7, 'a'), false},
        {"https://" + std::string(std::size_t{100} * 1024, 'a'), false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.substr(0, 40));
        EXPECT_EQ(link_address_allowed(c.address), c.allowed);
    }
}

} // namespace
} // namespace halvaro::app

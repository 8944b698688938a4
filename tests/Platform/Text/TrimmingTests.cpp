#include "Platform/Text/Trimming.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace {

bool isUnicodeSpace(UChar32 c) { return u_isUWhiteSpace(c); }

struct TrimCase {
    std::string_view text;
    std::string_view expected;
};

TEST(TrimmingTests, StripsMatchingCodePointsFromBothEndsOnly) {
    const TrimCase cases[] = {
        {"", ""},
        {"   ", ""},
        {"\u3000 a b \u00A0\n", "a b"},
        {"\u2028word\u2029", "word"},
        {"inner  space", "inner  space"},
        // Multi-byte characters that are not spaces stay whole at both ends.
        {" \u00E9t\u00E9 ", "\u00E9t\u00E9"},
        // An ill-formed byte is never stripped and stops the trimming where it stands.
        {" \x80 x \xC3", "\x80 x \xC3"},
        {"\xE3\x80\x80\x80 ", "\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::text::trimmed(c.text, isUnicodeSpace), c.expected) << c.text;
}

TEST(TrimmingTests, ResultViewsIntoTheGivenText) {
    const std::string text = "\t abc \t";
    const std::string_view out = platform::text::trimmed(text, [](UChar32 c) { return c == ' ' || c == '\t'; });
    EXPECT_EQ(out.data(), text.data() + 2);
    EXPECT_EQ(out.size(), 3u);
}

}  // namespace

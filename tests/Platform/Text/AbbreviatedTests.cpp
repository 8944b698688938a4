#include "Platform/Text/Abbreviated.h"

#include <gtest/gtest.h>

#include <string>

// Names from outside go into messages whole up to the limit, past it as their start (never
// half a character) with the length of the whole.
TEST(AbbreviatedTests, KeepsShortNamesAndCutsLongOnesAtACharacter) {
    const std::string accented = std::string(255, 'a') + "\u00e9" + "z";  // é takes bytes 256 and 257
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"empty", "", ""},
        {"256 bytes", std::string(256, 'n'), std::string(256, 'n')},
        {"257 bytes", std::string(257, 'n'), std::string(256, 'n') + "\u2026 (257 bytes)"},
        {"a character across the limit", accented, std::string(255, 'a') + "\u2026 (258 bytes)"},
        {"a mebibyte", std::string(std::size_t{1} << 20, 'n'), std::string(256, 'n') + "\u2026 (1048576 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::text::abbreviated(c.text), c.shown);
    }
    EXPECT_EQ(platform::text::abbreviated("gzip, deflate", 4), "gzip\u2026 (13 bytes)");
}

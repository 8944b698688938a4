#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Sonorin/Shared/StringUtils.h"

namespace {

using namespace sonorin;

// Characters are compared as a person reads them: canonically equivalent spellings are
// the same character.
TEST(StringDistanceTest, CanonicallyEquivalentCharactersAreEqual) {
    struct Case {
        std::string a, b;
        int distance;
    };
    const std::vector<Case> cases = {
        {"caf\u00E9", "cafe\u0301", 0},             // precomposed é against e + combining acute
        {"caf\u00E9", "cafe", 1},                   // one substitution
        {"\u1E69", "s\u0323\u0307", 0},             // ṩ against s + dot below + dot above
        {"\u1E69", "s\u0307\u0323", 0},             // the marks in the other order
        {"\uD55C", "\u1112\u1161\u11AB", 0},        // Hangul syllable against its jamo
        {"\u212B", "\u00C5", 0},                    // angstrom sign against Å (singleton)
        {"\U0001F1E9\U0001F1EA", "\U0001F1E9\U0001F1EB", 1},  // one flag for another
        {"a\r\nb", "a\nb", 1},                      // CR LF is one character
        {"ﬁ", "fi", 2},                             // compatibility forms stay apart
        {"Zoë", "Zoe", 1},
        {"", "", 0},
        {"", "\u00E9\u00E9", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(StringUtils::levenshteinDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
    EXPECT_EQ(StringUtils::graphemeKeys("e\u0301x").size(), 2u);
    EXPECT_EQ(StringUtils::graphemeKeys("e\u0301"), StringUtils::graphemeKeys("\u00E9"));
    EXPECT_EQ(StringUtils::graphemeKeys("abc"), (std::vector<std::uint64_t>{'a', 'b', 'c'}));
    // Bytes that are not UTF-8 are characters of their own, never a crash.
    EXPECT_EQ(StringUtils::levenshteinDistance("a\xff", "a\xfe"), 0);
    EXPECT_EQ(StringUtils::levenshteinDistance("a\xff", "a"), 1);
}

TEST(StringDistanceTest, ThreadsEachUseTheirOwnSegmenter) {
    std::vector<std::thread> threads;
    std::vector<int> results(4, -1);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            int total = 0;
            for (int i = 0; i < 200; ++i) total += StringUtils::levenshteinDistance("caf\u00E9 cr\u00E8me", "cafe\u0301 creme");
            results[static_cast<std::size_t>(t)] = total;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(results, (std::vector<int>(4, 200)));
}

}  // namespace

namespace {

TEST(StringDistanceTest, BoundedDistanceAgreesUpToItsBound) {
    const std::vector<std::string> words = {"", "a", "ab", "kitten", "sitting", "kubernetes", "cooper nettys",
                                            "caf\u00E9", "cafe", "abcdefghij", "jihgfedcba"};
    for (const auto& a : words)
        for (const auto& b : words) {
            const auto x = sonorin::StringUtils::graphemeKeys(a), y = sonorin::StringUtils::graphemeKeys(b);
            const int d = sonorin::StringUtils::levenshteinDistance(x, y);
            for (int k = 0; k <= 12; ++k)
                EXPECT_EQ(sonorin::StringUtils::levenshteinDistanceAtMost(x, y, k), std::min(d, k + 1)) << a << "/" << b;
        }
    const std::vector<int> longer(100, 1), other(100, 2);
    EXPECT_EQ(sonorin::StringUtils::levenshteinDistance(longer, other), 100);
    EXPECT_EQ(sonorin::StringUtils::levenshteinDistanceAtMost(longer, other, 3), 4);
}

}  // namespace

namespace {

// A body handed characters may split text itself, and compare it, without disturbing the
// walk it is in.
TEST(StringDistanceTest, CharacterWalkSurvivesSplittingInsideItsBody) {
    const std::string outer = "e\u0301a\U0001F1EB\U0001F1F7";  // é (two code points), a, a flag
    const std::string inner = "x\u0308y";
    std::vector<std::string> seen;
    sonorin::StringUtils::forEachGraphemeCluster(outer, [&](std::size_t begin, std::size_t end) {
        seen.push_back(outer.substr(begin, end - begin));
        EXPECT_EQ(sonorin::StringUtils::graphemeClusters(inner).size(), 2u);
        EXPECT_EQ(sonorin::StringUtils::levenshteinDistance(inner, "x\u0308"), 1);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"e\u0301", "a", "\U0001F1EB\U0001F1F7"}));
    EXPECT_TRUE(sonorin::StringUtils::graphemeClusters("").empty());
}

}  // namespace

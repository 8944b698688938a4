/*
 * Checks the vocabulary stages that rewrite a transcript. DictionaryStage replaces each spoken
 * form with its written form as a whole word, ignoring case. The tests compare it with patterns
 * compiled ahead by DictionaryPatternCache and with ICU's own case-insensitive regular
 * expressions. SnippetStage replaces a whole dictation only when its normalised form equals a
 * cue's normalised form.
 */
#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "Voxelle/Text/DictionaryStage.h"
#include "Voxelle/Text/SnippetStage.h"

namespace voxelle {
namespace {

using Entries = std::vector<DictionaryStage::Entry>;

std::string applyDictionary(const Entries& entries, const std::string& text) {
    return DictionaryStage(true, entries).apply(text);
}

struct DictionaryCase {
    Entries entries;
    std::string input;
    std::string expected;
};

void PrintTo(const DictionaryCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class DictionaryCases : public ::testing::TestWithParam<DictionaryCase> {};

TEST_P(DictionaryCases, ReplacesWholeWordsIgnoringCase) {
    EXPECT_EQ(applyDictionary(GetParam().entries, GetParam().input), GetParam().expected);
}

// Patterns handed in from the cache must give the same text as a stage that compiles its own.
TEST_P(DictionaryCases, PatternsCompiledAheadGiveTheSameText) {
    DictionaryPatternCache cache;
    DictionaryStage stage(true, GetParam().entries);
    stage.patterns = cache.patterns(stage.entries);
    EXPECT_EQ(stage.apply(GetParam().input), GetParam().expected);
}

// The rows show several rules. A double space does not match a single-space spoken form. The
// written form is inserted literally, with no group references or escapes. Boundaries behave like
// regular-expression word boundaries, so "a+" matches only where a word character follows it and
// an underscore counts as part of a word. Entries apply in turn, so "teh cat" reaches the second
// entry as "the cat". An empty spoken form matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Examples, DictionaryCases,
    ::testing::Values(
        DictionaryCase{{}, "nothing to do", "nothing to do"},
        DictionaryCase{{{"kubernetes", "Kubernetes"}}, "no match here", "no match here"},
        DictionaryCase{{{"jay son", "JSON"}}, "Jay Son files", "JSON files"},
        DictionaryCase{{{"jay son", "JSON"}}, "jay  son files", "jay  son files"},
        DictionaryCase{{{"ai", "AI"}}, "use ai daily, ai's said", "use AI daily, AI's said"},
        DictionaryCase{{{"gonna", "going to"}}, "Gonna go, GONNA stay", "going to go, going to stay"},
        DictionaryCase{{{"price", "$1 \\0 \\"}}, "the price is", "the $1 \\0 \\ is"},
        DictionaryCase{{{"a.b", "X"}}, "a.b axb", "X axb"},
        DictionaryCase{{{"f(x", "F"}}, "call f(x now", "call F now"},
        DictionaryCase{{{"a+", "A+"}}, "a+b and an a+ grade", "A+b and an a+ grade"},
        DictionaryCase{{{"gpu", "GPU"}, {"gpu", "G.P.U."}}, "my gpu", "my G.P.U."},
        DictionaryCase{{{"teh", "the"}, {"the cat", "THE CAT"}}, "teh cat", "THE CAT"},
        DictionaryCase{{{"caf\u00E9", "Caf\u00E9"}}, "CAF\u00C9 caf\u00E9s caf\u00E9", "Caf\u00E9 caf\u00E9s Caf\u00E9"},
        DictionaryCase{{{"x_y", "XY"}}, "x_y x_yz", "XY x_yz"},
        DictionaryCase{{{"", "boom"}}, "empty spoken forms never match", "empty spoken forms never match"}));

// Every ASCII mark in a spoken form stands for itself, never for pattern syntax.
TEST(DictionaryStage, EveryAsciiMarkMatchesLiterally) {
    // Walks every printable ASCII character from '!' to '~' and keeps the non-alphanumeric ones.
    // Each must match only where it stands, so "a?c" and "ab" stay unchanged.
    for (char c = 0x21; c < 0x7F; ++c) {
        if (std::isalnum(static_cast<unsigned char>(c))) continue;
        const std::string mark(1, c);
        SCOPED_TRACE(mark);
        EXPECT_EQ(applyDictionary({{"a" + mark + "b", "<W>"}}, "x a" + mark + "b y a" + mark + "c ab"),
                  "x <W> y a" + mark + "c ab");
    }
}

// Skipping entries whose folded form cannot occur must never change what the regular
// expression alone would do, also where case folding changes lengths.
TEST(DictionaryStage, AgreesWithPlainRegularExpressionsOnCaseFoldingEdges) {
    // Spoken forms whose case folding has special or length-changing mappings, each beside a
    // plainer spelling.
    const std::vector<std::string> spokenForms{"stra\u00DFe", "strasse", "STRASSE", "\u1E9E", "\u03BF\u03B4\u03BF\u03C2",
                                               "\u212Aelvin", "kelvin", "\uFB01le", "file", "\u0130stanbul", "istanbul"};
    const std::vector<std::string> texts{"Stra\u00DFe strasse STRASSE STRA\u1E9EE", "\u039F\u0394\u039F\u03A3 \u03BF\u03B4\u03BF\u03C3",
                                         "Kelvin \u212Aelvin KELVIN", "\uFB01le FILE file", "\u0130STANBUL Istanbul i\u0307stanbul"};
    // Every spoken form is tried against every text. The reference puts the form into the pattern
    // unescaped, which works here because these forms contain only letters.
    for (const auto& spoken : spokenForms) {
        for (const auto& text : texts) {
            // The reference: compile and replace with ICU directly, no shortcuts.
            std::string source = "\\b" + spoken + "\\b";
            UErrorCode ec = U_ZERO_ERROR;
            UParseError pe;
            std::unique_ptr<icu::RegexPattern> p(
                icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), UREGEX_CASE_INSENSITIVE, pe, ec));
            ASSERT_TRUE(U_SUCCESS(ec));
            icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
            std::unique_ptr<icu::RegexMatcher> m(p->matcher(input, ec));
            icu::UnicodeString replaced = m->replaceAll("<W>", ec);
            std::string expected;
            replaced.toUTF8String(expected);

            EXPECT_EQ(applyDictionary({{spoken, "<W>"}}, text), expected) << spoken << " in " << text;
        }
    }
}

// The first call compiles one pattern per entry, giving two; the same entries again compile
// nothing. Changing one spoken form compiles only that entry, making three, and "beta" then stays
// while "gamma" becomes B.
TEST(DictionaryPatternCache, FollowsChangesOfTheSpokenForms) {
    DictionaryPatternCache cache;
    Entries entries{{"alpha", "A"}, {"beta", "B"}};
    auto first = cache.patterns(entries);
    auto again = cache.patterns(entries);
    EXPECT_EQ(first, again);
    EXPECT_EQ(cache.compilations(), 2u);

    entries[1].spoken = "gamma";
    DictionaryStage stage(true, entries);
    stage.patterns = cache.patterns(entries);
    EXPECT_EQ(stage.apply("alpha beta gamma"), "A beta B");
    EXPECT_EQ(cache.compilations(), 3u);
}

// Snippets

const SnippetStage::Item signOff{"sign off", "Best regards,\nAlex"};

struct SnippetCase {
    std::vector<SnippetStage::Item> items;
    std::string input;
    std::string expected;
};

void PrintTo(const SnippetCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class SnippetCases : public ::testing::TestWithParam<SnippetCase> {};

// A snippet replaces the whole dictation and never part of one, as "please sign off" shows.
TEST_P(SnippetCases, ExpandsWholeDictationsOnly) {
    EXPECT_EQ(SnippetStage(true, GetParam().items).apply(GetParam().input), GetParam().expected);
}

// The rows show matching that ignores case, outer quotes, outer punctuation and whitespace, while
// a gap before the final period keeps "sign off ." from matching. Cues are normalised too, and
// when two cues match, the first one listed wins.
INSTANTIATE_TEST_SUITE_P(
    Examples, SnippetCases,
    ::testing::Values(SnippetCase{{signOff}, "Sign off.", "Best regards,\nAlex"},
                      SnippetCase{{signOff}, "  \u201CSIGN OFF!\u201D \n", "Best regards,\nAlex"},
                      SnippetCase{{signOff}, "please sign off", "please sign off"},
                      SnippetCase{{signOff}, "sign off .", "sign off ."},
                      SnippetCase{{{"  Sign Off! ", "X"}}, "sign off", "X"},
                      SnippetCase{{{"hi", "first"}, {"HI.", "second"}}, "hi", "first"},
                      SnippetCase{{}, "sign off", "sign off"},
                      // A cue of punctuation alone still answers a dictation of punctuation
                      // alone, but never an empty one.
                      SnippetCase{{{".", "dot"}}, "...", "dot"}, SnippetCase{{{".", "dot"}}, "", ""},
                      SnippetCase{{{".", "dot"}}, " \n\t", " \n\t"}));

// Normalising strips outer whitespace and then outer punctuation once at each end and lowercases.
// So "sign off ." loses the period but keeps the space that stood before it, and a lone
// punctuation mark becomes empty.
TEST(SnippetStage, NormalisesOnceEachWay) {
    EXPECT_EQ(SnippetStage::normalised("  (Sign Off.)  "), "sign off");
    EXPECT_EQ(SnippetStage::normalised("sign off ."), "sign off ");
    EXPECT_EQ(SnippetStage::normalised(". sign off"), " sign off");
    EXPECT_EQ(SnippetStage::normalised("\u2014"), "");
}

}  // namespace
}  // namespace voxelle

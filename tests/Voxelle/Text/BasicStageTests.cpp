/*
 * Checks the four text cleanup stages against tables of dictated input and expected output,
 * applying a freshly built stage to one string per case. The filler, spoken-punctuation,
 * capitalisation and numbered-list tables pin the edge cases of word matching, spacing and
 * sentence boundaries. Further tests fix the order of the spoken command table and the words
 * NumberedListStage::value accepts as list numbers. They also check that each stage built with its
 * enable flag false reports itself disabled.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Voxelle/Text/CapitalisationStage.h"
#include "Voxelle/Text/FillerStage.h"
#include "Voxelle/Text/NumberedListStage.h"
#include "Voxelle/Text/SpokenPunctuationStage.h"

namespace voxelle {
namespace {

struct Case {
    std::string input;
    std::string expected;
};

// gtest prints this when a parameterised case fails; the input alone is enough to find the row.
void PrintTo(const Case& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

// Fillers

class FillerStageCases : public ::testing::TestWithParam<Case> {};

TEST_P(FillerStageCases, RemovesFillersAndOneLeadingSo) {
    EXPECT_EQ(FillerStage().apply(GetParam().input), GetParam().expected);
}

// Fillers are removed only as whole words, so "Umbrella" survives, while "umm", "erm" and "uhm"
// are kept and "UM"/"ER" go regardless of case. Only one leading "so" is dropped: "So so good"
// becomes "so good", and "so" mid-sentence stays. Input of nothing but fillers becomes empty. Runs
// of spaces collapse and the ends are trimmed, but a tab is kept and the "um" after it survives.
INSTANTIATE_TEST_SUITE_P(Examples, FillerStageCases,
                         ::testing::Values(Case{"", ""}, Case{"Um, uh... so.", ""}, Case{"Ah, I see", "I see"},
                                           Case{"hmm?", ""}, Case{"Umbrella", "Umbrella"},
                                           Case{"So so good", "so good"}, Case{"Um, I think", "I think"},
                                           Case{"um so, we start", "we start"}, Case{"we so start", "we so start"},
                                           Case{"umm erm uhm", "umm erm uhm"}, Case{"UM yes ER", "yes"},
                                           Case{"  keep   these\twords  ", "keep these\twords"},
                                           Case{"a\tum b", "a\tum b"}));

// Spoken punctuation

class SpokenPunctuationCases : public ::testing::TestWithParam<Case> {};

TEST_P(SpokenPunctuationCases, TurnsCommandsIntoMarks) {
    EXPECT_EQ(SpokenPunctuationStage().apply(GetParam().input), GetParam().expected);
}

// Commands match case-insensitively and across punctuation, so "Full, stop." acts as "full stop",
// while a lone "full" is plain text. A spoken mark next to the same written mark merges: "Hello.
// Period." gives "Hello." and "so,, comma" gives "so,". Marks attach to the previous word. Line
// breaks absorb the spaces around them. Quotes keep their surrounding spaces, and dash stands
// alone between spaces.
INSTANTIATE_TEST_SUITE_P(
    Examples, SpokenPunctuationCases,
    ::testing::Values(Case{"wait, question mark", "wait?"}, Case{"Hello. Period.", "Hello."},
                      Case{"first line new line second", "first line\nsecond"},
                      Case{"say open quote hi close quote", "say \u201C hi\u201D"},
                      Case{"wait dash what", "wait - what"}, Case{"comma", ","},
                      Case{"new paragraph hello", "\n\nhello"}, Case{"new line period", "\n."},
                      Case{"it is full", "it is full"}, Case{"done Full, stop.", "done."},
                      Case{"a \u2014 b", "a \u2014 b"}, Case{"hello comma world full stop", "hello, world."},
                      Case{"yes exclamation mark", "yes!"}, Case{"a colon b semicolon c", "a: b; c"},
                      Case{"open quote hi", "\u201C hi"}, Case{"dash start", "- start"},
                      Case{"so,, comma", "so,"}, Case{"hello   there  ", "hello there"},
                      Case{"new line new line", "\n\n"}, Case{"end new line question mark", "end\n?"},
                      Case{"Hi \u201C, period", "Hi \u201C."}));

TEST(SpokenPunctuationStage, CommandTableInOrder) {
    const auto& commands = SpokenPunctuationStage::commands();
    // Twelve entries; every two-word phrase comes before every one-word phrase, and "new
    // paragraph" comes before "new line".
    ASSERT_EQ(commands.size(), 12u);
    std::vector<std::string> phrases;
    for (const auto& c : commands) {
        std::string p;
        // Rebuilds each phrase by joining its words with single spaces.
        for (const auto& w : c.phrase) p += (p.empty() ? "" : " ") + w;
        phrases.push_back(p);
    }
    EXPECT_EQ(phrases, (std::vector<std::string>{"full stop", "question mark", "exclamation mark", "new paragraph",
                                                 "new line", "open quote", "close quote", "period", "comma", "colon",
                                                 "semicolon", "dash"}));
}

// Capitalisation

struct CapitalCase {
    std::string input;
    bool capitaliseFirstWord;
    std::string expected;
};

void PrintTo(const CapitalCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input) << " first=" << c.capitaliseFirstWord;
}

class CapitalisationCases : public ::testing::TestWithParam<CapitalCase> {};

// Abbreviation matching ignores case and needs the whole word: "e.g.", "E.G.", "i.e." and "Dr." do
// not end a sentence, while "egg.", "peg." and "etc." do.
TEST_P(CapitalisationCases, RaisesSentenceStarts) {
    // The first argument is the enable flag, as the disabled test below shows; the second decides
    // whether the very first word is raised too.
    EXPECT_EQ(CapitalisationStage(true, GetParam().capitaliseFirstWord).apply(GetParam().input), GetParam().expected);
}

// A sentence starts after . ! or ? plus whitespace, or after a bare \n, but not after \r\n, a
// colon or a semicolon; "3.5" and "hello.world" stay as they are. Only the first letter changes,
// so "WORLD" and a lone "i" are untouched, and a leading ß becomes "SS". For the first word, a
// leading digit or opening quote is skipped to reach a letter, but a leading comma stops it.
INSTANTIATE_TEST_SUITE_P(
    Examples, CapitalisationCases,
    ::testing::Values(CapitalCase{"hello. world", false, "hello. World"},
                      CapitalCase{"hello.world", false, "hello.world"},
                      CapitalCase{"yes! no? maybe", false, "yes! No? Maybe"},
                      CapitalCase{"yes! no? maybe", true, "Yes! No? Maybe"},
                      CapitalCase{", and then", true, ", and then"}, CapitalCase{"end.\nnext", false, "end.\nNext"},
                      CapitalCase{"\u201Chello", true, "\u201CHello"}, CapitalCase{"3 apples", true, "3 Apples"},
                      CapitalCase{"3.5 kilos", false, "3.5 kilos"}, CapitalCase{"i think so", false, "i think so"},
                      CapitalCase{"\u00DFtra\u00DFe", true, "SStra\u00DFe"},
                      CapitalCase{"done. \u00E9t\u00E9", false, "done. \u00C9t\u00E9"},
                      CapitalCase{"ok.", false, "ok."}, CapitalCase{"hello WORLD", false, "hello WORLD"},
                      CapitalCase{"line\nnext: item; more", false, "line\nNext: item; more"},
                      CapitalCase{"a\r\nb", false, "a\r\nb"}, CapitalCase{"", true, ""},
                      // A full stop that ends a known abbreviation does not end the sentence.
                      CapitalCase{"e.g. this", false, "e.g. this"}, CapitalCase{"e.g. this", true, "E.g. this"},
                      CapitalCase{"use fruit, i.e. apples", false, "use fruit, i.e. apples"},
                      CapitalCase{"(e.g. that) works", false, "(e.g. that) works"},
                      CapitalCase{"ask Dr. smith. then go", false, "ask Dr. smith. Then go"},
                      CapitalCase{"E.G. this", false, "E.G. this"},
                      CapitalCase{"pick one, e.g.\nnext", false, "pick one, e.g.\nNext"},
                      CapitalCase{"see the egg. this", false, "see the egg. This"},
                      CapitalCase{"peg. this", false, "peg. This"}, CapitalCase{"apples etc. then", false, "apples etc. Then"}));

// Numbered lists

class NumberedListCases : public ::testing::TestWithParam<Case> {};

// Numbers start items only when they count up from one in order, so the second "two" in "one a two
// b two c" stays inside item 2. A sequence with an empty item, or with a single item, leaves the
// text unchanged.
TEST_P(NumberedListCases, BuildsListsFromCounting) {
    EXPECT_EQ(NumberedListStage().apply(GetParam().input), GetParam().expected);
}

// Text before the first number becomes its own line, and spaces around the numbers collapse only
// when a list forms. Trailing commas and semicolons are trimmed from items while inner ones stay,
// and a final full stop is kept. Neither "twenty-one" nor ordinals count as list numbers.
INSTANTIATE_TEST_SUITE_P(
    Examples, NumberedListCases,
    ::testing::Values(
        Case{"shopping list one eggs two milk, and bread; three coffee",
             "shopping list\n1. eggs\n2. milk, and bread\n3. coffee"},
        Case{"1. eggs, 2. milk, 3. tea.", "1. eggs\n2. milk\n3. tea."},
        Case{"I have one question and two answers", "I have\n1. question and\n2. answers"},
        Case{"one apple", "one apple"}, Case{"one two three", "one two three"},
        Case{"One. Eggs. Two. Milk.", "1. Eggs.\n2. Milk."}, Case{"one a two b two c three d", "1. a\n2. b two c\n3. d"},
        Case{"one a two", "one a two"}, Case{"a  b   c", "a  b   c"}, Case{"x  one   a  two  b", "x\n1. a\n2. b"},
        Case{"one a two b three c twenty-one d", "1. a\n2. b\n3. c twenty-one d"},
        Case{"one x,; two y;,", "1. x\n2. y"}, Case{"first a second b", "first a second b"}));

struct ValueCase {
    std::string word;
    // Empty when the word is not a list number.
    std::optional<int> value;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.word); }

class NumberValueCases : public ::testing::TestWithParam<ValueCase> {};

TEST_P(NumberValueCases, ReadsListNumbers) {
    EXPECT_EQ(NumberedListStage::value(GetParam().word), GetParam().value);
}

// Digits or number words are read regardless of case, leading sign, leading zeros, brackets and
// trailing punctuation, so "-3" and "(3)" both give 3 and "Twenty," gives 20. Zero, 21, ordinals,
// homophones such as "to" and "won", decimals, a lone sign and a 20-digit string all give nullopt.
INSTANTIATE_TEST_SUITE_P(Examples, NumberValueCases,
                         ::testing::Values(ValueCase{"3", 3}, ValueCase{"3.", 3}, ValueCase{"(3)", 3},
                                           ValueCase{"+3", 3}, ValueCase{"03", 3}, ValueCase{"-3", 3},
                                           ValueCase{"0", std::nullopt}, ValueCase{"21", std::nullopt},
                                           ValueCase{"3rd", std::nullopt}, ValueCase{"Twenty,", 20},
                                           ValueCase{"first", std::nullopt}, ValueCase{"to", std::nullopt},
                                           ValueCase{"won", std::nullopt}, ValueCase{"twenty-one", std::nullopt},
                                           ValueCase{"99999999999999999999", std::nullopt}, ValueCase{"1.5", std::nullopt},
                                           ValueCase{"+", std::nullopt}));

TEST(CleanupStages, DisabledStagesReportIt) {
    // Each stage built with false as its enable flag reports isEnabled() false;
    // CapitalisationStage takes that flag as its first argument.
    EXPECT_FALSE(FillerStage(false).isEnabled());
    EXPECT_FALSE(SpokenPunctuationStage(false).isEnabled());
    EXPECT_FALSE(NumberedListStage(false).isEnabled());
    EXPECT_FALSE(CapitalisationStage(false, true).isEnabled());
}

}  // namespace
}  // namespace voxelle

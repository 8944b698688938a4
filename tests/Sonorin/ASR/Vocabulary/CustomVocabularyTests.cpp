/*
 * Covers the custom vocabulary readers and helpers: term sanitizing and its warnings, the JSON
 * reader with its defaults, its refusals and the order in which decoding faults are reported,
 * diacritic detection over pieces of a text, JSON writing of terms and configs, the
 * one-term-per-line text format with its bound on terms and aliases, and the context-biasing
 * constants. The file-based cases write their text under one scratch folder of the system's
 * temporary directory and read it back through the two load helpers. As a result they go through
 * the readers' file handling as well as their decoding. The config decoder is also called on plain
 * strings, so its decoding can be checked apart from the file readers' post-processing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Sonorin/ASR/Vocabulary/CustomVocabulary.h"
#include "Sonorin/ASR/Vocabulary/VocabularyText.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/FileBounds.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
namespace fs = std::filesystem;
using testsupport::writeFile;

// Every name lands in the same "custom-vocabulary" folder, so each case uses its own file name
// ("bad0.json", "lines3.txt", ...) to keep one case's content from being read by another.
fs::path scratch(const std::string& name) { return fs::temp_directory_path() / "custom-vocabulary" / name; }

// Whatever the JSON loader throws reaches the caller unchanged, which is what the EXPECT_THROW
// checks below rely on.
CustomVocabularyContext loadJson(const std::string& name, const std::string& text) {
    const fs::path file = scratch(name);
    writeFile(file, text);
    return CustomVocabularyContext::load(file);
}

// Same as loadJson, but read through the one-term-per-line text format.
CustomVocabularyContext loadText(const std::string& name, const std::string& text) {
    const fs::path file = scratch(name);
    writeFile(file, text);
    return CustomVocabularyContext::loadFromSimpleFormat(file);
}

TEST(CustomVocabularyTest, SanitizerCleansControlCharactersAndReportsDoubtfulSpellings) {
    struct Case {
        std::string term;
        std::string sanitized;
        std::vector<std::string> warnings;
    };
    // Spaces alone are neither removed nor flagged ("   " stays as it is), while "\t\t" loses both
    // tabs and ends empty. Digits, '+', '.' and the typographic apostrophe are kept but called
    // unusual, and the ASCII apostrophe and hyphen pass silently.
    const std::vector<Case> cases = {
        {"Kubernetes", "Kubernetes", {}},
        {"rock-n-roll", "rock-n-roll", {}},
        {"O'Brien", "O'Brien", {}},
        {"New York", "New York", {}},
        {"   ", "   ", {}},
        {"\t\t", "", {"contains control characters"}},
        {"New\tYork", "NewYork", {"contains control characters"}},
        {"a\r\nb", "ab", {"contains control characters"}},
        {"a\u200Bb", "a\u200Bb", {"contains control characters", "contains unusual characters"}},
        {"Zo\u00EB", "Zo\u00EB", {"contains diacritics - consider adding ASCII alias"}},
        {"GPT4", "GPT4", {"contains numbers", "contains unusual characters"}},
        {"C++", "C++", {"contains unusual characters"}},
        {"Dr. Who", "Dr. Who", {"contains unusual characters"}},
        {"O\u2019Brien", "O\u2019Brien", {"contains unusual characters"}},
    };
    for (const Case& c : cases) {
        // The warnings are compared as an ordered list, so a change in the order of the checks
        // fails here even if the set of warnings stays the same.
        const auto [sanitized, warnings] = customvocabulary::sanitizeVocabularyTerm(c.term);
        EXPECT_EQ(sanitized, c.sanitized) << c.term;
        EXPECT_EQ(warnings, c.warnings) << c.term;
    }
}

// Six entries go in and four come out. Entries that sanitize to nothing are dropped with a log
// line, while a repeated term is kept. Absent thresholds take their defaults.
TEST(CustomVocabularyTest, JsonFileKeepsFieldsDefaultsAndLogsSkippedTerms) {
    testsupport::LogCapture log;
    const auto v = loadJson("full.json", R"({"alpha": 0.7, "minSimilarity": 0.6, "minTermLength": 2, "terms": [
        {"text": "Kubernetes", "weight": 2.5, "aliases": ["k8s", "kube"], "tokenIds": [1, 2], "ctcTokenIds": [3]},
        {"text": ""},
        {"text": "\t"},
        {"text": "New\tYork", "aliases": [], "weight": null},
        {"text": "Zo\u00EB", "aliases": ["", " "]},
        {"text": "Kubernetes"}
    ]})");
    // "" and "\t" are dropped, so the indices after 0 shift: [1] is the former "New\tYork", [2] is
    // "Zoë" and [3] is the second "Kubernetes".
    ASSERT_EQ(v.terms.size(), 4u);
    EXPECT_EQ(v.terms[0].text, "Kubernetes");
    EXPECT_EQ(v.terms[0].weight, 2.5f);
    EXPECT_EQ(v.terms[0].aliases, (std::vector<std::string>{"k8s", "kube"}));
    EXPECT_EQ(v.terms[0].tokenIds, (std::vector<int>{1, 2}));
    EXPECT_EQ(v.terms[0].ctcTokenIds, (std::vector<int>{3}));
    // The lowercased copy is filled in by the loader, not read from the file.
    EXPECT_EQ(v.terms[0].textLowercased, "kubernetes");
    // The stored text is the sanitized one, with the tab removed. An empty "aliases" array and a
    // null "weight" both come back as absent.
    EXPECT_EQ(v.terms[1].text, "NewYork");
    EXPECT_FALSE(v.terms[1].aliases.has_value());
    EXPECT_FALSE(v.terms[1].weight.has_value());
    // The loader drops aliases that are empty strings but keeps the whitespace-only " ". A list
    // left with nothing in it reads as absent, as for "New\tYork" above, while the raw config
    // decoder further down keeps [] as a present empty list.
    EXPECT_EQ(v.terms[2].aliases, (std::vector<std::string>{" "}));
    EXPECT_EQ(v.terms[3].text, "Kubernetes");  // duplicates kept
    EXPECT_EQ(v.alpha, 0.7f);
    EXPECT_EQ(v.minSimilarity, 0.6f);
    EXPECT_EQ(v.minTermLength, 2);
    // These two thresholds are not in the file, so they take the defaults that match
    // ContextBiasingConstants::defaultMinVocabCtcScore and defaultMinCombinedConfidence.
    EXPECT_EQ(v.minCtcScore, -12.0f);
    EXPECT_EQ(v.minCombinedConfidence, 0.54f);
    // Each warning is logged against the unsanitized text, before that term's skip line. "" logs
    // only the skip because sanitizing it raises no warning. Terms without warnings log nothing.
    const std::vector<std::string> expected = {
        "Term '' is empty after sanitization, skipping",
        "Term '\t': contains control characters",
        "Term '\t' is empty after sanitization, skipping",
        "Term 'New\tYork': contains control characters",
        "Term 'Zo\u00EB': contains diacritics - consider adding ASCII alias",
    };
    EXPECT_EQ(log.messages("CustomVocabulary"), expected);
}

TEST(CustomVocabularyTest, EmptyTermListGivesTheDefaultThresholds) {
    const auto v = loadJson("empty.json", R"({"terms": []})");
    // With no thresholds given, the loaded context compares equal to a default-constructed one;
    // the values below pin what those defaults are.
    EXPECT_EQ(v, CustomVocabularyContext{});
    EXPECT_EQ(v.alpha, 0.5f);
    EXPECT_EQ(v.minCtcScore, -12.0f);
    EXPECT_EQ(v.minSimilarity, 0.52f);
    EXPECT_EQ(v.minCombinedConfidence, 0.54f);
    EXPECT_EQ(v.minTermLength, 3);
}

TEST(CustomVocabularyTest, MalformedJsonFilesAreRefusedWithTheirErrors) {
    // 99999999999 is beyond a 32-bit int, so it is refused the same way as 1.5. The last document
    // has an array rather than an object at its root.
    const std::vector<std::string> documents = {
        R"({"alpha": 1})",                                  // no terms
        R"({"terms": {"text": "a"}})",                       // terms not a list
        R"({"terms": [{"weight": 1}]})",                     // term without text
        R"({"terms": [{"text": 5}]})",                       // text not a string
        R"({"terms": [{"text": "a", "weight": "x"}]})",      // weight not a number
        R"({"terms": [{"text": "a", "aliases": [1]}]})",     // alias not a string
        R"({"terms": [{"text": "a", "tokenIds": [1.5]}]})",  // id not an integer
        R"({"terms": [{"text": "a", "ctcTokenIds": [99999999999]}]})",
        R"({"terms": [], "minTermLength": 2.5})",
        R"([{"text": "a"}])",
    };
    for (std::size_t i = 0; i < documents.size(); ++i)
        EXPECT_THROW(loadJson("bad" + std::to_string(i) + ".json", documents[i]), JsonDecodingError) << documents[i];
    // Text that is not valid JSON surfaces as the parser's own parse_error, not wrapped in
    // JsonDecodingError.
    EXPECT_THROW(loadJson("truncated.json", R"({"terms": [)"), nlohmann::json::parse_error);
    EXPECT_THROW(CustomVocabularyContext::load(scratch("missing.json")), std::system_error);
    // A folder named like a vocabulary file is refused with the same exception type as a file that
    // does not exist.
    fs::create_directories(scratch("folder.json"));
    EXPECT_THROW(CustomVocabularyContext::load(scratch("folder.json")), std::system_error);
}

// A vocabulary file is read as the parser meets its values, without a tree of them, and
// reads as a decoder of the tree would: a repeated key keeps its last value, unknown keys
// are read over whatever they hold, and of several faults the one reported is the first
// in the decoder's order (the root, "alpha", "terms" and its terms in order, each term's
// "text", "weight", "aliases", "tokenIds", "ctcTokenIds", then the other thresholds),
// wherever it stands in the text.
TEST(CustomVocabularyTest, JsonIsDecodedAsItsTreeWouldBe) {
    using A = std::optional<std::vector<std::string>>;
    using I = std::optional<std::vector<int>>;
    // Worked traces of that order: with "terms" given twice, [{"text": 1}] then [{"text": "b"}]
    // reads as just "b", because only the last value is decoded. {"minTermLength": 1.5, ...} with
    // a non-object term reports the term, even though the threshold comes first in the text. In
    // the "weight": true case the weight is reported although ctcTokenIds, tokenIds and aliases
    // are bad and written before it. 2147483648 is refused while -2147483648 reads, so ids cover
    // the 32-bit int range. "weight": 2 followed by "weight": null ends as absent. An "alpha" of 3
    // is read with no range check.
    const struct {
        std::string text;
        std::string outcome;  // the error, or "read"
        // Refusal cases leave this empty; it is only compared when the outcome is "read".
        std::vector<CustomVocabularyTerm> terms = {};
    } cases[] = {
        {"7", "Expected an object at the root of a vocabulary file"},
        {R"([{"terms": []}])", "Expected an object at the root of a vocabulary file"},
        {R"({"terms": [{}], "alpha": "x"})", "Expected a number for \"alpha\""},
        {R"({"alpha": [1], "alpha": 0.5, "terms": []})", "read"},
        {R"({"terms": null})", "Missing or invalid \"terms\" in a vocabulary file"},
        {R"({"terms": [{"text": "a"}], "terms": {"text": "a"}})", "Missing or invalid \"terms\" in a vocabulary file"},
        {R"({"terms": [{"text": 1}], "terms": [{"text": "b"}]})", "read", {CustomVocabularyTerm("b")}},
        {R"({"minTermLength": 1.5, "terms": [{"text": "a"}, 5, {"text": 2}]})", "Expected an object for a vocabulary term"},
        {R"({"minTermLength": 1.5, "terms": [{"text": "a"}]})", "Expected an integer for \"minTermLength\""},
        {R"({"minSimilarity": "x", "minCtcScore": true, "terms": []})", "Expected a number for \"minCtcScore\""},
        {R"({"minCombinedConfidence": {}, "minSimilarity": null, "terms": []})", "Expected a number for \"minCombinedConfidence\""},
        {R"({"terms": [{"aliases": ["a"]}, {"text": 5}]})", "Missing or invalid \"text\" in a vocabulary term"},
        {R"({"terms": [{"text": "a", "text": null}]})", "Missing or invalid \"text\" in a vocabulary term"},
        {R"({"terms": [{"ctcTokenIds": {}, "tokenIds": "x", "aliases": 5, "weight": true, "text": "a"}]})", "Expected a number for \"weight\""},
        {R"({"terms": [{"text": "a", "ctcTokenIds": {}, "tokenIds": "x", "aliases": [[]]}]})", "Expected strings in \"aliases\""},
        {R"({"terms": [{"text": "a", "ctcTokenIds": [1.5], "tokenIds": {}}]})", "Expected an array for \"tokenIds\""},
        {R"({"terms": [{"text": "a", "ctcTokenIds": [1, null]}]})", "Expected an integer for \"ctcTokenIds\""},
        {R"({"terms": [{"text": "a", "tokenIds": [2147483648]}]})", "Expected an integer for \"tokenIds\""},
        {R"({"terms": [{"text": "a", "aliases": [1], "aliases": ["b", "c"], "tokenIds": [-2147483648, 0], "weight": 2, "weight": null}]})",
         "read", {CustomVocabularyTerm("a", std::nullopt, A{{"b", "c"}}, I{{-2147483648, 0}})}},
        {R"({"terms": [{"text": "a", "weight": 1.5, "aliases": [], "ctcTokenIds": null, "x": {"terms": [1, {"text": 2}]}}],
            "other": [[{"terms": 5}]], "alpha": 3})",
         "read", {CustomVocabularyTerm("a", 1.5f, A{std::vector<std::string>{}})}},
    };
    // A case meant to read that throws fails on the message check, since no error text equals
    // "read". A case meant to be refused that reads fails the first EXPECT_EQ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            // Decoded straight from the string: no file, no sanitizing and no alias filtering,
            // unlike CustomVocabularyContext::load.
            const CustomVocabularyConfig config = customVocabularyConfigFromJson(c.text);
            EXPECT_EQ("read", c.outcome);
            EXPECT_EQ(config.terms, c.terms);
        } catch (const JsonDecodingError& e) {
            EXPECT_EQ(e.what(), c.outcome);
        }
    }
    // Text that is not JSON fails with the parser's own error, wherever a decoding fault
    // stands before it.
    EXPECT_THROW(customVocabularyConfigFromJson(R"({"alpha": "x", "terms": [)"), nlohmann::json::parse_error);
}

// Whether a term holds diacritics is worked out piece by piece: folding the pieces one
// after the other says what folding the whole says, wherever the pieces are cut.
TEST(CustomVocabularyTest, DiacriticsAreFoundPieceByPiece) {
    // The small piece sizes cut between a letter and the marks after it, and inside multi-byte
    // characters. 4096 is larger than any of these texts, so each is read as one piece.
    const std::vector<std::string> texts = {
        "plain ascii",
        "Zo\u00EB and Zoe",
        "e\u0301t\u00E9",                          // a combining accent after a letter, and a composed one
        "\u212B\u2126 angstrom and ohm signs",     // singletons that fold to other letters
        "\u1100\u1161\u11A8 \uAC00\uAC01",         // Hangul jamo and syllables
        "a\u0308\u0323\u0301b\u0327",              // marks of several classes after a letter
        "\u0915\u093C\u0928\u094D",                // Devanagari nukta and virama
        "\u0FB2\u0F80 \u0F71\u0F72",                // Tibetan vowel signs
        "\u00C5\u030A\u0301\u0300",                // more marks on a composed letter
        "x\u0338 \u2260 \u226F",                    // a slash mark and what it composes to
        "\u0041\u030A\u212B\u00C5",
        "ab\xFF\xFE" "c\u0301",                     // bytes that are not UTF-8
        "\u0301leading mark",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // The reference answer: fold the whole text at once and see whether anything changed.
        const bool whole = vocabularytext::foldDiacritics(text) != text;
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{4096}})
            EXPECT_EQ(vocabularytext::foldingChanges(text, piece), whole) << piece;
    }
    // A long term is read in pieces, at a cost of a few of them rather than of itself.
    const std::string longTerm = std::string(1 << 20, 'a') + "\u00E9" + std::string(1 << 20, 'b');
    testsupport::AllocationWatch watch(testsupport::AllocationWatch::withPeak);
    EXPECT_TRUE(vocabularytext::foldingChanges(longTerm));
    EXPECT_LT(watch.peakGrowth(), std::size_t{64} << 10);
}

// toJson writes the fields in the order text, weight, aliases, tokenIds, ctcTokenIds and leaves
// out the absent ones. Reading back gives an equal term with the lowercased copy recomputed,
// lowering "Ë"-style letters as well as ASCII.
TEST(CustomVocabularyTest, TermJsonWritesPresentFieldsInOrderAndReadsBack) {
    const CustomVocabularyTerm full("Zoë", 1.5f, std::vector<std::string>{"zoe"}, std::vector<int>{1}, std::vector<int>{2, 3});
    EXPECT_EQ(toJson(full), R"({"text":"Zoë","weight":1.5,"aliases":["zoe"],"tokenIds":[1],"ctcTokenIds":[2,3]})");
    EXPECT_EQ(toJson(CustomVocabularyTerm("a")), R"({"text":"a"})");
    const CustomVocabularyTerm read = customVocabularyTermFromJson(toJson(full));
    EXPECT_EQ(read, full);
    EXPECT_EQ(read.textLowercased, "zoë");
    CustomVocabularyConfig config;
    config.terms = {CustomVocabularyTerm("a")};
    config.minTermLength = 4;
    // Only the terms and the minTermLength that was set appear; the other thresholds are not
    // written. The output still decodes to an equal config.
    EXPECT_EQ(toJson(config), R"({"terms":[{"text":"a"}],"minTermLength":4})");
    EXPECT_EQ(customVocabularyConfigFromJson(toJson(config)), config);
}

// Text format rules traced by the table: after leading spaces, a '#' makes the line a comment, but
// a '#' later in the line is part of the term. A line with nothing before its first colon gives no
// term. Only the first colon splits, so "kubernetes: cluster" is one alias. Blank aliases are
// dropped, and none left means absent. CRLF, CR, LF, U+2028, U+0085, vertical tab and form feed
// all end a line. Terms and aliases are trimmed, and blank lines are skipped.
TEST(CustomVocabularyTest, TextFileLinesTable) {
    struct Case {
        std::string content;
        std::vector<std::string> terms;
        std::vector<std::optional<std::vector<std::string>>> aliases;
    };
    using A = std::optional<std::vector<std::string>>;
    const std::vector<Case> cases = {
        {"# comment\n  # indented comment\nterm # not a comment\n", {"term # not a comment"}, {A{}}},
        {":x\n", {}, {}},
        {"a: , ,\n", {"a"}, {A{}}},
        {"k8s: kubernetes: cluster, kube\n", {"k8s"}, {A{{"kubernetes: cluster", "kube"}}}},
        {"one\r\ntwo\r\n\r\n\n  three  \n", {"one", "two", "three"}, {A{}, A{}, A{}}},
        {"a\u2028b\u0085c\x0b" "d\x0c" "e\rf", {"a", "b", "c", "d", "e", "f"}, {A{}, A{}, A{}, A{}, A{}, A{}}},
        {"Voxelle :  vox elle , voxel \n", {"Voxelle"}, {A{{"vox elle", "voxel"}}}},
        {"\t\n", {}, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto v = loadText("lines" + std::to_string(i) + ".txt", cases[i].content);
        std::vector<std::string> terms;
        std::vector<std::optional<std::vector<std::string>>> aliases;
        // Every term from a text file gets weight 10 and no token ids of either kind, whatever its
        // line holds.
        for (const auto& t : v.terms) {
            terms.push_back(t.text);
            aliases.push_back(t.aliases);
            EXPECT_EQ(t.weight, 10.0f);
            EXPECT_FALSE(t.tokenIds || t.ctcTokenIds);
        }
        EXPECT_EQ(terms, cases[i].terms) << cases[i].content;
        EXPECT_EQ(aliases, cases[i].aliases) << cases[i].content;
        // The text format sets no thresholds, so the default similarity stays.
        EXPECT_EQ(v.minSimilarity, 0.52f);
    }
}

TEST(CustomVocabularyTest, TextFileThatIsNotUtf8IsRefused) {
    // "\xe9" alone is not valid UTF-8, so the file is refused instead of being read byte by byte.
    // A missing file fails with the same exception type as the JSON reader's.
    EXPECT_THROW(loadText("latin1.txt", "caf\xe9\n"), std::invalid_argument);
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(scratch("absent.txt")), std::system_error);
}

// A text vocabulary holds at most so many terms and aliases (each term takes some 170
// bytes however short its line): one more is refused, naming the file, before any term
// is kept.
TEST(CustomVocabularyTest, TextFileOfMoreTermsAndAliasesThanAnyVocabularyIsRefused) {
    // Entries count terms and aliases together. "most.txt" holds most / 2 one-letter terms, then
    // term "a" with "b" plus most / 2 - 2 ",b" aliases. That is most / 2 + 1 terms and most / 2 -
    // 1 aliases, exactly most entries, so it is accepted; the comment line counts for nothing.
    const std::size_t most = filebounds::customVocabularyEntries;
    std::string terms, aliases = "a:b";
    for (std::size_t i = 0; i < most / 2; ++i) terms += "t\n";
    for (std::size_t i = 1; i < most / 2 - 1; ++i) aliases += ",b";
    EXPECT_EQ(loadText("most.txt", terms + "# a comment\n" + aliases).terms.size(), most / 2 + 1);
    const fs::path file = scratch("more.txt");
    // One alias more (",c") than the file above, which makes most + 1 entries; the comment line is
    // left out.
    writeFile(file, terms + aliases + ",c");
    testsupport::AllocationWatch watch(testsupport::AllocationWatch::withPeak);
    EXPECT_EQ(testsupport::errorOf([&] { (void)CustomVocabularyContext::loadFromSimpleFormat(file); }),
              "The vocabulary file holds more than 131072 terms and aliases: " + file.string());
    // Keeping any sizeable part of 131072 entries at some 170 bytes each would pass twice the
    // file's size, so the peak shows the refusal comes before terms are stored.
    EXPECT_LT(watch.peakGrowth(), 2 * fs::file_size(file));
}

// The bracket edges match largeVocabThreshold and extraLargeVocabThreshold: up to 10 terms (even a
// negative size) the threshold is 0.5, from 11 to 100 it is 0.55, and past 100 it is 0.6. The
// rescorer's cbw is 4.5 at every size, not defaultCbw's 3.0.
TEST(CustomVocabularyTest, ConstantsAndVocabularySizeBrackets) {
    namespace C = ContextBiasingConstants;
    EXPECT_EQ(C::wildcardTokenId, -1);
    EXPECT_EQ(C::defaultBlankId, 1024);
    EXPECT_EQ(C::defaultMinSpotterScore, -15.0f);
    EXPECT_EQ(C::defaultMinVocabCtcScore, -12.0f);
    EXPECT_EQ(C::ctcTemperature, 1.0f);
    EXPECT_EQ(C::blankBias, 0.0f);
    EXPECT_EQ(C::minSimilarityFloor, 0.5f);
    EXPECT_EQ(C::defaultMinSimilarity, 0.52f);
    EXPECT_EQ(C::defaultMinCombinedConfidence, 0.54f);
    EXPECT_EQ(C::lengthRatioThreshold, 0.75f);
    EXPECT_EQ(C::shortWordSimilarity, 0.8f);
    EXPECT_EQ(C::stopwordSpanSimilarity, 0.85f);
    EXPECT_EQ(C::defaultCbw, 3.0f);
    EXPECT_EQ(C::defaultAlpha, 0.5f);
    EXPECT_EQ(C::defaultMarginSeconds, 0.1);
    EXPECT_EQ(C::largeVocabThreshold, 10);
    EXPECT_EQ(C::extraLargeVocabThreshold, 100);
    EXPECT_EQ(C::baselineTokenCountForThreshold, 3);
    EXPECT_EQ(C::thresholdRelaxationPerToken, 1.0f);
    EXPECT_EQ(C::defaultReferenceTokenCount, 3);
    EXPECT_TRUE(C::defaultUseAdaptiveThresholds);
    EXPECT_EQ(C::shortWordMaxLength, 4);
    EXPECT_FALSE(C::useBkTree);
    EXPECT_EQ(C::bkTreeMaxDistance, 3);
    const std::vector<std::pair<int, float>> brackets = {{-1, 0.5f}, {0, 0.5f}, {10, 0.5f}, {11, 0.55f},
                                                         {100, 0.55f}, {101, 0.6f}};
    for (const auto& [size, similarity] : brackets) {
        EXPECT_EQ(C::rescorerConfig(size).minSimilarity, similarity) << size;
        EXPECT_EQ(C::rescorerConfig(size).cbw, 4.5f) << size;
    }
}

}  // namespace

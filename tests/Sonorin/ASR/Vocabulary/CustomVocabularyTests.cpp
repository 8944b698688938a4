#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Sonorin/ASR/Vocabulary/CustomVocabulary.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
namespace fs = std::filesystem;
using testsupport::writeFile;

fs::path scratch(const std::string& name) { return fs::temp_directory_path() / "custom-vocabulary" / name; }

CustomVocabularyContext loadJson(const std::string& name, const std::string& text) {
    const fs::path file = scratch(name);
    writeFile(file, text);
    return CustomVocabularyContext::load(file);
}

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
        const auto [sanitized, warnings] = customvocabulary::sanitizeVocabularyTerm(c.term);
        EXPECT_EQ(sanitized, c.sanitized) << c.term;
        EXPECT_EQ(warnings, c.warnings) << c.term;
    }
}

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
    ASSERT_EQ(v.terms.size(), 4u);
    EXPECT_EQ(v.terms[0].text, "Kubernetes");
    EXPECT_EQ(v.terms[0].weight, 2.5f);
    EXPECT_EQ(v.terms[0].aliases, (std::vector<std::string>{"k8s", "kube"}));
    EXPECT_EQ(v.terms[0].tokenIds, (std::vector<int>{1, 2}));
    EXPECT_EQ(v.terms[0].ctcTokenIds, (std::vector<int>{3}));
    EXPECT_EQ(v.terms[0].textLowercased, "kubernetes");
    EXPECT_EQ(v.terms[1].text, "NewYork");
    EXPECT_FALSE(v.terms[1].aliases.has_value());
    EXPECT_FALSE(v.terms[1].weight.has_value());
    EXPECT_EQ(v.terms[2].aliases, (std::vector<std::string>{" "}));
    EXPECT_EQ(v.terms[3].text, "Kubernetes");  // duplicates kept
    EXPECT_EQ(v.alpha, 0.7f);
    EXPECT_EQ(v.minSimilarity, 0.6f);
    EXPECT_EQ(v.minTermLength, 2);
    EXPECT_EQ(v.minCtcScore, -12.0f);
    EXPECT_EQ(v.minCombinedConfidence, 0.54f);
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
    EXPECT_EQ(v, CustomVocabularyContext{});
    EXPECT_EQ(v.alpha, 0.5f);
    EXPECT_EQ(v.minCtcScore, -12.0f);
    EXPECT_EQ(v.minSimilarity, 0.52f);
    EXPECT_EQ(v.minCombinedConfidence, 0.54f);
    EXPECT_EQ(v.minTermLength, 3);
}

TEST(CustomVocabularyTest, MalformedJsonFilesAreRefusedWithTheirErrors) {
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
    EXPECT_THROW(loadJson("truncated.json", R"({"terms": [)"), nlohmann::json::parse_error);
    EXPECT_THROW(CustomVocabularyContext::load(scratch("missing.json")), std::system_error);
    fs::create_directories(scratch("folder.json"));
    EXPECT_THROW(CustomVocabularyContext::load(scratch("folder.json")), std::system_error);
}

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
    EXPECT_EQ(toJson(config), R"({"terms":[{"text":"a"}],"minTermLength":4})");
    EXPECT_EQ(customVocabularyConfigFromJson(toJson(config)), config);
}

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
        for (const auto& t : v.terms) {
            terms.push_back(t.text);
            aliases.push_back(t.aliases);
            EXPECT_EQ(t.weight, 10.0f);
            EXPECT_FALSE(t.tokenIds || t.ctcTokenIds);
        }
        EXPECT_EQ(terms, cases[i].terms) << cases[i].content;
        EXPECT_EQ(aliases, cases[i].aliases) << cases[i].content;
        EXPECT_EQ(v.minSimilarity, 0.52f);
    }
}

TEST(CustomVocabularyTest, TextFileThatIsNotUtf8IsRefused) {
    EXPECT_THROW(loadText("latin1.txt", "caf\xe9\n"), std::invalid_argument);
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(scratch("absent.txt")), std::system_error);
}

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

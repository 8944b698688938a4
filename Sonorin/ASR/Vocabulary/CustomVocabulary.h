#pragma once
// A user's custom vocabulary: the terms a recogniser should prefer when the audio
// supports them, the two vocabulary file formats (a JSON document and a text list with
// one term per line), and the fixed numbers that tune keyword spotting and rescoring.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonorin/ASR/Vocabulary/CtcModels.h"
#include "Sonorin/Shared/ComponentDefaults.h"

namespace sonorin {

// The fixed numbers of vocabulary boosting.
namespace ContextBiasingConstants {
inline constexpr int wildcardTokenId = ComponentDefaults::ContextBiasingConstants::wildcardTokenId;
inline constexpr int defaultBlankId = 1024;
inline constexpr float defaultMinSpotterScore = -15.0f;
inline constexpr float defaultMinVocabCtcScore = -12.0f;
inline constexpr float ctcTemperature = ComponentDefaults::ContextBiasingConstants::ctcTemperature;
inline constexpr float blankBias = 0.0f;
inline constexpr float minSimilarityFloor = ComponentDefaults::ContextBiasingConstants::minSimilarityFloor;
inline constexpr float defaultMinSimilarity = 0.52f;
inline constexpr float defaultMinCombinedConfidence = 0.54f;
inline constexpr float lengthRatioThreshold = ComponentDefaults::ContextBiasingConstants::lengthRatioThreshold;
inline constexpr float shortWordSimilarity = 0.8f;
inline constexpr float stopwordSpanSimilarity = 0.85f;
inline constexpr float defaultCbw = 3.0f;
inline constexpr float defaultAlpha = ComponentDefaults::ContextBiasingConstants::defaultAlpha;
inline constexpr double defaultMarginSeconds = 0.1;
inline constexpr int largeVocabThreshold = 10;
inline constexpr int extraLargeVocabThreshold = 100;
inline constexpr int baselineTokenCountForThreshold = 3;
inline constexpr float thresholdRelaxationPerToken =
    ComponentDefaults::ContextBiasingConstants::thresholdRelaxationPerToken;
inline constexpr int defaultReferenceTokenCount = 3;
inline constexpr bool defaultUseAdaptiveThresholds = true;
inline constexpr int shortWordMaxLength = 4;
inline constexpr bool useBkTree = false;
inline constexpr int bkTreeMaxDistance = 3;

struct VocabSizeConfig {
    float minSimilarity = 0.5f;
    float cbw = 4.5f;  // context-biasing weight
    bool operator==(const VocabSizeConfig&) const = default;
};

// minSimilarity 0.60 above 100 terms, 0.55 above 10, else 0.50; cbw 4.5 always.
VocabSizeConfig rescorerConfig(int vocabSize);
}  // namespace ContextBiasingConstants

struct CustomVocabularyTerm {
    std::string text;
    std::optional<float> weight;
    // Never an empty list: the loaders leave it absent instead.
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<int>> tokenIds;
    std::optional<std::vector<int>> ctcTokenIds;
    // `text` lowercased by the locale-independent full Unicode mapping; computed, never
    // read from or written to JSON.
    std::string textLowercased;

    CustomVocabularyTerm() = default;
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<int>> tokenIds = std::nullopt,
                                  std::optional<std::vector<int>> ctcTokenIds = std::nullopt);

    // The CTC ids when present, else the given ids; none when neither is present. A
    // present but empty `ctcTokenIds` is chosen (and then holds nothing).
    const std::vector<int>* chosenTokenIds() const;

    bool operator==(const CustomVocabularyTerm&) const = default;
};

// The root object of a JSON vocabulary file.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<int> minTermLength;
    bool operator==(const CustomVocabularyConfig&) const = default;
};

// JSON forms. A term is {"text", then "weight", "aliases", "tokenIds", "ctcTokenIds"
// when present}; a config writes "alpha", "terms", "minCtcScore", "minSimilarity",
// "minCombinedConfidence", "minTermLength" in that order, the optional ones when
// present. Reading throws nlohmann::json's errors (missing "text" or "terms", wrong
// types, malformed text); null reads as absent.
std::string toJson(const CustomVocabularyTerm& term);
std::string toJson(const CustomVocabularyConfig& config);
CustomVocabularyTerm customVocabularyTermFromJson(std::string_view json);
CustomVocabularyConfig customVocabularyConfigFromJson(std::string_view json);

// A loaded vocabulary.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
    int minTermLength = 3;

    // Reads a JSON vocabulary file; spelling warnings are logged (category
    // "CustomVocabulary"), terms empty after cleaning are dropped. File and JSON errors
    // are thrown unchanged.
    static CustomVocabularyContext load(const std::filesystem::path& file);
    // Reads a text vocabulary ("term" or "term: alias, alias" per line, "#" comments);
    // every term gets weight 10. A file that is not UTF-8 fails with
    // std::invalid_argument; read errors are thrown unchanged.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);

    struct WithModels;
    // Downloads and loads the CTC models of the variant, reads the text vocabulary at
    // `path` and gives every term the CTC token ids of its text (terms that encode to
    // nothing are dropped, given ids are cleared). Blocks while downloading and loading.
    static WithModels loadWithCtcTokens(const std::filesystem::path& path, CtcModelVariant ctcVariant);

    bool operator==(const CustomVocabularyContext&) const = default;
};

// What loadWithCtcTokens returns: the vocabulary and the loaded models.
struct CustomVocabularyContext::WithModels {
    CustomVocabularyContext vocab;
    CtcModels models;
};

namespace customvocabulary {
// The cleaning applied to every term and alias by both loaders: removes line breaks and
// whitespace other than the plain space when the text holds control or format
// characters, and reports doubtful spellings ("contains control characters", "contains
// diacritics - consider adding ASCII alias", "contains numbers", "contains unusual
// characters", in that order).
std::pair<std::string, std::vector<std::string>> sanitizeVocabularyTerm(std::string_view term);
}  // namespace customvocabulary

}  // namespace sonorin

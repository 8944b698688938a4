#include "Sonorin/ASR/Vocabulary/CustomVocabulary.h"

#include "Sonorin/Shared/FileBounds.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "Sonorin/ASR/Vocabulary/CtcModels.h"
#include "Sonorin/ASR/Vocabulary/CtcTokenizer.h"
#include "Sonorin/ASR/Vocabulary/VocabularyText.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/StringUtils.h"

namespace sonorin {

namespace fs = std::filesystem;
using nlohmann::json;
namespace vt = vocabularytext;

namespace ContextBiasingConstants {
VocabSizeConfig rescorerConfig(int vocabSize) {
    VocabSizeConfig c;
    if (vocabSize > extraLargeVocabThreshold) c.minSimilarity = 0.60f;
    else if (vocabSize > largeVocabThreshold) c.minSimilarity = 0.55f;
    else c.minSimilarity = 0.50f;
    c.cbw = 4.5f;
    return c;
}
}  // namespace ContextBiasingConstants

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      textLowercased(vt::lowercased(this->text)) {}

const std::vector<int>* CustomVocabularyTerm::chosenTokenIds() const {
    if (ctcTokenIds) return &*ctcTokenIds;
    if (tokenIds) return &*tokenIds;
    return nullptr;
}

namespace {

const AppLogger& customVocabularyLogger() {
    static const AppLogger instance("CustomVocabulary");
    return instance;
}

// --- JSON -------------------------------------------------------------------------

[[noreturn]] void decodingFailed(const std::string& what) { throw JsonDecodingError(what); }

std::optional<float> optionalFloat(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) decodingFailed(std::string("Expected a number for \"") + key + "\"");
    return it->get<float>();
}

int intValue(const json& v, const char* key) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(n);
    } else if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
    }
    decodingFailed(std::string("Expected an integer for \"") + key + "\"");
}

std::optional<int> optionalInt(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return intValue(*it, key);
}

std::optional<std::vector<int>> optionalInts(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) decodingFailed(std::string("Expected an array for \"") + key + "\"");
    std::vector<int> out;
    for (const json& v : *it) out.push_back(intValue(v, key));
    return out;
}

std::optional<std::vector<std::string>> optionalStrings(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) decodingFailed(std::string("Expected an array for \"") + key + "\"");
    std::vector<std::string> out;
    for (const json& v : *it) {
        if (!v.is_string()) decodingFailed(std::string("Expected strings in \"") + key + "\"");
        out.push_back(v.get<std::string>());
    }
    return out;
}

CustomVocabularyTerm termFromJson(const json& j) {
    if (!j.is_object()) decodingFailed("Expected an object for a vocabulary term");
    auto text = j.find("text");
    if (text == j.end() || !text->is_string()) decodingFailed("Missing or invalid \"text\" in a vocabulary term");
    return CustomVocabularyTerm(text->get<std::string>(), optionalFloat(j, "weight"), optionalStrings(j, "aliases"),
                                optionalInts(j, "tokenIds"), optionalInts(j, "ctcTokenIds"));
}

CustomVocabularyConfig configFromJson(const json& j) {
    if (!j.is_object()) decodingFailed("Expected an object at the root of a vocabulary file");
    CustomVocabularyConfig c;
    c.alpha = optionalFloat(j, "alpha");
    auto terms = j.find("terms");
    if (terms == j.end() || !terms->is_array()) decodingFailed("Missing or invalid \"terms\" in a vocabulary file");
    for (const json& t : *terms) c.terms.push_back(termFromJson(t));
    c.minCtcScore = optionalFloat(j, "minCtcScore");
    c.minSimilarity = optionalFloat(j, "minSimilarity");
    c.minCombinedConfidence = optionalFloat(j, "minCombinedConfidence");
    c.minTermLength = optionalInt(j, "minTermLength");
    return c;
}

std::string termJsonText(const CustomVocabularyTerm& term) {
    std::string out = "{\"text\":" + json(term.text).dump();
    if (term.weight) out += ",\"weight\":" + json(*term.weight).dump();
    if (term.aliases) out += ",\"aliases\":" + json(*term.aliases).dump();
    if (term.tokenIds) out += ",\"tokenIds\":" + json(*term.tokenIds).dump();
    if (term.ctcTokenIds) out += ",\"ctcTokenIds\":" + json(*term.ctcTokenIds).dump();
    return out + "}";
}

// --- Files ------------------------------------------------------------------------

std::string readFile(const fs::path& file) { return platform::readRegularFile(file, filebounds::customVocabulary); }

bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Lines split at LF, VT, FF, CR, CR LF, U+0085, U+2028 and U+2029; empty lines dropped.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    const std::vector<char32_t> cps = vt::codePoints(text);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (isLineBreak(cps[i])) {
            if (cps[i] == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;
            if (!current.empty()) lines.push_back(std::move(current));
            current.clear();
        } else {
            vt::appendUtf8(current, cps[i]);
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& raw) {
    std::vector<std::string> kept;
    for (const std::string& alias : raw) {
        auto [clean, warnings] = customvocabulary::sanitizeVocabularyTerm(alias);
        if (!clean.empty()) kept.push_back(std::move(clean));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

}  // namespace

std::string toJson(const CustomVocabularyTerm& term) { return termJsonText(term); }

std::string toJson(const CustomVocabularyConfig& config) {
    std::string out = "{";
    bool first = true;
    auto key = [&](const char* name) {
        if (!first) out += ",";
        first = false;
        out += "\"" + std::string(name) + "\":";
    };
    if (config.alpha) key("alpha"), out += json(*config.alpha).dump();
    key("terms");
    out += "[";
    for (std::size_t i = 0; i < config.terms.size(); ++i) {
        if (i) out += ",";
        out += termJsonText(config.terms[i]);
    }
    out += "]";
    if (config.minCtcScore) key("minCtcScore"), out += json(*config.minCtcScore).dump();
    if (config.minSimilarity) key("minSimilarity"), out += json(*config.minSimilarity).dump();
    if (config.minCombinedConfidence) key("minCombinedConfidence"), out += json(*config.minCombinedConfidence).dump();
    if (config.minTermLength) key("minTermLength"), out += json(*config.minTermLength).dump();
    return out + "}";
}

CustomVocabularyTerm customVocabularyTermFromJson(std::string_view text) { return termFromJson(json::parse(text)); }

CustomVocabularyConfig customVocabularyConfigFromJson(std::string_view text) {
    return configFromJson(platform::parseBoundedJson(text, filebounds::customVocabularyJson));
}

namespace customvocabulary {

std::pair<std::string, std::vector<std::string>> sanitizeVocabularyTerm(std::string_view term) {
    std::vector<std::string> warnings;
    std::string result(term);
    const std::vector<char32_t> cps = vt::codePoints(term);
    bool hasControl = false;
    for (char32_t c : cps) {
        const auto type = u_charType(static_cast<UChar32>(c));
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) {
            hasControl = true;
            break;
        }
    }
    if (hasControl) {
        warnings.emplace_back("contains control characters");
        std::string rebuilt;
        for (std::string_view character : StringUtils::graphemeClusters(term)) {
            const char32_t first = vt::codePoints(character.substr(0, 4)).front();
            const bool remove = first != U' ' && (isLineBreak(first) || vt::isWhitespace(first));
            if (!remove) rebuilt += character;
        }
        result = std::move(rebuilt);
    }
    if (vt::foldDiacritics(result) != result) warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    const std::vector<char32_t> cleaned = vt::codePoints(result);
    bool digit = false, unusual = false;
    for (char32_t c : cleaned) {
        if (vt::isDecimalDigit(c)) digit = true;
        const bool allowed = vt::isLetterOrMark(c) || c == U'\t' || c == U'-' || c == U'\'' ||
                             u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
        if (!allowed) unusual = true;
    }
    if (digit) warnings.emplace_back("contains numbers");
    if (unusual) warnings.emplace_back("contains unusual characters");
    return {std::move(result), std::move(warnings)};
}

}  // namespace customvocabulary

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& file) {
    CustomVocabularyConfig config;
    try {
        config = customVocabularyConfigFromJson(readFile(file));
    } catch (const platform::JsonBoundsError& e) {
        throw platform::JsonBoundsError(file.string() + ": " + e.what());
    }
    CustomVocabularyContext context;
    for (const CustomVocabularyTerm& term : config.terms) {
        auto [clean, warnings] = customvocabulary::sanitizeVocabularyTerm(term.text);
        if (!warnings.empty()) customVocabularyLogger().warning("Term '" + term.text + "': " + vt::join(warnings, ", "));
        if (clean.empty()) {
            customVocabularyLogger().warning("Term '" + term.text + "' is empty after sanitization, skipping");
            continue;
        }
        std::optional<std::vector<std::string>> aliases;
        if (term.aliases) aliases = sanitizedAliases(*term.aliases);
        context.terms.emplace_back(std::move(clean), term.weight, std::move(aliases), term.tokenIds, term.ctcTokenIds);
    }
    if (config.alpha) context.alpha = *config.alpha;
    if (config.minCtcScore) context.minCtcScore = *config.minCtcScore;
    if (config.minSimilarity) context.minSimilarity = *config.minSimilarity;
    if (config.minCombinedConfidence) context.minCombinedConfidence = *config.minCombinedConfidence;
    if (config.minTermLength) context.minTermLength = *config.minTermLength;
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& file) {
    const std::string text = readFile(file);
    if (!vt::isValidUtf8(text))
        throw std::invalid_argument("The vocabulary file is not UTF-8 text: " + file.string());
    CustomVocabularyContext context;
    for (const std::string& rawLine : splitLines(text)) {
        const std::string line = vt::trimWhitespaceAndNewlines(rawLine);
        if (line.empty() || line.front() == '#') continue;
        std::string rawTerm;
        std::vector<std::string> rawAliases;
        if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            rawTerm = vt::trimBlanks(std::string_view(line).substr(0, colon));
            std::string_view rest = std::string_view(line).substr(colon + 1);
            std::size_t start = 0;
            while (start <= rest.size()) {
                const std::size_t comma = rest.find(',', start);
                const std::size_t stop = comma == std::string_view::npos ? rest.size() : comma;
                if (stop > start) {
                    std::string piece = vt::trimBlanks(rest.substr(start, stop - start));
                    if (!piece.empty()) rawAliases.push_back(std::move(piece));
                }
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
        } else {
            rawTerm = line;
        }
        auto [clean, warnings] = customvocabulary::sanitizeVocabularyTerm(rawTerm);
        if (clean.empty()) continue;
        context.terms.emplace_back(std::move(clean), 10.0f, sanitizedAliases(rawAliases));
    }
    return context;
}

CustomVocabularyContext::WithModels CustomVocabularyContext::loadWithCtcTokens(const fs::path& path,
                                                                               CtcModelVariant ctcVariant) {
    const fs::path folder = CtcModels::download(std::nullopt, ctcVariant, false);
    CtcModels models = CtcModels::load(folder, ctcVariant);
    const CustomVocabularyContext read = loadFromSimpleFormat(path);
    const CtcTokenizer tokenizer = CtcTokenizer::load(folder);
    CustomVocabularyContext vocab;
    for (const CustomVocabularyTerm& term : read.terms) {
        std::vector<int> ids = tokenizer.encode(term.text);
        if (ids.empty()) continue;
        vocab.terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids));
    }
    return {std::move(vocab), std::move(models)};
}

}  // namespace sonorin

/*
 * Maps each Language to its two-letter code and script through one table, and narrows a model's
 * top-k token candidates to those whose text fits one script. filterTopK looks each id up in the
 * vocabulary, strips the word-boundary mark with withoutWordBoundary, and checks the rest with
 * matches, which decodes UTF-8 scalar by scalar and tests each with allowed. The highest surviving
 * logit wins, and its probability is a softmax over every candidate logit, rejected ones included.
 */
#include "Sonorin/Shared/Language.h"

#include <cmath>
#include <limits>
#include <unicode/utf8.h>

namespace sonorin {

namespace {

struct LanguageRow {
    Language language;
    std::string_view raw;
    Script script;
};

// Rows must follow the Language enum's declaration order and stay 28 long, because toRaw and
// script index this table by enum value and allLanguages copies its first 28 rows.
constexpr LanguageRow kLanguages[] = {
    {Language::english, "en", Script::latin},      {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},       {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},      {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},     {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},       {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},      {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},     {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},   {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},       {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},       {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},     {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},   {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},   {Language::greek, "el", Script::greek},
};

// Code points below 0x20 fail in every script, so a token holding a tab or newline is rejected.
// Cyrillic and Greek accept ASCII digits and punctuation but exclude A–Z and a–z, so
// mixed-alphabet tokens fail.
bool allowed(UChar32 c, Script script) {
    switch (script) {
        case Script::latin:
            return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) ||
                   (c >= 0x1E00 && c <= 0x1EFF);
        case Script::cyrillic:
            return (c >= 0x20 && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7F) ||
                   (c >= 0x400 && c <= 0x4FF);
        case Script::greek:
            if (c >= 0x20 && c <= 0x7F) return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
            return (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF);
    }
    return false;
}

// Removes every occurrence of the three-byte U+2581 sequence, compared byte-wise, and copies all
// other bytes unchanged; a token made only of that mark becomes empty.
std::string withoutWordBoundary(const std::string& text) {
    static constexpr std::string_view mark = "\u2581";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, mark.size(), mark) == 0) {
            i += mark.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

const std::array<Language, 28>& allLanguages() {
    static const std::array<Language, 28> all = [] {
        std::array<Language, 28> a{};
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = kLanguages[i].language;
        return a;
    }();
    return all;
}

std::string_view toRaw(Language language) { return kLanguages[static_cast<int>(language)].raw; }

// Linear, exact, case-sensitive scan: "EN" or "en-US" returns nullopt.
std::optional<Language> languageFromRaw(std::string_view raw) {
    for (auto& row : kLanguages)
        if (row.raw == raw) return row.language;
    return std::nullopt;
}

Script script(Language language) { return kLanguages[static_cast<int>(language)].script; }

namespace TokenLanguageFilter {

bool matches(std::string_view text, Script script) {
    int32_t i = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        // An ill-formed byte sequence yields a negative c, which fails the match.
        U8_NEXT(s, i, n, c);
        if (c < 0 || !allowed(c, script)) return false;
    }
    return true;
}

std::optional<Choice> filterTopK(const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
                                 const std::unordered_map<int, std::string>& vocabulary, Script preferredScript) {
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return std::nullopt;
    std::optional<std::size_t> best;
    for (std::size_t j = 0; j < n; ++j) {
        auto it = vocabulary.find(topKIds[j]);
        if (it == vocabulary.end()) continue;
        std::string text = withoutWordBoundary(it->second);
        // An empty stripped text, such as a bare word-boundary token, is accepted in any script.
        if (!text.empty() && !matches(text, preferredScript)) continue;
        // Strict > keeps the earliest candidate when logits are equal.
        if (!best || topKLogits[j] > topKLogits[*best]) best = j;
    }
    if (!best) return std::nullopt;
    // The softmax subtracts the largest logit over all n candidates, and if that maximum is not
    // finite the probability stays 0. Example: logits [2, 1, 0] with candidate 0 rejected pick
    // index 1; s = 1 + e^-1 + e^-2 ≈ 1.503 and p = e^-1 / s ≈ 0.245.
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < n; ++j) m = std::max(m, topKLogits[j]);
    float probability = 0;
    if (std::isfinite(m)) {
        float s = 0;
        for (std::size_t j = 0; j < n; ++j) s += std::exp(topKLogits[j] - m);
        if (s > 0) {
            // The result is clamped to [0, 1], and NaN becomes 0.
            float p = std::min(std::exp(topKLogits[*best] - m) / s, 1.0f);
            probability = std::isnan(p) ? 0.0f : std::max(p, 0.0f);
        }
    }
    return Choice{topKIds[*best], probability};
}

}  // namespace TokenLanguageFilter

}  // namespace sonorin

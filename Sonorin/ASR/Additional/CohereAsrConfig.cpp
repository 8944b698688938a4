/*
 * Keeps one row per recognition language, holding its two-letter code, English name and language
 * token. Lookups index this table by the enum or scan it by code. The prompt builder places the
 * language token twice among fixed special tokens.
 */
#include "Sonorin/ASR/Additional/CohereAsrConfig.h"

namespace sonorin::CohereAsrConfig {

namespace {

struct Row {
    Language language;
    std::string_view code;
    std::string_view name;
    int token;
};

// The rows are listed in the enum's declaration order, which is what lets row() index by the
// enum's underlying value. Reordering either the table or the enum would break every lookup.
constexpr std::array<Row, 14> kRows = {{
    {Language::english, "en", "English", 62},
    {Language::french, "fr", "French", 69},
    {Language::german, "de", "German", 76},
    {Language::spanish, "es", "Spanish", 169},
    {Language::italian, "it", "Italian", 97},
    {Language::portuguese, "pt", "Portuguese", 149},
    {Language::dutch, "nl", "Dutch", 60},
    {Language::polish, "pl", "Polish", 148},
    {Language::greek, "el", "Greek", 77},
    {Language::arabic, "ar", "Arabic", 28},
    {Language::japanese, "ja", "Japanese", 98},
    {Language::chinese, "zh", "Chinese", 50},
    {Language::vietnamese, "vi", "Vietnamese", 194},
    {Language::korean, "ko", "Korean", 110},
}};

const Row& row(Language language) { return kRows[static_cast<std::size_t>(language)]; }

}  // namespace

const std::array<Language, 14>& allLanguages() {
    static const std::array<Language, 14> all = [] {
        std::array<Language, 14> out{};
        for (std::size_t i = 0; i < kRows.size(); ++i) out[i] = kRows[i].language;
        return out;
    }();
    return all;
}

std::string_view rawValue(Language language) { return row(language).code; }
std::string_view englishName(Language language) { return row(language).name; }
int tokenId(Language language) { return row(language).token; }

// A linear scan that compares exactly, so an unknown code, a differently cased code or a padded
// code gives nullopt.
std::optional<Language> languageFromRawValue(std::string_view raw) {
    for (const Row& r : kRows)
        if (r.code == raw) return r.language;
    return std::nullopt;
}

std::vector<int> promptSequence(Language language) {
    using namespace SpecialTokens;
    // For English both the fifth and sixth entries are 62, which gives ten ids in all.
    const int l = tokenId(language);
    return {wordBoundary, startOfContext, startToken, emoUndefined, l, l, pnc, noitn, notimestamp, nodiarize};
}

}  // namespace sonorin::CohereAsrConfig

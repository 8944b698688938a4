/*
 * Maps the PocketTTS language packs and model placements to and from their raw text values. It
 * also gives each pack's layer count and repository folder, builds the engine's error from the
 * shared synthesis error's wording, and keeps only the letters, digits and underscores of voice
 * names. Language lookups go through one table indexed by the enum's value, so the table rows must
 * stay in the enum's declaration order.
 */
#include "Sonorin/TTS/PocketTTS/PocketTtsTypes.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Sonorin/TTS/Frontend/TtsTypes.h"

namespace sonorin {

// The message comes from TTSError::describe after a cast of the kind, which relies on both Kind
// enums listing their cases in the same order.
PocketTTSError::PocketTTSError(Kind kind, std::string text)
    : std::runtime_error(TTSError::describe(static_cast<TTSError::Kind>(kind), text)),
      kind_(kind),
      text_(std::move(text)) {}

namespace {
struct LanguageRow {
    PocketTtsLanguage language;
    std::string_view raw;
    int layers;
};
constexpr std::array<LanguageRow, 10> kLanguages = {{
    {PocketTtsLanguage::english, "english", 6},
    {PocketTtsLanguage::french24L, "french_24l", 24},
    {PocketTtsLanguage::german, "german", 6},
    {PocketTtsLanguage::german24L, "german_24l", 24},
    {PocketTtsLanguage::italian, "italian", 6},
    {PocketTtsLanguage::italian24L, "italian_24l", 24},
    {PocketTtsLanguage::portuguese, "portuguese", 6},
    {PocketTtsLanguage::portuguese24L, "portuguese_24l", 24},
    {PocketTtsLanguage::spanish, "spanish", 6},
    {PocketTtsLanguage::spanish24L, "spanish_24l", 24},
}};
// Indexes by the enum's integer value: english is row 0 and spanish24L is row 9.
const LanguageRow& row(PocketTtsLanguage language) { return kLanguages[static_cast<std::size_t>(language)]; }
}  // namespace

std::string_view toRaw(PocketTtsLanguage language) { return row(language).raw; }

std::optional<PocketTtsLanguage> pocketTtsLanguageFromRaw(std::string_view raw) {
    for (const auto& r : kLanguages)
        if (r.raw == raw) return r.language;
    return std::nullopt;
}

std::string repoSubdirectory(PocketTtsLanguage language) { return "v2.1/" + std::string(toRaw(language)); }

int transformerLayers(PocketTtsLanguage language) { return row(language).layers; }

std::string_view toRaw(PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu: return "gpu";
        case PocketTtsModelPlacement::ane: return "ane";
        case PocketTtsModelPlacement::aneState: return "ane-state";
    }
    // Reached only for a value outside the three enumerators, which falls back to "gpu".
    return "gpu";
}

std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromRaw(std::string_view raw) {
    for (auto p : {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState})
        if (toRaw(p) == raw) return p;
    return std::nullopt;
}

std::string_view caseName(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

namespace pockettts {

const AppLogger& synthesizerLogger() {
    static const AppLogger logger("PocketTtsSynthesizer");
    return logger;
}

std::string sanitizeVoiceName(std::string_view name) {
    std::string out;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(name.size());
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past one code point; on a malformed sequence it sets c negative, and
        // that sequence is dropped.
        U8_NEXT(name.data(), i, length, c);
        if (c < 0) continue;
        const auto mask = U_GET_GC_MASK(c);
        // Appends the original bytes from start to i, so the UTF-8 encoding is kept as given: "my
        // voice-2" becomes "myvoice2", and "é" survives.
        if ((mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0 || c == '_')
            out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

}  // namespace pockettts

}  // namespace sonorin

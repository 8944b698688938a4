/*
 * Maps each Kokoro variant and model stage to its fixed names through two constant tables, and
 * builds the engine's error values. Every per-variant and per-stage lookup is a linear scan of its
 * table for the row with the matching enum value. The raw-name parsers scan the same tables by
 * text, so a name and its enum value round-trip. The error factories only format a description and
 * tag it with a Kind; nothing here reads files or keeps state.
 */
#include "Sonorin/TTS/Frontend/KokoroAne.h"

#include <utility>

namespace sonorin {

namespace {

// One variant's fixed facts: its raw name, its asset repository, its default voice and whether its
// voice files lie in a "voices" sub-folder.
struct VariantRow {
    KokoroAneVariant variant;
    std::string_view raw;
    Repo repo;
    std::string_view voice;
    bool voicesSubdir;
};

// These voices must equal the defaultVoice constants in KokoroAneConstants. Only the English
// variant keeps its voices directly in its folder.
constexpr std::array<VariantRow, 3> kVariants = {{
    {KokoroAneVariant::english, "english", Repo::kokoroAne, "af_heart", false},
    {KokoroAneVariant::mandarin, "mandarin", Repo::kokoroAneZh, "zf_001", true},
    {KokoroAneVariant::japanese, "japanese", Repo::kokoroAneJa, "jf_alpha", true},
}};

// A value found in no row falls back to the English row rather than failing; no enumerator reaches
// that fallback.
const VariantRow& row(KokoroAneVariant variant) {
    for (const auto& r : kVariants) {
        if (r.variant == variant) return r;
    }
    return kVariants[0];
}

struct StageRow {
    KokoroAneStage stage;
    std::string_view raw;
    std::string_view bundle;
};

// The rows follow the chain's order. The noise stage's bundle name carries a "_v2" suffix, so
// bundle names cannot be built from the raw names.
constexpr std::array<StageRow, 7> kStages = {{
    {KokoroAneStage::albert, "albert", "KokoroAlbert.mlmodelc"},
    {KokoroAneStage::postAlbert, "postAlbert", "KokoroPostAlbert.mlmodelc"},
    {KokoroAneStage::alignment, "alignment", "KokoroAlignment.mlmodelc"},
    {KokoroAneStage::prosody, "prosody", "KokoroProsody.mlmodelc"},
    {KokoroAneStage::noise, "noise", "KokoroNoise_v2.mlmodelc"},
    {KokoroAneStage::vocoder, "vocoder", "KokoroVocoder.mlmodelc"},
    {KokoroAneStage::tail, "tail", "KokoroTail.mlmodelc"},
}};

// A value found in no row falls back to the albert row, in the same way as the variant lookup.
const StageRow& row(KokoroAneStage stage) {
    for (const auto& r : kStages) {
        if (r.stage == stage) return r;
    }
    return kStages[0];
}

}  // namespace

std::string_view toRaw(KokoroAneVariant variant) { return row(variant).raw; }

// This is an exact, case-sensitive match against the raw names: "english" gives english, while
// "English" or "" gives none.
std::optional<KokoroAneVariant> kokoroAneVariantFromRaw(std::string_view raw) {
    for (const auto& r : kVariants) {
        if (r.raw == raw) return r.variant;
    }
    return std::nullopt;
}

Repo repo(KokoroAneVariant variant) { return row(variant).repo; }
std::string_view defaultVoice(KokoroAneVariant variant) { return row(variant).voice; }
bool useVoicesSubdir(KokoroAneVariant variant) { return row(variant).voicesSubdir; }

std::string_view toRaw(KokoroAneStage stage) { return row(stage).raw; }

// This uses the same exact match as the variant parser: "postAlbert" gives postAlbert, while
// "postalbert" gives none.
std::optional<KokoroAneStage> kokoroAneStageFromRaw(std::string_view raw) {
    for (const auto& r : kStages) {
        if (r.raw == raw) return r.stage;
    }
    return std::nullopt;
}

std::string_view bundleName(KokoroAneStage stage) { return row(stage).bundle; }

KokoroAneError::KokoroAneError(Kind kind, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind) {}

// The item is quoted in the message so that the missing stage or asset can be identified.
KokoroAneError KokoroAneError::modelNotLoaded(std::string item) {
    return {Kind::modelNotLoaded, "KokoroAne model '" + item + "' not loaded. Call initialize() first."};
}
KokoroAneError KokoroAneError::downloadFailed(std::string text) {
    return {Kind::downloadFailed, "KokoroAne download failed: " + text};
}
KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& url) {
    return {Kind::vocabMissing, "KokoroAne vocab.json not found at " + url.string() + "."};
}
KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& url, std::string text) {
    return {Kind::vocabParseFailed, "KokoroAne vocab.json at " + url.string() + " is malformed: " + text};
}
KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& url) {
    return {Kind::voicePackMissing, "KokoroAne voice pack not found at " + url.string() + "."};
}
KokoroAneError KokoroAneError::invalidVoicePack(std::string text) {
    return {Kind::invalidVoicePack, "KokoroAne voice pack is invalid: " + text};
}
// The message quotes the count next to maxPhonemeLength; for example, 600 gives "has 600
// characters (max 510)".
KokoroAneError KokoroAneError::phonemeSequenceTooLong(long long count) {
    return {Kind::phonemeSequenceTooLong, "KokoroAne phoneme sequence has " + std::to_string(count) +
                                              " characters (max " +
                                              std::to_string(KokoroAneConstants::maxPhonemeLength) + ")."};
}
KokoroAneError KokoroAneError::inputProcessingFailed(std::string text) {
    return {Kind::inputProcessingFailed, "KokoroAne input processing failed: " + text};
}
// Both numbers come from the caller. The message names the frame count and the cap and asks for
// chunked input.
KokoroAneError KokoroAneError::acousticFramesExceedCap(long long have, long long cap) {
    return {Kind::acousticFramesExceedCap, "KokoroAne PostAlbert produced T_a=" + std::to_string(have) +
                                               " frames > MAX_FRAMES=" + std::to_string(cap) +
                                               ". Chunk the input."};
}
KokoroAneError KokoroAneError::predictionFailed(std::string stage, std::string underlying) {
    return {Kind::predictionFailed, "KokoroAne stage '" + stage + "' failed: " + underlying};
}
KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
    return {Kind::unexpectedOutputShape, "KokoroAne stage '" + stage + "' returned unexpected shape (expected " +
                                             expected + ", got " + got + ")."};
}
KokoroAneError KokoroAneError::audioConversionFailed(std::string text) {
    return {Kind::audioConversionFailed, "KokoroAne audio conversion failed: " + text};
}

}  // namespace sonorin

/*
 * Maps the compute-unit presets to and from their stored and command-line spellings through one
 * table. It also derives a single compute-unit setting where a preset has one, and builds the
 * messages of TTSError.
 */
#include "Sonorin/TTS/Frontend/TtsTypes.h"

#include <utility>

namespace sonorin {

namespace {

// One table row: the preset, its stored spelling, its command-line word and up to two more
// accepted words, where an empty word means none.
struct PresetWords {
    TtsComputeUnitPreset preset;
    std::string_view raw;
    std::string_view cli;
    std::array<std::string_view, 2> more;
};

constexpr std::array<PresetWords, 5> kPresets = {{
    {TtsComputeUnitPreset::default_, "default", "default", {"", ""}},
    {TtsComputeUnitPreset::allAne, "allAne", "all-ane", {"ane", "neural-engine"}},
    {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", {"cpuandgpu", "gpu"}},
    {TtsComputeUnitPreset::cpuOnly, "cpuOnly", "cpu-only", {"cpu", "cpuonly"}},
    {TtsComputeUnitPreset::aneTailGpu, "aneTailGpu", "ane-tail-gpu", {"anetailgpu", "m5"}},
}};

// Falls back to the default row for a value outside the enumerators, so the spelling functions
// always return a word.
const PresetWords& entry(TtsComputeUnitPreset preset) {
    for (const auto& e : kPresets) {
        if (e.preset == preset) return e;
    }
    return kPresets[0];
}

}  // namespace

std::string_view toRaw(TtsComputeUnitPreset preset) { return entry(preset).raw; }

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRaw(std::string_view raw) {
    for (const auto& e : kPresets) {
        if (e.raw == raw) return e.preset;
    }
    return std::nullopt;
}

std::string_view cliValue(TtsComputeUnitPreset preset) { return entry(preset).cli; }

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCli(std::string_view word) {
    // The words are ASCII, so ASCII lower-casing decides every match.
    std::string lower(word);
    // Only the case is folded, not white space, so " all-ane" matches nothing.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& e : kPresets) {
        if (lower == e.cli) return e.preset;
        // Each row's extra words are tried right after its command-line word. Empty words are
        // skipped, so an empty input never matches the default row. For example, "GPU" lowers to
        // "gpu" and matches cpuAndGpu's second extra word.
        for (std::string_view w : e.more) {
            if (!w.empty() && lower == w) return e.preset;
        }
    }
    return std::nullopt;
}

std::optional<platform::ml::ComputeUnits> uniformUnits(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::allAne: return platform::ml::ComputeUnits::cpuAndNeuralEngine;
        case TtsComputeUnitPreset::cpuAndGpu: return platform::ml::ComputeUnits::cpuAndGPU;
        case TtsComputeUnitPreset::cpuOnly: return platform::ml::ComputeUnits::cpuOnly;
        case TtsComputeUnitPreset::default_:
        case TtsComputeUnitPreset::aneTailGpu: return std::nullopt;
    }
    // Reached only for a value outside the enumerators.
    return std::nullopt;
}

std::string TTSError::describe(Kind kind, const std::string& text) {
    switch (kind) {
        case Kind::downloadFailed: return "Download failed: " + text;
        case Kind::corruptedModel: return "Model " + text + " is corrupted";
        case Kind::modelNotFound: return "Model " + text + " not found";
        case Kind::processingFailed: return "Processing failed: " + text;
    }
    return text;
}

// The base class is built first, while text is still whole, so the message is formed before text
// is moved into text_.
TTSError::TTSError(Kind kind, std::string text)
    : std::runtime_error(describe(kind, text)), kind_(kind), text_(std::move(text)) {}

}  // namespace sonorin

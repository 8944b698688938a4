#pragma once
// Small pieces every speech-synthesis engine shares: the named compute-unit presets, the
// engine list, the recommended voice and the shared synthesis error.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/ML/ModelConfiguration.h"

namespace sonorin {

enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

namespace ttscomputepreset {
inline constexpr std::array<TtsComputeUnitPreset, 5> allCases = {
    TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
    TtsComputeUnitPreset::cpuOnly, TtsComputeUnitPreset::aneTailGpu};
}

std::string_view toRaw(TtsComputeUnitPreset preset);
// Exact, case-sensitive match of the raw values.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRaw(std::string_view raw);
// The command-line word ("default", "all-ane", "cpu-and-gpu", "cpu-only", "ane-tail-gpu").
std::string_view cliValue(TtsComputeUnitPreset preset);
// The word lower-cased (not trimmed), matched against each preset's words in order.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCli(std::string_view word);
// One compute-unit setting for every stage; absent for default and aneTailGpu.
std::optional<platform::ml::ComputeUnits> uniformUnits(TtsComputeUnitPreset preset);

enum class TtsBackend { pocketTts, kokoroAne, styletts2, supertonic3 };

struct TtsConstants {
    TtsConstants() = delete;
    static constexpr std::string_view recommendedVoice = "af_heart";
};

class TTSError : public std::runtime_error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    TTSError(Kind kind, std::string text);

    static TTSError downloadFailed(std::string text) { return {Kind::downloadFailed, std::move(text)}; }
    static TTSError corruptedModel(std::string text) { return {Kind::corruptedModel, std::move(text)}; }
    static TTSError modelNotFound(std::string text) { return {Kind::modelNotFound, std::move(text)}; }
    static TTSError processingFailed(std::string text) { return {Kind::processingFailed, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

    static std::string describe(Kind kind, const std::string& text);

private:
    Kind kind_;
    std::string text_;
};

}  // namespace sonorin

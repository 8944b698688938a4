#pragma once
// The vocabulary of the PocketTTS engine: its error, its fixed values, the ten language
// packs, the raw values of the model choices, and the two results of synthesis.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/ModelNames.h"

namespace sonorin {

// The engine's error: the four cases and sentences of the shared synthesis error, as a
// type of its own.
class PocketTTSError : public std::runtime_error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    PocketTTSError(Kind kind, std::string text);

    static PocketTTSError downloadFailed(std::string text) { return {Kind::downloadFailed, std::move(text)}; }
    static PocketTTSError corruptedModel(std::string text) { return {Kind::corruptedModel, std::move(text)}; }
    static PocketTTSError modelNotFound(std::string text) { return {Kind::modelNotFound, std::move(text)}; }
    static PocketTTSError processingFailed(std::string text) { return {Kind::processingFailed, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    Kind kind_;
    std::string text_;
};

// The largest count or offset the engine's files may give (Int.max).
inline constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

struct PocketTtsConstants {
    PocketTtsConstants() = delete;
    static constexpr int audioSampleRate = 24000;
    static constexpr int samplesPerFrame = 1920;
    static constexpr int latentDim = 32;
    static constexpr int transformerDim = 1024;
    static constexpr int vocabSize = 4001;
    static constexpr int embeddingDim = 1024;
    static constexpr int numLsdSteps = 8;
    static constexpr int condPrefillMaxTokens = 256;
    static constexpr float temperature = 0.7f;
    static constexpr float eosThreshold = -4.0f;
    static constexpr int shortTextPadFrames = 3;
    static constexpr int longTextExtraFrames = 1;
    static constexpr int extraFramesAfterDetection = 2;
    static constexpr int shortTextWordThreshold = 5;
    static constexpr int maxTokensPerChunk = 50;
    static constexpr int kvCacheMaxLen = 512;
    static constexpr std::string_view defaultVoice = "alba";
    static constexpr int voicePromptLength = 125;
    static constexpr std::string_view defaultModelsSubdirectory = "Models";
};

enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

namespace pockettts {
inline constexpr std::array<PocketTtsLanguage, 10> allLanguages = {
    PocketTtsLanguage::english,    PocketTtsLanguage::french24L,     PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,  PocketTtsLanguage::italian,       PocketTtsLanguage::italian24L,
    PocketTtsLanguage::portuguese, PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,
    PocketTtsLanguage::spanish24L};
}

std::string_view toRaw(PocketTtsLanguage language);
// Exact, case-sensitive match of the whole text.
std::optional<PocketTtsLanguage> pocketTtsLanguageFromRaw(std::string_view raw);
// "v2.1/" + the raw value.
std::string repoSubdirectory(PocketTtsLanguage language);
// 24 for the "24L" packs, 6 for the others.
int transformerLayers(PocketTtsLanguage language);

// "gpu", "ane", "ane-state".
std::string_view toRaw(PocketTtsModelPlacement placement);
std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromRaw(std::string_view raw);
// The case name: "fp16" or "int8".
std::string_view caseName(PocketTtsPrecision precision);

// Fixed messages of the synthesizer that several operations share.
namespace pockettts {
inline constexpr std::string_view noModelStoreMessage = "PocketTtsSynthesizer requires a model store context.";
inline constexpr std::string_view aneStateMessage =
    "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models).";
inline constexpr std::string_view clonedVoiceMessage =
    "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to get "
    "constants_bin/bos_before_voice.bin (added in the Sonorin #592 fix).";
// The synthesizer's logger (default subsystem, category "PocketTtsSynthesizer").
const AppLogger& synthesizerLogger();
// Letters and numbers (Unicode properties) and "_" of `name`, in order.
std::string sanitizeVoiceName(std::string_view name);
}  // namespace pockettts

struct PocketTtsSynthesisResult {
    std::vector<std::uint8_t> audio;  // a complete WAV file, 16-bit PCM mono 24 kHz
    std::vector<float> samples;
    int frameCount = 0;
    std::optional<int> eosStep;
};

struct PocketTtsAudioFrame {
    std::vector<float> samples;
    int frameIndex = 0;
    int chunkIndex = 0;
    int chunkCount = 0;
    std::optional<int> utteranceIndex;
};

}  // namespace sonorin

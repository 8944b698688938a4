#pragma once
// The SenseVoice recogniser: one pass over a whole clip. The preprocessor makes 560-wide
// feature frames, the encoder CTC logits (four frames more than it was given); a greedy
// CTC decode gives token ids, the vocabulary their text, and every <|…|> tag is removed.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Sonorin/ASR/Additional/ModelSets.h"

namespace platform::ml {
class MultiArray;
}

namespace sonorin {

namespace SenseVoiceConfig {
inline constexpr int featureDim = 560;
inline constexpr int buckets[] = {128, 256, 512, 1024, 1800};
inline constexpr int numQueryTokens = 4;
inline constexpr int blankId = 0;
inline constexpr std::int32_t defaultLanguage = 0;
inline constexpr std::int32_t defaultTextNorm = 15;
inline constexpr int sampleRate = 16000;
inline constexpr float waveformScale = 32768.0f;
inline constexpr int maxFrames = buckets[4];
// The first bucket holding `frames`; 1800 above every bucket.
int pickBucket(std::int64_t frames);
}  // namespace SenseVoiceConfig

class SenseVoiceManager {
public:
    SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm);
    // Downloads the set when missing, loads it, and uses the default language and text
    // normalisation.
    static SenseVoiceManager load(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                  const DownloadUtils::ProgressHandler& progressHandler = {});

    std::string transcribe(const std::filesystem::path& audioURL);
    // 16 kHz mono samples; at most 1800 feature frames are used (a longer clip is cut,
    // with a warning).
    std::string transcribe(std::span<const float> audio);

    // Greedy CTC over the first `validFrames` frames of logits [1, frames, V], then text
    // without tags.
    std::string decode(const platform::ml::MultiArray& logits, std::int64_t validFrames) const;
    // Every "<|…|>" tag removed, spaces and tabs trimmed at both ends.
    static std::string removeTags(const std::string& text);

private:
    SenseVoiceModels models_;
    std::int32_t language_;
    std::int32_t textNorm_;
    std::mutex lock_;
};

}  // namespace sonorin

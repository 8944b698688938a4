#pragma once
// The Paraformer recogniser: one pass over a whole clip. The preprocessor makes feature
// frames, the encoder 512-wide rows, the CIF alpha model one weight per row;
// integrate-and-fire sums the weighted rows into one embedding per token, and the decoder
// scores every token at once; the best id of each token gives its text piece.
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

namespace ParaformerConfig {
inline constexpr int featureDim = 560;
inline constexpr int encoderDim = 512;
inline constexpr int decoderEncFrames = 512;
inline constexpr int decoderMaxTokens = 128;
inline constexpr int blankId = 0;
inline constexpr int sosId = 1;
inline constexpr int eosId = 2;
inline constexpr float cifThreshold = 1.0f;
inline constexpr float cifTailThreshold = 0.45f;
inline constexpr int sampleRate = 16000;
inline constexpr float waveformScale = 32768.0f;
inline constexpr int encoderBuckets[] = {128, 256, 512, 1024, 1800};
// The first bucket holding `frames`; 1800 above every bucket.
int pickEncoderBucket(std::int64_t frames);
}  // namespace ParaformerConfig

namespace ParaformerCif {
// Continuous integrate-and-fire in 32-bit float: the fired token embeddings in order.
// Throws std::invalid_argument when a row is shorter than the first or there are fewer
// weights than rows.
std::vector<std::vector<float>> integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                 std::span<const float> alphas);
}  // namespace ParaformerCif

class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);
    // Downloads the set when missing, loads it and makes a recogniser.
    static ParaformerManager load(ParaformerPrecision precision = ParaformerPrecision::fp16,
                                  const DownloadUtils::ProgressHandler& progressHandler = {});

    std::string transcribe(const std::filesystem::path& audioURL);
    // 16 kHz mono samples. At most 512 feature frames are used (a longer clip is cut,
    // with a warning) and at most 128 tokens.
    std::string transcribe(std::span<const float> audio);

    // The text of the best id of each of the first `tokenCount` tokens of logits
    // [1, tokens, V].
    std::string decode(const platform::ml::MultiArray& logits, int tokenCount) const;

private:
    ParaformerModels models_;
    std::mutex lock_;
};

}  // namespace sonorin

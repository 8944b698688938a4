#pragma once
// The Cohere encoder-decoder recogniser: log-mel features, one encoder pass over at most
// 35 s, and a greedy decoder whose key/value cache lives outside the model and is fed
// back step by step; longer audio goes in overlapping 35 s windows whose token streams
// are merged. The models come from folders the caller names; nothing is downloaded.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/ModelConfiguration.h"
#include "Platform/ML/MultiArray.h"
#include "Sonorin/ASR/Additional/CohereAsrConfig.h"
#include "Sonorin/ASR/Additional/CohereLogMel.h"

namespace platform::ml {
class Model;
}

namespace sonorin {

class CohereAsrError : public std::runtime_error {
public:
    enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };
    static CohereAsrError modelNotFound(std::string text);     // "Model not found: " + text
    static CohereAsrError encodingFailed(std::string text);    // "Encoding failed: " + text
    static CohereAsrError decodingFailed(std::string text);    // "Decoding failed: " + text
    static CohereAsrError invalidInput(std::string text);      // "Invalid input: " + text
    static CohereAsrError generationFailed(std::string text);  // "Generation failed: " + text
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    CohereAsrError(Kind kind, const char* lead, std::string text);
    Kind kind_;
    std::string text_;
};

class CoherePipeline {
public:
    enum class DecoderVariant { v2, v1 };
    static std::string_view compiledFileName(DecoderVariant variant);
    // v2: the self-attention mask always spans 108 positions.
    static bool usesStaticSelfMask(DecoderVariant variant);
    static std::string_view name(DecoderVariant variant);

    using CohereVocabulary = std::map<std::int64_t, std::string>;

    struct LoadedModels {
        std::shared_ptr<platform::ml::Model> encoder;
        std::shared_ptr<platform::ml::Model> decoder;
        CohereVocabulary vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<int> tokenIds;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        double totalSeconds = 0;
    };

    explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel);

    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   platform::ml::ComputeUnits computeUnits);

    // One pass over at most 35 s (longer audio is cut).
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                   CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                   int noRepeatNgram);
    // Overlapping 35 s windows every 30 s for longer audio, their tokens merged.
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                       CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                       int noRepeatNgram);

    // ceil(featureLength × encoderFrames ÷ melFrames), within 1…encoderSeqLen.
    static std::int64_t encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen,
                                           std::int64_t melFrames, std::int64_t encoderFrames);
    static std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                              int windowTokens, int minMatch);

    // ---- the decoder loop ----
    static std::vector<int> decodeCacheExternal(const platform::ml::MultiArray& encoderHidden,
                                                std::int64_t encoderValidFrames, CohereAsrConfig::Language language,
                                                int maxNewTokens, float repetitionPenalty, int noRepeatNgram,
                                                const platform::ml::Model& decoder, bool useStaticSelfMask);
    static void zeroFill(const platform::ml::MultiArray& array);
    static platform::ml::MultiArray buildCrossAttentionMask(std::int64_t encoderSeqLen, std::int64_t encoderValid,
                                                            platform::ml::MultiArrayDataType dtype);
    static platform::ml::MultiArray buildSelfAttentionMask(int step, bool useStatic,
                                                           platform::ml::MultiArrayDataType dtype);
    static std::vector<float> copyLogitsFloat32(const platform::ml::MultiArray& logits);
    static void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history, float penalty);
    static void applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, int n);
    static std::optional<std::uint8_t> parseByteFallback(std::string_view piece);
    static std::string convertTokensToText(const std::vector<int>& ids, const CohereVocabulary& vocabulary);
    static CohereVocabulary loadVocabulary(const std::filesystem::path& vocabDir);

private:
    struct EncoderOutput {
        platform::ml::MultiArray hidden;
        std::int64_t encoderValidFrames = 1;
    };
    EncoderOutput runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                             const platform::ml::Model& encoder) const;
    // The mel of one clip or window, padded to 3500 frames, and its real frame count.
    std::pair<std::vector<std::vector<float>>, int> paddedMel(std::span<const float> audio) const;

    std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
};

}  // namespace sonorin

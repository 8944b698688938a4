#pragma once
// Greedy token-and-duration transducer (TDT) decoding of one window of encoder output,
// continuing from and updating a caller-held decoder state, with the optional
// language-script filter and the English blocklist for other Latin-script languages.
#include <optional>
#include <stop_token>
#include <unordered_set>
#include <vector>

#include "Platform/ML/Model.h"
#include "Platform/ML/MultiArray.h"
#include "Sonorin/ASR/Offline/TdtDecoderState.h"
#include "Sonorin/ASR/Offline/TdtModelInference.h"
#include "Sonorin/ASR/Offline/Vocabulary.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/Language.h"

namespace sonorin {

struct TdtHypothesis {
    float score = 0;
    std::vector<int> ySequence;
    std::optional<TdtDecoderState> decState;
    // Per token: its global encoder frame, its duration in frames, its probability.
    std::vector<int> timestamps;
    std::vector<int> tokenDurations;
    std::vector<float> tokenConfidences;
    // The last non-blank token decoded in the call, recorded or not.
    std::optional<int> lastToken;
};

namespace TdtDurationMapping {
// durationBins[bin]; "Duration bin index out of range: N" (processingFailed) otherwise.
int mapDurationBin(int bin, const std::vector<int>& durationBins);
}  // namespace TdtDurationMapping

class TdtDecoderV3 {
public:
    // Logger category "TDT"; empty output backings.
    explicit TdtDecoderV3(ASRConfig config);

    AppLogger logger;
    ASRConfig config;
    TdtModelInference modelInference;

    // What one decoding call covers and how. By default there is no context and no
    // offset, the window does not end the recording, no language is given, every token
    // is recorded and the start frame follows from the decoder state.
    struct DecodingRequest {
        // Valid frames as the encoder reports them ("encoder_length").
        int encoderSequenceLength = 0;
        // Frames that hold real, unpadded audio, as the caller counts them.
        int actualAudioFrames = 0;
        // Frames at the start of the window that the caller counts as context; combined
        // with the state's time jump for the start frame.
        int contextFrameAdjustment = 0;
        // The window ends the recording: the final phase runs and no time jump is left.
        bool isLastChunk = false;
        // Global encoder frame of the window's frame 0.
        int globalFrameOffset = 0;
        // With a language and a vocabulary the joint's top-K outputs are read and
        // decisions may be corrected towards the language's script.
        std::optional<Language> language = std::nullopt;
        const Vocabulary* vocabulary = nullptr;
        // Tokens at global frames below it are decoded but not recorded.
        std::optional<int> emitTokensAfterGlobalFrame = std::nullopt;
        // The start frame, replacing the rule that reads the state's time jump.
        std::optional<int> initialTimeIndexOverride = std::nullopt;
    };

    // Decodes frames [start, min(actualAudioFrames, encoderSequenceLength)) of the
    // encoder output, continuing from and updating `decoderState`. Timestamps are
    // globalFrameOffset + frame. For the last chunk a final phase gives the last frames
    // further decisions and records every token they give. `stop` is tested before each
    // joint decision of the loops (CancellationError). Errors end the call;
    // `decoderState` may then be partly advanced.
    TdtHypothesis decodeWithTimings(const platform::ml::MultiArray& encoderOutput,
                                    const platform::ml::Model& decoderModel, const platform::ml::Model& jointModel,
                                    TdtDecoderState& decoderState, const DecodingRequest& request,
                                    std::stop_token stop = {});

    // The 44 token ids replaced for Latin-script languages other than English.
    static const std::unordered_set<int>& englishBlocklistIds();

    // Replaces a label whose piece does not fit the language's script by the best top-K
    // token that does (probability clamped to 0...1).
    static void tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    std::optional<Language> language, const Vocabulary* vocabulary, int blankId);
    // Replaces a blocklisted label by the best non-blank, non-listed Latin top-K token,
    // scored by its softmax over all top-K logits.
    static void applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                      const std::vector<float>& topKLogits, const Vocabulary& vocabulary,
                                      int blankId);
};

// The decoder of model sets without script filtering: the configuration with blank id
// 1024; decoding goes through TdtDecoderV3 with this configuration.
class TdtDecoderV2 {
public:
    explicit TdtDecoderV2(ASRConfig config);
    ASRConfig config;
};

}  // namespace sonorin

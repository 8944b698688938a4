#include "Sonorin/ASR/Offline/TdtDecoder.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonorin/ASR/Offline/CancellationError.h"
#include "Sonorin/Shared/ANEMemory.h"

namespace sonorin {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

constexpr std::string_view kWordBoundary = "\u2581";

std::string withoutWordBoundary(const std::string& piece) {
    std::string out;
    out.reserve(piece.size());
    std::size_t i = 0;
    while (i < piece.size()) {
        if (piece.compare(i, kWordBoundary.size(), kWordBoundary) == 0) {
            i += kWordBoundary.size();
        } else {
            out += piece[i++];
        }
    }
    return out;
}

float clampProbability(float p) {
    if (!std::isfinite(p)) return 0.0f;
    p = std::min(p, 1.0f);
    return p < 0.0f ? 0.0f : p;
}

// The decoder's inputs: the call's token and length buffers and the working state's
// current arrays, read at each prediction.
class DecoderInputProvider final : public platform::ml::FeatureProvider {
public:
    DecoderInputProvider(const MultiArray& targets, const MultiArray& targetLength, const TdtDecoderState& state)
        : targets_(targets), targetLength_(targetLength), state_(state) {}
    std::set<std::string> featureNames() const override { return {"targets", "target_length", "h_in", "c_in"}; }
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override {
        if (name == "targets") return platform::ml::FeatureValue(targets_);
        if (name == "target_length") return platform::ml::FeatureValue(targetLength_);
        if (name == "h_in") return platform::ml::FeatureValue(state_.hiddenState);
        if (name == "c_in") return platform::ml::FeatureValue(state_.cellState);
        return std::nullopt;
    }

private:
    const MultiArray& targets_;
    const MultiArray& targetLength_;
    const TdtDecoderState& state_;
};

bool isPunctuationToken(int token) {
    return std::find(std::begin(ASRConstants::punctuationTokens), std::end(ASRConstants::punctuationTokens), token) !=
           std::end(ASRConstants::punctuationTokens);
}

}  // namespace

namespace TdtDurationMapping {

int mapDurationBin(int bin, const std::vector<int>& durationBins) {
    if (bin < 0 || static_cast<std::size_t>(bin) >= durationBins.size())
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(bin));
    return durationBins[static_cast<std::size_t>(bin)];
}

}  // namespace TdtDurationMapping

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : logger("TDT"), config(std::move(config)) {}

TdtDecoderV2::TdtDecoderV2(ASRConfig config)
    : config(config.tdtConfig.blankId == 1024
                 ? config
                 : ASRConfig(config.sampleRate,
                             [&] {
                                 TdtConfig t = config.tdtConfig;
                                 t.blankId = 1024;
                                 return t;
                             }(),
                             config.encoderHiddenSize, config.parallelChunkConcurrency, config.streamingEnabled,
                             config.streamingThreshold, config.melChunkContext, config.dualDecodeArbitration)) {}

const std::unordered_set<int>& TdtDecoderV3::englishBlocklistIds() {
    static const std::unordered_set<int> ids{
        506,  547,  575,  750,  924,  1050, 1103, 1180, 1491, 1502, 1535, 1647, 1714, 1842, 1868,
        1960, 1974, 1976, 2336, 2530, 2681, 2783, 3109, 3247, 3285, 3357, 3470, 3592, 3629, 4020,
        4223, 4250, 4333, 4384, 4396, 4421, 4611, 4908, 4980, 5726, 5831, 6167, 6843, 7603,
    };
    return ids;
}

void TdtDecoderV3::tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       std::optional<Language> language, const Vocabulary* vocabulary, int blankId) {
    if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    auto it = vocabulary->find(label);
    if (it == vocabulary->end()) return;
    const std::string piece = withoutWordBoundary(it->second);
    if (piece.empty()) return;
    const Script wanted = script(*language);
    if (TokenLanguageFilter::matches(piece, wanted)) return;
    auto choice = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, wanted);
    if (!choice) return;
    label = choice->tokenId;
    score = clampProbability(choice->probability);
}

void TdtDecoderV3::applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                         const std::vector<float>& topKLogits, const Vocabulary& vocabulary,
                                         int blankId) {
    const auto& blocked = englishBlocklistIds();
    if (label == blankId || !blocked.count(label)) return;
    const std::size_t k = std::min(topKIds.size(), topKLogits.size());
    if (k == 0) return;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < k; ++i) {
        const int id = topKIds[i];
        if (id == blankId || blocked.count(id) || vocabulary.empty()) continue;
        auto it = vocabulary.find(id);
        if (it == vocabulary.end()) continue;
        const std::string piece = withoutWordBoundary(it->second);
        if (!piece.empty() && !TokenLanguageFilter::matches(piece, Script::latin)) continue;
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return;
    float m = -std::numeric_limits<float>::infinity();
    for (float l : topKLogits) m = std::max(m, l);
    float sum = 0;
    for (float l : topKLogits) sum += std::exp(l - m);
    label = topKIds[*best];
    score = sum > 0 ? std::exp(topKLogits[*best] - m) / sum : 0.0f;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MultiArray& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const platform::ml::Model& decoderModel,
                                              const platform::ml::Model& jointModel, TdtDecoderState& decoderState,
                                              int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                              std::optional<Language> language, const Vocabulary* vocabulary,
                                              std::optional<int> emitTokensAfterGlobalFrame,
                                              std::optional<int> initialTimeIndexOverride, std::stop_token stop) {
    if (encoderSequenceLength < 2) {
        TdtHypothesis empty;
        empty.decState = decoderState;
        return empty;
    }
    const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config.encoderHiddenSize);

    TdtHypothesis hypothesis;
    hypothesis.decState = decoderState;
    TdtDecoderState& working = *hypothesis.decState;

    int t = 0;
    if (initialTimeIndexOverride) {
        t = *initialTimeIndexOverride;
    } else if (!decoderState.timeJump) {
        t = contextFrameAdjustment;
    } else if (*decoderState.timeJump == 0 && contextFrameAdjustment == 0) {
        t = 25;
    } else {
        t = std::max(0, *decoderState.timeJump + contextFrameAdjustment);
    }
    const int length = std::min(actualAudioFrames, encoderSequenceLength);
    if (t >= length) return hypothesis;
    const int lastFrame = length - 1;

    const TdtConfig& tdt = config.tdtConfig;
    const int blankId = tdt.blankId;

    // Buffers of the call, allocated once and overwritten in place.
    MultiArray targets({1, 1}, MultiArrayDataType::int32);
    MultiArray targetLength({1}, MultiArrayDataType::int32);
    targetLength.data<std::int32_t>()[0] = 1;
    const MultiArray encoderStep = ANEMemoryUtils::createAlignedArray(
        {1, static_cast<std::size_t>(config.encoderHiddenSize), 1}, MultiArrayDataType::float32, true);
    const MultiArray decoderStep = ANEMemoryUtils::createAlignedArray(
        {1, static_cast<std::size_t>(TdtModelInference::decoderHiddenSize), 1}, MultiArrayDataType::float32, true);
    const ReusableJointInputProvider provider(encoderStep, decoderStep);
    const auto destinationStride = static_cast<std::int64_t>(encoderStep.strides()[1]);
    float* const destination = encoderStep.data<float>();
    const MultiArray tokenIdBacking({1, 1, 1}, MultiArrayDataType::int32);
    const MultiArray tokenProbBacking({1, 1, 1}, MultiArrayDataType::float32);
    const MultiArray durationBacking({1, 1, 1}, MultiArrayDataType::int32);

    const DecoderInputProvider decoderInputs(targets, targetLength, working);
    auto decoderPrediction = [&](int token) -> MultiArray {
        targets.data<std::int32_t>()[0] = token;
        setOutputBackings(modelInference.predictionOptions,
                          {{"h_out", working.hiddenState}, {"c_out", working.cellState}});
        const platform::ml::DictionaryFeatureProvider output =
            decoderModel.prediction(decoderInputs, modelInference.predictionOptions);
        working.update(output);
        auto value = output.featureValue("decoder");
        if (!value || !value->multiArrayValue()) throw ASRError::processingFailed("Invalid decoder output");
        return *value->multiArrayValue();
    };
    auto prepareDecoderStep = [&](const MultiArray& projection) {
        modelInference.normalizeDecoderProjection(projection, decoderStep);
    };
    auto jointDecision = [&](int frame) {
        return modelInference.runJointPrepared(frames, frame, decoderStep, jointModel, encoderStep, destination,
                                               destinationStride, provider, tokenIdBacking, tokenProbBacking,
                                               durationBacking, language.has_value());
    };
    const bool useBlocklist = language && script(*language) == Script::latin && *language != Language::english &&
                              vocabulary != nullptr;
    auto correct = [&](const TdtJointDecision& decision, int& k, float& p) {
        tokenLanguageFilter(k, p, decision.topKIds, decision.topKLogits, language, vocabulary, blankId);
        if (useBlocklist && decision.topKIds && decision.topKLogits)
            applyEnglishBlocklist(k, p, *decision.topKIds, *decision.topKLogits, *vocabulary, blankId);
    };
    auto record = [&](int k, float p, int globalFrame, int duration) {
        if (emitTokensAfterGlobalFrame && globalFrame < *emitTokensAfterGlobalFrame) return;
        hypothesis.ySequence.push_back(k);
        hypothesis.score += p;
        hypothesis.timestamps.push_back(globalFrame);
        hypothesis.tokenConfidences.push_back(p);
        hypothesis.tokenDurations.push_back(duration);
    };

    // The projection cache: the decoder output for the next joint decision.
    std::optional<MultiArray> cache = decoderState.predictorOutput;
    if (!decoderState.lastToken && !decoderState.predictorOutput) {
        decoderState.hiddenState.fill(0);
        decoderState.cellState.fill(0);
        MultiArray primed = decoderPrediction(blankId);
        decoderState.predictorOutput = primed;
        cache = primed;
    }
    auto storeCache = [&](const MultiArray& projection) {
        cache = projection;
        decoderState.predictorOutput = projection;
    };

    std::optional<int> currentLastToken = decoderState.lastToken;
    int emissionsAtFrame = 0;
    int lastEmissionFrame = -1;
    int tokensDecoded = 0;

    while (t < length) {
        checkCancellation(stop);
        prepareDecoderStep(cache ? *cache : decoderPrediction(currentLastToken.value_or(blankId)));
        TdtJointDecision decision = jointDecision(t);
        int k = decision.token;
        float p = clampProbability(decision.probability);
        correct(decision, k, p);
        int d = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
        if (k == blankId) d = std::max(1, d);
        if (k != blankId && d == 0 && t == lastEmissionFrame && emissionsAtFrame > 0) d = 1;
        int n = t + d;

        while (n < length && k == blankId) {
            checkCancellation(stop);
            t = n;
            decision = jointDecision(t);
            k = decision.token;
            p = clampProbability(decision.probability);
            correct(decision, k, p);
            d = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
            if (k == blankId) d = std::max(1, d);
            n = t + d;
        }
        if (n >= length || k == blankId) {
            t = n;
            continue;
        }

        ++tokensDecoded;
        if (tokensDecoded > tdt.maxTokensPerChunk) {
            t = n;
            break;
        }
        record(k, p, globalFrameOffset + t, d);
        hypothesis.lastToken = k;
        storeCache(decoderPrediction(k));
        currentLastToken = k;

        bool forced = false;
        if (t == lastEmissionFrame) {
            ++emissionsAtFrame;
            if (emissionsAtFrame >= tdt.maxSymbolsPerStep) forced = true;
        } else if (tdt.maxSymbolsPerStep > 1) {
            emissionsAtFrame = 1;
            lastEmissionFrame = t;
        } else {
            forced = true;
        }
        if (forced) {
            emissionsAtFrame = 0;
            lastEmissionFrame = -1;
            n = std::min(lastFrame, n + 1);
        }
        t = n;
    }

    if (isLastChunk && tdt.maxSymbolsPerStep >= 1) {
        int position = t;
        int consecutiveBlanks = 0;
        int decoderToken = currentLastToken.value_or(blankId);
        const int count = frames.count;
        for (int step = 0; step < tdt.maxSymbolsPerStep; ++step) {
            if (consecutiveBlanks >= tdt.consecutiveBlankLimit) break;
            checkCancellation(stop);
            prepareDecoderStep(cache ? *cache : decoderPrediction(decoderToken));
            const int candidates[3] = {
                std::min(count - 1, position),
                std::min(count - 1, lastFrame),
                std::min(count - 1, std::max(0, length - 2)),
            };
            const TdtJointDecision decision = jointDecision(candidates[step % 3]);
            const int k = decision.token;
            const float p = clampProbability(decision.probability);
            const int d = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
            if (k == blankId) {
                ++consecutiveBlanks;
            } else {
                record(k, p, globalFrameOffset + std::min(lastFrame, position), d);
                hypothesis.lastToken = k;
                storeCache(decoderPrediction(k));
                decoderToken = k;
                currentLastToken = k;
                consecutiveBlanks = 0;
            }
            position = std::min(length, position + std::max(1, d));
        }
    }

    decoderState.hiddenState = working.hiddenState;
    decoderState.cellState = working.cellState;
    decoderState.predictorOutput = working.predictorOutput;
    decoderState.lastToken = currentLastToken;
    if (currentLastToken && isPunctuationToken(*currentLastToken)) decoderState.predictorOutput.reset();
    if (isLastChunk) {
        decoderState.timeJump.reset();
    } else {
        decoderState.timeJump = t - length;
    }
    return hypothesis;
}

}  // namespace sonorin

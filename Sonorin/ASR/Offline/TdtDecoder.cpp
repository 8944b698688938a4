/*
 * Greedy decoding of a token-and-duration transducer over one chunk of encoder output, carrying
 * decoder memory from chunk to chunk. decodeWithTimings checks the request, wraps the output in an
 * EncoderFrameView, picks the first frame and hands everything to a DecodingRun. That run is
 * driven in the order prime, mainLoop, finalPhase (last chunk only), finish. Each step feeds the
 * last token's decoder projection and one encoder frame to the joint model, whose token,
 * probability and duration bin decide what is recorded and how far to jump. The caller's
 * TdtDecoderState carries memory, projection, last token and leftover jump into the next call.
 */
#include "Sonorin/ASR/Offline/TdtDecoder.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonorin/ASR/Offline/CancellationError.h"
#include "Sonorin/ASR/Offline/OfflineText.h"
#include "Sonorin/Shared/ANEMemory.h"

namespace sonorin {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

using offlinetext::kWordBoundary;

// Unlike replaceWordBoundaries, drops each boundary outright: the boundary followed by "the"
// becomes "the", and a piece that is only the boundary becomes empty.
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

// Non-finite values become 0 and the rest are clamped to [0, 1], so 1.3 gives 1 and −0.2 gives 0.
float clampProbability(float p) {
    if (!std::isfinite(p)) return 0.0f;
    p = std::min(p, 1.0f);
    return p < 0.0f ? 0.0f : p;
}

// The decoder's inputs: the call's token and length buffers and the working state's
// current arrays, read at each prediction.
class DecoderInputProvider final : public platform::ml::FeatureProvider {
public:
    // Only references are held and each feature is read on request, so every prediction sees
    // whatever hidden and cell arrays the state holds at that moment; the referenced objects must
    // outlive the provider.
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

// For example, with bins {0, 1, 2, 3, 4}, bin 3 means a jump of 3 frames; a bin outside the table
// is an error, not a clamp.
int mapDurationBin(int bin, const std::vector<int>& durationBins) {
    if (bin < 0 || static_cast<std::size_t>(bin) >= durationBins.size())
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(bin));
    return durationBins[static_cast<std::size_t>(bin)];
}

}  // namespace TdtDurationMapping

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : logger("TDT"), config(std::move(config)) {}

// Every field is carried over; only a blank id other than 1024 is replaced by 1024.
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
    // Leaves the token alone when it is blank, when any input is absent or empty, or when the
    // token has no vocabulary entry.
    if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    auto it = vocabulary->find(label);
    if (it == vocabulary->end()) return;
    const std::string piece = withoutWordBoundary(it->second);
    // A piece that was nothing but the word boundary has no script to test and is kept.
    if (piece.empty()) return;
    const Script wanted = script(*language);
    if (TokenLanguageFilter::matches(piece, wanted)) return;
    // A token of another script is swapped for filterTopK's choice among the top-k candidates,
    // with its probability clamped; without a choice the original token stays.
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
        // Candidates that are blank, blocked or not in the vocabulary are skipped, as are
        // non-empty pieces outside the Latin script; an empty piece stays eligible.
        if (id == blankId || blocked.count(id) || vocabulary.empty()) continue;
        auto it = vocabulary.find(id);
        if (it == vocabulary.end()) continue;
        const std::string piece = withoutWordBoundary(it->second);
        if (!piece.empty() && !TokenLanguageFilter::matches(piece, Script::latin)) continue;
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return;
    // The new score is a softmax over every top-k logit with the maximum subtracted first; for
    // logits {2, 1, 0} and best index 1 it is e^−1 / (1 + e^−1 + e^−2) ≈ 0.245.
    float m = -std::numeric_limits<float>::infinity();
    for (float l : topKLogits) m = std::max(m, l);
    float sum = 0;
    for (float l : topKLogits) sum += std::exp(l - m);
    label = topKIds[*best];
    score = sum > 0 ? std::exp(topKLogits[*best] - m) / sum : 0.0f;
}

namespace {

using DecodingRequest = TdtDecoderV3::DecodingRequest;

// The first frame a call decodes: the override, else the context adjustment for a
// state without a time jump, else the jump carried over plus the adjustment (two
// seconds in when both are 0).
int startFrame(const TdtDecoderState& state, const DecodingRequest& request) {
    // For example, a jump of 3 with adjustment −1 starts at 2, a jump of −4 with adjustment 0 is
    // clamped to 0, and no jump with adjustment 5 starts at 5.
    if (request.initialTimeIndexOverride) return *request.initialTimeIndexOverride;
    if (!state.timeJump) return request.contextFrameAdjustment;
    if (*state.timeJump == 0 && request.contextFrameAdjustment == 0) return 25;
    return std::max(0, *state.timeJump + request.contextFrameAdjustment);
}

// One call of decodeWithTimings over frames [start, length): the call's buffers,
// allocated once and overwritten in place, the working hypothesis, and the position and
// counters that the main loop, the final phase and the write-back share.
class DecodingRun {
public:
    // Members are initialised in declaration order, which this list relies on: hypothesis_ exists
    // before decoderInputs_ takes working(), and encoderStep_ and decoderStep_ exist before
    // jointInputs_ and destination_ use them.
    DecodingRun(TdtDecoderV3& decoder, const EncoderFrameView& frames, const platform::ml::Model& decoderModel,
                const platform::ml::Model& jointModel, TdtDecoderState& decoderState, const DecodingRequest& request,
                std::stop_token stop, int start, int length)
        : tdt_(decoder.config.tdtConfig),
          blankId_(tdt_.blankId),
          modelInference_(decoder.modelInference),
          frames_(frames),
          decoderModel_(decoderModel),
          jointModel_(jointModel),
          decoderState_(decoderState),
          request_(request),
          stop_(std::move(stop)),
          length_(length),
          lastFrame_(length - 1),
          t_(start),
          hypothesis_(withState(decoderState)),
          targets_({1, 1}, MultiArrayDataType::int32),
          targetLength_({1}, MultiArrayDataType::int32),
          encoderStep_(ANEMemoryUtils::createAlignedArray(
              {1, static_cast<std::size_t>(decoder.config.encoderHiddenSize), 1}, MultiArrayDataType::float32, true)),
          decoderStep_(ANEMemoryUtils::createAlignedArray(
              {1, static_cast<std::size_t>(TdtModelInference::decoderHiddenSize), 1}, MultiArrayDataType::float32,
              true)),
          jointInputs_(encoderStep_, decoderStep_),
          destinationStride_(static_cast<std::int64_t>(encoderStep_.strides()[1])),
          destination_(encoderStep_.data<float>()),
          tokenIdBacking_({1, 1, 1}, MultiArrayDataType::int32),
          tokenProbBacking_({1, 1, 1}, MultiArrayDataType::float32),
          durationBacking_({1, 1, 1}, MultiArrayDataType::int32),
          decoderInputs_(targets_, targetLength_, working()),
          useBlocklist_(request.language && script(*request.language) == Script::latin &&
                        *request.language != Language::english && request.vocabulary != nullptr) {
        targetLength_.data<std::int32_t>()[0] = 1;
    }
    DecodingRun(const DecodingRun&) = delete;
    DecodingRun& operator=(const DecodingRun&) = delete;

    // A state with neither a last token nor a projection starts from zeroed memory and
    // the blank's projection.
    void prime();
    // Greedy decoding while frames remain.
    void mainLoop();
    // For the last chunk: further decisions at the last frames, every token recorded.
    void finalPhase();
    // Writes the run's outcome into the caller's state and hands over the hypothesis.
    TdtHypothesis finish();

private:
    // The working state is the hypothesis's own TdtDecoderState, assigned from the caller's;
    // predictions update it, and finish copies its memory back.
    static TdtHypothesis withState(const TdtDecoderState& state) {
        TdtHypothesis h;
        h.decState = state;
        return h;
    }
    TdtDecoderState& working() { return *hypothesis_.decState; }

    MultiArray decoderPrediction(int token);
    // The cached projection, else a prediction for `token` (not cached).
    MultiArray decoderOutput(int token) { return cache_ ? *cache_ : decoderPrediction(token); }
    void prepareDecoderStep(const MultiArray& projection) {
        modelInference_.normalizeDecoderProjection(projection, decoderStep_);
    }
    TdtJointDecision jointDecision(int frame) {
        return modelInference_.runJointPrepared(frames_, frame, decoderStep_, jointModel_, encoderStep_, destination_,
                                                destinationStride_, jointInputs_, tokenIdBacking_, tokenProbBacking_,
                                                durationBacking_, request_.language.has_value());
    }
    // The language filter and then, for Latin-script languages other than English, the
    // English blocklist; either may replace the token and its probability.
    void applyLanguageFilter(const TdtJointDecision& decision, int& k, float& p) const;
    // The joint decision at a frame as the main loop takes it: the token and clamped
    // probability after the language filter, and the duration in frames (at least one
    // for a blank).
    struct Step {
        int token = 0;
        float probability = 0;
        int duration = 0;
    };
    Step decide(int frame);
    void record(int k, float p, int globalFrame, int duration);
    // A token fed to the decoder: its projection serves the next decision.
    void advanceDecoder(int token);

    const TdtConfig& tdt_;
    const int blankId_;
    TdtModelInference& modelInference_;
    const EncoderFrameView& frames_;
    const platform::ml::Model& decoderModel_;
    const platform::ml::Model& jointModel_;
    TdtDecoderState& decoderState_;
    const DecodingRequest& request_;
    const std::stop_token stop_;
    const int length_;
    const int lastFrame_;

    int t_;
    TdtHypothesis hypothesis_;
    // The projection for the next decision; when empty, the next decoderOutput runs a prediction.
    std::optional<MultiArray> cache_;
    // The token whose projection the decoder last produced; empty until a token is fed or the
    // caller's state brings one.
    std::optional<int> currentLastToken_;

    MultiArray targets_;
    MultiArray targetLength_;
    const MultiArray encoderStep_;
    const MultiArray decoderStep_;
    const ReusableJointInputProvider jointInputs_;
    const std::int64_t destinationStride_;
    float* const destination_;
    const MultiArray tokenIdBacking_;
    const MultiArray tokenProbBacking_;
    const MultiArray durationBacking_;
    const DecoderInputProvider decoderInputs_;
    const bool useBlocklist_;
};

// Writes the token into the one-element targets array and binds h_out and c_out to the working
// state's arrays as output backings before predicting. The state is then updated from the output,
// and the projection is read from the feature named decoder.
MultiArray DecodingRun::decoderPrediction(int token) {
    targets_.data<std::int32_t>()[0] = token;
    setOutputBackings(modelInference_.predictionOptions,
                      {{"h_out", working().hiddenState}, {"c_out", working().cellState}});
    const platform::ml::DictionaryFeatureProvider output =
        decoderModel_.prediction(decoderInputs_, modelInference_.predictionOptions);
    working().update(output);
    auto value = output.featureValue("decoder");
    if (!value || !value->multiArrayValue()) throw ASRError::processingFailed("Invalid decoder output");
    return *value->multiArrayValue();
}

void DecodingRun::applyLanguageFilter(const TdtJointDecision& decision, int& k, float& p) const {
    TdtDecoderV3::tokenLanguageFilter(k, p, decision.topKIds, decision.topKLogits, request_.language,
                                      request_.vocabulary, blankId_);
    if (useBlocklist_ && decision.topKIds && decision.topKLogits)
        TdtDecoderV3::applyEnglishBlocklist(k, p, *decision.topKIds, *decision.topKLogits, *request_.vocabulary,
                                            blankId_);
}

DecodingRun::Step DecodingRun::decide(int frame) {
    const TdtJointDecision decision = jointDecision(frame);
    // The probability is clamped before the filter, and the duration always comes from the model's
    // bin even when the filter swaps the token.
    Step step{decision.token, clampProbability(decision.probability), 0};
    applyLanguageFilter(decision, step.token, step.probability);
    step.duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt_.durationBins);
    // A blank with a zero duration would leave t_ where it is, so a blank always moves at least
    // one frame.
    if (step.token == blankId_) step.duration = std::max(1, step.duration);
    return step;
}

void DecodingRun::record(int k, float p, int globalFrame, int duration) {
    // A token before the emit threshold is left out of the hypothesis, but the caller still feeds
    // it to the decoder, so the decoder's context stays whole.
    if (request_.emitTokensAfterGlobalFrame && globalFrame < *request_.emitTokensAfterGlobalFrame) return;
    hypothesis_.ySequence.push_back(k);
    hypothesis_.score += p;
    hypothesis_.timestamps.push_back(globalFrame);
    hypothesis_.tokenConfidences.push_back(p);
    hypothesis_.tokenDurations.push_back(duration);
}

void DecodingRun::advanceDecoder(int token) {
    hypothesis_.lastToken = token;
    const MultiArray projection = decoderPrediction(token);
    // The new projection is cached for the next decision and also written straight to the caller's
    // state.
    cache_ = projection;
    decoderState_.predictorOutput = projection;
    currentLastToken_ = token;
}

void DecodingRun::prime() {
    cache_ = decoderState_.predictorOutput;
    // Only a fresh state is primed; a state with a last token but no projection keeps its memory
    // and gets its projection from the first decoderOutput call.
    if (!decoderState_.lastToken && !decoderState_.predictorOutput) {
        decoderState_.hiddenState.fill(0);
        decoderState_.cellState.fill(0);
        MultiArray primed = decoderPrediction(blankId_);
        decoderState_.predictorOutput = primed;
        cache_ = primed;
    }
    currentLastToken_ = decoderState_.lastToken;
}

void DecodingRun::mainLoop() {
    // emissionsAtFrame and lastEmissionFrame count tokens at one frame for the maxSymbolsPerStep
    // limit; tokensDecoded counts tokens against maxTokensPerChunk.
    int emissionsAtFrame = 0;
    int lastEmissionFrame = -1;
    int tokensDecoded = 0;
    while (t_ < length_) {
        checkCancellation(stop_);
        // The decoder step is prepared once per emitted token; without a last token the blank's
        // projection is used.
        prepareDecoderStep(decoderOutput(currentLastToken_.value_or(blankId_)));
        Step step = decide(t_);
        // A second token at the same frame moves on by at least one frame.
        if (step.token != blankId_ && step.duration == 0 && t_ == lastEmissionFrame && emissionsAtFrame > 0)
            step.duration = 1;
        int n = t_ + step.duration;

        // A run of blanks reuses the decoder step.
        while (n < length_ && step.token == blankId_) {
            checkCancellation(stop_);
            t_ = n;
            step = decide(t_);
            n = t_ + step.duration;
        }
        // Reached when the frames ran out: a blank run past the end, or a token whose duration
        // reaches length_ or beyond; such a token is neither recorded nor fed to the decoder.
        if (n >= length_ || step.token == blankId_) {
            t_ = n;
            continue;
        }

        ++tokensDecoded;
        // The token that passes the limit is dropped, and t_ still moves to its jump target before
        // the loop ends.
        if (tokensDecoded > tdt_.maxTokensPerChunk) {
            t_ = n;
            break;
        }
        record(step.token, step.probability, request_.globalFrameOffset + t_, step.duration);
        advanceDecoder(step.token);

        bool forced = false;
        // With maxSymbolsPerStep 1 every token is forced: a token at frame 10 with duration 0
        // moves on to frame 11 and one with duration 2 to 13, both capped at lastFrame_.
        if (t_ == lastEmissionFrame) {
            ++emissionsAtFrame;
            if (emissionsAtFrame >= tdt_.maxSymbolsPerStep) forced = true;
        } else if (tdt_.maxSymbolsPerStep > 1) {
            emissionsAtFrame = 1;
            lastEmissionFrame = t_;
        } else {
            forced = true;
        }
        if (forced) {
            emissionsAtFrame = 0;
            lastEmissionFrame = -1;
            n = std::min(lastFrame_, n + 1);
        }
        t_ = n;
    }
}

void DecodingRun::finalPhase() {
    // Frames are clamped to the view's count: with count and length 150 and position 152, the
    // three steps read frames 149, 149 and 148.
    int position = t_;
    int consecutiveBlanks = 0;
    int decoderToken = currentLastToken_.value_or(blankId_);
    const int count = frames_.count;
    // Decisions cycle through the position reached, the last frame and the one before it.
    const auto frameOfStep = [&](int step) {
        switch (step % 3) {
            case 0: return std::min(count - 1, position);
            case 1: return std::min(count - 1, lastFrame_);
            default: return std::min(count - 1, std::max(0, length_ - 2));
        }
    };
    for (int step = 0; step < tdt_.maxSymbolsPerStep; ++step) {
        // Ends after maxSymbolsPerStep decisions or after consecutiveBlankLimit blanks in a row,
        // whichever comes first; each token resets the blank count.
        if (consecutiveBlanks >= tdt_.consecutiveBlankLimit) break;
        checkCancellation(stop_);
        prepareDecoderStep(decoderOutput(decoderToken));
        // No language correction here: the final phase records what the joint gives.
        const TdtJointDecision decision = jointDecision(frameOfStep(step));
        const int k = decision.token;
        const float p = clampProbability(decision.probability);
        const int d = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt_.durationBins);
        if (k == blankId_) {
            ++consecutiveBlanks;
        } else {
            record(k, p, request_.globalFrameOffset + std::min(lastFrame_, position), d);
            advanceDecoder(k);
            decoderToken = k;
            consecutiveBlanks = 0;
        }
        // A zero duration still moves one frame, and the position stops at length_.
        position = std::min(length_, position + std::max(1, d));
    }
}

TdtHypothesis DecodingRun::finish() {
    decoderState_.hiddenState = working().hiddenState;
    decoderState_.cellState = working().cellState;
    decoderState_.predictorOutput = working().predictorOutput;
    // The last token is written even when the emit threshold kept it out of the hypothesis.
    decoderState_.lastToken = currentLastToken_;
    // After a punctuation token the projection is dropped, so the next call keeps the last token
    // and memory but predicts a fresh projection from that token in its first decoderOutput.
    if (currentLastToken_ && isPunctuationToken(*currentLastToken_)) decoderState_.predictorOutput.reset();
    if (request_.isLastChunk) {
        decoderState_.timeJump.reset();
    } else {
        // The overshoot past the chunk end, e.g. t_ 152 with length 150 gives 2, which startFrame
        // adds to the next call's adjustment. A loop left early by the token cap gives a negative
        // value, which startFrame clamps at 0 once added.
        decoderState_.timeJump = t_ - length_;
    }
    return std::move(hypothesis_);
}

}  // namespace

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MultiArray& encoderOutput,
                                              const platform::ml::Model& decoderModel,
                                              const platform::ml::Model& jointModel, TdtDecoderState& decoderState,
                                              const DecodingRequest& request, std::stop_token stop) {
    // Fewer than two encoder frames decode nothing, and the caller's state is left as it was.
    if (request.encoderSequenceLength < 2) {
        TdtHypothesis empty;
        empty.decState = decoderState;
        return empty;
    }
    const EncoderFrameView frames(encoderOutput, request.encoderSequenceLength, config.encoderHiddenSize);
    const int start = startFrame(decoderState, request);
    // The decoded range may be shorter than the view: actualAudioFrames limits length_, while the
    // view counts up to encoderSequenceLength and the time dimension.
    const int length = std::min(request.actualAudioFrames, request.encoderSequenceLength);
    // A start past the end returns an empty hypothesis and leaves the state, its time jump
    // included, untouched.
    if (start >= length) {
        TdtHypothesis empty;
        empty.decState = decoderState;
        return empty;
    }

    DecodingRun run(*this, frames, decoderModel, jointModel, decoderState, request, std::move(stop), start, length);
    run.prime();
    run.mainLoop();
    // The order matters: prime sets the cache and last token that mainLoop reads, and finish
    // writes back the position mainLoop reached.
    if (request.isLastChunk && config.tdtConfig.maxSymbolsPerStep >= 1) run.finalPhase();
    return run.finish();
}

}  // namespace sonorin

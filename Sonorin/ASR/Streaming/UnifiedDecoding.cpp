/*
 * Holds the unified model geometry, the parsing of encoder precision names, the streaming window
 * planner and the greedy RNNT decoder. The planner turns received sample counts into overlapping
 * windows that end a chunk further each time, with right context held back until the final window.
 * The decoder works on a range of encoder frames: for each frame it asks the joint-decision model
 * for a token until blank, feeding each emitted token back through the decoder model. It saves the
 * last token and its input states only after a call succeeds, so calls for consecutive windows
 * continue one token sequence.
 */
#include "Sonorin/ASR/Streaming/UnifiedDecoding.h"

#include "Sonorin/ASR/Streaming/NemotronArrays.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

const UnifiedConfig& UnifiedConfig::standard() {
    // Gives 2080 ms latency and a window of (70 + 13 + 13) * 1280 = 122880 samples.
    static const UnifiedConfig value{70, 13, 13, 16000, 1280, 128, 2, 640, 1024, 10};
    return value;
}

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

std::string_view toRaw(UnifiedEncoderPrecision precision) {
    // Every value other than int8 reads as "fp16".
    return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromRaw(std::string_view raw) {
    // Names must match exactly and are case-sensitive; anything else gives none.
    if (raw == "int8") return UnifiedEncoderPrecision::int8;
    if (raw == "fp16") return UnifiedEncoderPrecision::fp16;
    return std::nullopt;
}

const std::array<UnifiedEncoderPrecision, 2>& allUnifiedEncoderPrecisions() {
    static const std::array<UnifiedEncoderPrecision, 2> all{UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16};
    return all;
}

std::optional<UnifiedStreamingWindower::WindowPlan> UnifiedStreamingWindower::nextWindow(std::int64_t totalSamples,
                                                                                         bool isFinal) {
    // After the final window has been planned, no window is planned again until reset clears the
    // flag.
    if (finalFlushEmitted) return std::nullopt;
    std::int64_t end = consumedSamples + config.chunkSamples();
    // The first window needs a chunk plus the right context: 16640 + 16640 = 33280 samples.
    if (consumedSamples == 0) end += config.rightSamples();
    if (totalSamples < end) {
        if (!isFinal) return std::nullopt;
        // When total equals consumedSamples (and is not zero), a final window is still planned
        // that ends where the last one ended, so the frames held back there get decoded. With no
        // samples at all, nothing is planned.
        if (totalSamples > consumedSamples || (totalSamples == consumedSamples && totalSamples > 0))
            end = totalSamples;
        else
            return std::nullopt;
    }
    // A final call plans a window that is not final while a full chunk still fits before the end;
    // finish() keeps looping until the window reaches totalSamples.
    const bool final = isFinal && end >= totalSamples;
    if (final) finalFlushEmitted = true;
    std::int64_t start = std::max<std::int64_t>(0, end - config.windowSamples());
    // The start is rounded up to a frame boundary. For example, end 150000 gives 27120, which
    // becomes 28160, frame 22.
    if (start % config.frameSamples != 0) start += config.frameSamples - start % config.frameSamples;
    consumedSamples = end;
    // Every window except the final one holds its last rightFrames back as look-ahead context.
    return WindowPlan{start, end, start / config.frameSamples, final ? 0 : config.rightFrames};
}

UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<platform::ml::Model> decoderModel,
                                       std::shared_ptr<platform::ml::Model> jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(config),
      hState_(zeroState()),
      cState_(zeroState()),
      lastToken_(static_cast<std::int32_t>(config.blankIdx)) {}

MultiArray UnifiedRnntDecoder::zeroState() const {
    return MultiArray({static_cast<std::size_t>(config_.decoderLayers), 1, static_cast<std::size_t>(config_.decoderHidden)},
                      MultiArrayDataType::float32);
}

void UnifiedRnntDecoder::reset() {
    hState_ = zeroState();
    cState_ = zeroState();
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(std::int32_t token, const MultiArray& h,
                                                               const MultiArray& c) const {
    MultiArray targets({1, 1}, MultiArrayDataType::int32);
    // The decoder model is fed a single token with length 1.
    targets.data<std::int32_t>()[0] = token;
    MultiArray length({1}, MultiArrayDataType::int32);
    length.data<std::int32_t>()[0] = 1;
    auto out = decoderModel_->prediction(
        DictionaryFeatureProvider(FeatureMap{{"targets", targets}, {"target_length", length}, {"h_in", h}, {"c_in", c}}));
    auto dv = out.featureValue("decoder"), hv = out.featureValue("h_out"), cv = out.featureValue("c_out");
    if (!dv || !dv->multiArrayValue() || !hv || !hv->multiArrayValue() || !cv || !cv->multiArrayValue())
        throw ASRError::processingFailed("Unified decoder failed");
    return {*dv->multiArrayValue(), *hv->multiArrayValue(), *cv->multiArrayValue()};
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MultiArray& encoded, std::int64_t begin,
                                                                     std::int64_t end, std::int64_t globalFrameOffset) {
    std::int32_t token = lastToken_;
    // Working copies of the states; the members change only once the whole call has succeeded.
    MultiArray wH = hState_, wC = cState_;
    // Re-runs the last token from its saved input states to get the decoder output that the first
    // joint decision needs.
    DecoderStep step = runDecoder(token, wH, wC);
    std::vector<Emission> emissions;
    if (begin >= end) return emissions;
    for (std::int64_t t = begin; t < end; ++t) {
        const MultiArray encoderStep = NemotronArrays::extractEncoderStep(encoded, static_cast<std::size_t>(t));
        // At most maxSymbolsPerFrame tokens are taken per frame; after that the loop moves on to
        // the next frame even without a blank.
        for (std::int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
            auto out = jointDecisionModel_->prediction(
                DictionaryFeatureProvider(FeatureMap{{"encoder_step", encoderStep}, {"decoder_step", step.decoderOutput}}));
            auto id = out.featureValue("token_id");
            if (!id || !id->multiArrayValue() || id->multiArrayValue()->count() == 0)
                throw ASRError::processingFailed("Unified joint decision missing token_id");
            const auto k = static_cast<std::int64_t>(id->multiArrayValue()->value(std::size_t{0}));
            // Blank ends the current frame without changing the decoder state.
            if (k == config_.blankIdx) break;
            float p = 0;
            // When the model gives no token_prob, the probability is recorded as 0.
            if (auto prob = out.featureValue("token_prob"); prob && prob->multiArrayValue() && prob->multiArrayValue()->count())
                p = static_cast<float>(prob->multiArrayValue()->value(std::size_t{0}));
            emissions.push_back({k, globalFrameOffset + t, p});
            // The states that fed the current step become the saved states for token k, and the
            // decoder is advanced with k.
            const MultiArray h = step.hOut, c = step.cOut;
            step = runDecoder(static_cast<std::int32_t>(k), h, c);
            token = static_cast<std::int32_t>(k);
            wH = h;
            wC = c;
        }
    }
    // Saves the last token and its input states, so the next call continues from them.
    lastToken_ = token;
    hState_ = wH;
    cState_ = wC;
    return emissions;
}

}  // namespace sonorin

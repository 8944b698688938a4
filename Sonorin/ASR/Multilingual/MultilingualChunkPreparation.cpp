/*
 * Runs the pieces the chunk step and its side thread share: the preprocessor call, strided
 * single-frame copies out of rank-3 encoder outputs, the logit arg-max, the RMS measure and the
 * next-chunk preparation. prepareNextChunk first asks wouldPrepare, then runs the preprocessor,
 * puts the mel cache in front of the new mel, runs the encoder on the caches it was handed, and
 * gathers the encoder's outputs and the next mel cache into a Preparation. It hands results back
 * and stores no recogniser state; the caller decides whether to commit the returned caches.
 */
#include "Sonorin/ASR/Multilingual/MultilingualChunkPreparation.h"

#include <cmath>
#include <cstdlib>

#include "Sonorin/ASR/Multilingual/MultilingualArrays.h"
#include "Sonorin/ASR/Streaming/NemotronArrays.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin::MultilingualChunkPreparation {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

using multilingual::arrayOutput;
using multilingual::int32Scalar;

// `offset` is a raw storage offset that the caller has already built from the strides. Each of the
// five element types is widened to float, and any other type reads as 0.
float readFloat(const MultiArray& a, std::size_t offset) {
    switch (a.dataType()) {
    case MultiArrayDataType::float32: return static_cast<const float*>(a.dataPointer())[offset];
    case MultiArrayDataType::float16: return static_cast<float>(static_cast<const platform::ml::Float16*>(a.dataPointer())[offset]);
    case MultiArrayDataType::float64: return static_cast<float>(static_cast<const double*>(a.dataPointer())[offset]);
    case MultiArrayDataType::int32: return static_cast<float>(static_cast<const std::int32_t*>(a.dataPointer())[offset]);
    case MultiArrayDataType::int8: return static_cast<float>(static_cast<const std::int8_t*>(a.dataPointer())[offset]);
    }
    return 0;
}

// float32 steps take the direct write, with offsetOf mapping logical index i to its storage
// offset. Every other type goes through setValue's conversion.
void writeStep(const MultiArray& step, std::size_t i, float value) {
    if (step.dataType() == MultiArrayDataType::float32)
        step.data<float>()[step.offsetOf(i)] = value;
    else
        step.setValue(i, value);
}

}  // namespace

// The buffers are reused only when a straight copy fills them exactly. For example, a [1, 17920]
// contiguous float32 buffer takes 17920 samples in place, but 16000 samples make new arrays
// instead.
std::optional<MultiArray> runPreprocessorPure(std::span<const float> samples, const platform::ml::Model& preprocessor,
                                              const std::optional<MultiArray>& audioInputBuf,
                                              const std::optional<MultiArray>& audioLenBuf) {
    MultiArray audio, length;
    if (audioInputBuf && audioLenBuf && audioInputBuf->rank() == 2 && audioInputBuf->shape()[1] == samples.size() &&
        audioInputBuf->dataType() == MultiArrayDataType::float32 && audioInputBuf->isContiguous()) {
        std::copy(samples.begin(), samples.end(), audioInputBuf->data<float>());
        // The length goes through setValue as a double, so it is converted to whatever type the
        // length buffer holds.
        audioLenBuf->setValue(std::size_t{0}, static_cast<double>(samples.size()));
        audio = *audioInputBuf;
        length = *audioLenBuf;
    } else {
        audio = NemotronArrays::createAudioArray(samples);
        length = int32Scalar(static_cast<std::int64_t>(samples.size()));
    }
    auto output = preprocessor.prediction(DictionaryFeatureProvider(FeatureMap{{"audio", audio}, {"audio_length", length}}));
    return arrayOutput(output, "mel");
}

// "encoded" is laid out [1, D, T] with channels before frames. Channel i of frame t is therefore
// read at i*s[1] + t*s[2], and the batch stride is unused. For contiguous strides [D*T, T, 1],
// channel 2 of frame 3 is at 2*T + 3.
void fillEncoderStep(const MultiArray& step, const MultiArray& encoded, std::size_t timeIndex) {
    if (encoded.rank() != 3) throw ASRError::processingFailed("Encoder output \"encoded\" must have rank 3");
    const std::size_t d = encoded.shape()[1];
    if (step.count() != d)
        throw ASRError::processingFailed("Encoder output \"encoded\" has " + std::to_string(d) +
                                         " channels; the encoder step holds " + std::to_string(step.count()));
    // This check comes before any read, so an out-of-range frame never touches memory past the
    // array.
    if (timeIndex >= encoded.shape()[2])
        throw ASRError::processingFailed("Encoder frame " + std::to_string(timeIndex) + " is beyond the output's " +
                                         std::to_string(encoded.shape()[2]) + " frames");
    const auto& s = encoded.strides();
    for (std::size_t i = 0; i < d; ++i) writeStep(step, i, readFloat(encoded, i * s[1] + timeIndex * s[2]));
}

// "encoder_proj" is laid out [1, T, P] with frames before width, the reverse of "encoded". That is
// why dimension 1 is checked against the frame and element i is read at t*s[1] + i*s[2].
void fillEncoderProjStep(const MultiArray& step, const MultiArray& encoderProj, std::size_t timeIndex) {
    if (encoderProj.rank() != 3) throw ASRError::processingFailed("Encoder output \"encoder_proj\" must have rank 3");
    const std::size_t p = encoderProj.shape()[2];
    if (step.count() != p)
        throw ASRError::processingFailed("Encoder output \"encoder_proj\" is " + std::to_string(p) +
                                         " wide; the projection step holds " + std::to_string(step.count()));
    if (timeIndex >= encoderProj.shape()[1])
        throw ASRError::processingFailed("Encoder frame " + std::to_string(timeIndex) + " is beyond the projection's " +
                                         std::to_string(encoderProj.shape()[1]) + " frames");
    const auto& s = encoderProj.strides();
    for (std::size_t i = 0; i < p; ++i) writeStep(step, i, readFloat(encoderProj, timeIndex * s[1] + i * s[2]));
}

// The new step is sized from the input's own width, so the width check inside the fill cannot fail
// here; only the frame check can.
MultiArray extractEncoderProjStep(const MultiArray& encoderProj, std::size_t timeIndex) {
    if (encoderProj.rank() != 3) throw ASRError::processingFailed("Encoder output \"encoder_proj\" must have rank 3");
    MultiArray step({1, 1, encoderProj.shape()[2]}, MultiArrayDataType::float32);
    fillEncoderProjStep(step, encoderProj, timeIndex);
    return step;
}

// A result of none from the shared arg-max is turned into index 0.
std::size_t findMaxIndex(const MultiArray& logits) { return NemotronArrays::findMaxIndex(logits).value_or(0); }

// The squares are summed in float. Empty input gives NaN rather than 0, so callers must test
// emptiness themselves, because NaN < threshold is false.
float rootMeanSquare(std::span<const float> samples) {
    if (samples.empty()) return NAN;
    float sum = 0;
    for (float v : samples) sum += v * v;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

// The cheap tests come before the RMS, so a quiet chunk costs one pass over its samples and never
// reaches a model. The disable variable counts as set whatever its value, even empty. Empty
// samples are rejected outright because their NaN RMS would otherwise pass the gate.
bool wouldPrepare(const PreparationInputs& in) {
    const bool disabled = std::getenv("SONORIN_DISABLE_TRIPLE_STAGE") != nullptr;
    if (!in.nextSamples || in.stateful || disabled || !in.cacheChannel || !in.cacheTime || !in.cacheLen) return false;
    if (!in.preprocessor || !in.encoder) return false;
    if (in.rmsThreshold > 0) {
        if (in.nextSamples->empty()) return false;
        const float rms = rootMeanSquare(*in.nextSamples);
        if (rms < in.rmsThreshold) return false;  // NaN passes
    }
    return true;
}

// The four cache inputs are the caches as they stand after the current chunk, so the returned
// caches describe the state after the next chunk. "encoder_proj" is optional, but a missing
// "encoded" or cache output gives none. The new mel cache is cut from this chunk's mel for the
// chunk after it.
std::optional<Preparation> prepareNextChunk(const PreparationInputs& in) {
    if (!wouldPrepare(in)) return std::nullopt;
    auto mel = runPreprocessorPure(*in.nextSamples, *in.preprocessor, in.audioInputBuf, in.audioLenBuf);
    if (!mel) return std::nullopt;
    MultiArray window =
        NemotronArrays::prependMelCache(*mel, in.melCache, in.melFeatures, in.preEncodeCache, in.totalMelFrames);
    auto output = in.encoder->prediction(DictionaryFeatureProvider(FeatureMap{{"mel", window},
                                                                              {"mel_length", int32Scalar(in.totalMelFrames)},
                                                                              {"cache_channel", *in.cacheChannel},
                                                                              {"cache_time", *in.cacheTime},
                                                                              {"cache_len", *in.cacheLen},
                                                                              {"prompt_id", int32Scalar(in.promptId)}}));
    auto encoded = arrayOutput(output, "encoded");
    auto channel = arrayOutput(output, "cache_channel_out");
    auto time = arrayOutput(output, "cache_time_out");
    auto len = arrayOutput(output, "cache_len_out");
    if (!encoded || !channel || !time || !len) return std::nullopt;
    return Preparation{*encoded, arrayOutput(output, "encoder_proj"), *channel, *time, *len,
                       NemotronArrays::extractMelCache(*mel, in.melFeatures, in.preEncodeCache)};
}

}  // namespace sonorin::MultilingualChunkPreparation

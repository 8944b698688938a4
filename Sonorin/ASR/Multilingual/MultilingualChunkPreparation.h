#pragma once
// What the multilingual recogniser's chunk step and decoders share and what can run
// beside the recogniser: the preprocessor call that touches no recogniser field, the
// single-frame copies, the arg-max of the logits, and the next-chunk preparation (the
// next chunk's preprocessor and encoder, run while the current chunk is decoded).
//
// Every function here reads only its arguments. The frame copies check what they copy
// (a model of another width would otherwise write past fixed buffers) and fail with
// ASRError::processingFailed.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "Platform/ML/Model.h"
#include "Platform/ML/MultiArray.h"

namespace sonorin::MultilingualChunkPreparation {

// The preprocessor's "mel" for the samples: the reusable buffers are filled in place
// when both are given and the audio buffer holds exactly the samples, else new arrays
// are made. None when the output has no "mel" array; errors pass on.
std::optional<platform::ml::MultiArray> runPreprocessorPure(std::span<const float> samples,
                                                            const platform::ml::Model& preprocessor,
                                                            const std::optional<platform::ml::MultiArray>& audioInputBuf,
                                                            const std::optional<platform::ml::MultiArray>& audioLenBuf);

// Frame t of "encoded" [1, D, E] into `step` (D elements).
void fillEncoderStep(const platform::ml::MultiArray& step, const platform::ml::MultiArray& encoded, std::size_t timeIndex);
// Frame t of "encoder_proj" [1, E, P] into `step` (P elements).
void fillEncoderProjStep(const platform::ml::MultiArray& step, const platform::ml::MultiArray& encoderProj,
                         std::size_t timeIndex);
// The same into a new [1, 1, P].
platform::ml::MultiArray extractEncoderProjStep(const platform::ml::MultiArray& encoderProj, std::size_t timeIndex);
// The index of the largest logit (lowest among equals), through the strides; 0 when empty.
std::size_t findMaxIndex(const platform::ml::MultiArray& logits);

// Root mean square of the samples (NaN for none).
float rootMeanSquare(std::span<const float> samples);

struct PreparationInputs {
    std::optional<std::vector<float>> nextSamples;
    bool stateful = false;
    std::optional<platform::ml::MultiArray> cacheChannel, cacheTime, cacheLen;
    std::optional<platform::ml::MultiArray> melCache;
    std::int32_t promptId = 0;
    std::int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
    std::shared_ptr<platform::ml::Model> preprocessor, encoder;
    std::optional<platform::ml::MultiArray> audioInputBuf, audioLenBuf;
    // The loudness gate's threshold (0: no test).
    float rmsThreshold = 0;
};

struct Preparation {
    platform::ml::MultiArray encoded;
    std::optional<platform::ml::MultiArray> encoderProj;
    platform::ml::MultiArray cacheChannel, cacheTime, cacheLen;
    platform::ml::MultiArray newMelCache;
};

// False when prepareNextChunk would run no model (the tests of its first steps), so that
// no thread need be started for it.
bool wouldPrepare(const PreparationInputs& inputs);

// The next chunk's encoder output and caches; none (no model run) without next samples,
// with a stateful encoder, with "SONORIN_DISABLE_TRIPLE_STAGE" set (read on every call),
// without the caches, or for a quiet chunk; none when an output is missing. Errors of
// array creation and predictions pass on.
std::optional<Preparation> prepareNextChunk(const PreparationInputs& inputs);

}  // namespace sonorin::MultilingualChunkPreparation

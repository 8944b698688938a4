#pragma once
// Small pieces the recognisers of this folder share: one-element integer inputs, required
// outputs, the scaled waveform's features, the text clean-up of decoded pieces.
#include <cstdint>
#include <span>
#include <string>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/MultiArray.h"

namespace sonorin::additional {

// A [1] int32 array holding `v` (`shape` [1, 1] when `matrix`).
platform::ml::MultiArray int32Scalar(std::int32_t v, bool matrix = false);
// The array output `name` of a prediction; ASRError::processingFailed ("<family> <model>
// produced no `<name>`") when there is none.
platform::ml::MultiArray requireOutput(const platform::ml::FeatureProvider& outputs, const char* name,
                                       const char* family, const char* model);
// The preprocessor's "features" for `audio` times `scale` given as a [1, samples] "waveform".
platform::ml::MultiArray waveformFeatures(const platform::ml::Model& preprocessor, std::span<const float> audio,
                                          float scale, const char* family);
// Every "▁" (U+2581) a space.
std::string wordBoundariesToSpaces(const std::string& text);
// Space separators (Zs) and tabs trimmed from both ends; line breaks stay.
std::string trimHorizontalSpace(const std::string& text);

}  // namespace sonorin::additional

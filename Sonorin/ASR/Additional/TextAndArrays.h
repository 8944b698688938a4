#pragma once
// Small pieces the recognisers of this folder share: one-element integer inputs, the text
// clean-up of decoded pieces.
#include <cstdint>
#include <string>

#include "Platform/ML/MultiArray.h"

namespace sonorin::additional {

// A [1] int32 array holding `v` (`shape` [1, 1] when `matrix`).
platform::ml::MultiArray int32Scalar(std::int32_t v, bool matrix = false);
// Every "▁" (U+2581) a space.
std::string wordBoundariesToSpaces(const std::string& text);
// Space separators (Zs) and tabs trimmed from both ends; line breaks stay.
std::string trimHorizontalSpace(const std::string& text);

}  // namespace sonorin::additional

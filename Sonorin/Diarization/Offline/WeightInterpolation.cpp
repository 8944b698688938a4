/*
 * Precomputes, for each output position, its two neighbouring input indices and their linear
 * weights, so interpolate only gathers and blends. maxIndex records the highest index any output
 * reads, and interpolate checks the input size against it.
 */
#include "Sonorin/Diarization/Offline/WeightInterpolation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonorin::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength)
    : outputLength(outputLength) {
    const auto n = static_cast<float>(inputLength);
    const float scale = static_cast<float>(outputLength) / n;
    for (std::int64_t i = 0; i < outputLength; ++i) {
        // Output i maps to input position (i + 0.5)/scale − 0.5. For example, input 4 and output 2
        // give scale 0.5, so i = 0 maps to 0.5 and i = 1 maps to 2.5.
        float x = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        // Edge positions are clamped, so there all the weight falls on the end sample.
        x = std::clamp(x, 0.0f, n - 1.0f);
        const auto lower = static_cast<std::int64_t>(std::floor(x));
        // At the last input sample, upper equals lower and upperWeight is 0.
        const std::int64_t upper = std::min(inputLength - 1, lower + 1);
        const float upperWeight = x - static_cast<float>(lower);
        lowerIndices.push_back(lower);
        upperIndices.push_back(upper);
        upperWeights.push_back(upperWeight);
        lowerWeights.push_back(1.0f - upperWeight);
        maxIndex = std::max(maxIndex, upper);
    }
}

std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& values) const {
    if (values.empty()) return {};
    // Refused rather than read past the end.
    if (static_cast<std::int64_t>(values.size()) <= maxIndex)
        throw std::invalid_argument("interpolation input shorter than its coefficients");
    std::vector<float> out(static_cast<std::size_t>(outputLength));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = values[lowerIndices[i]] * lowerWeights[i] + values[upperIndices[i]] * upperWeights[i];
    return out;
}

}  // namespace sonorin::WeightInterpolation

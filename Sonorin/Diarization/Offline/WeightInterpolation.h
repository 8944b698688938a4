#pragma once
// Linear resampling of a speaker's frame mask with half-sample-centred positions, from
// the segmentation's frame count to the embedding model's.
#include <cstdint>
#include <vector>

namespace sonorin::WeightInterpolation {

struct InterpolationCoefficients {
    // Both lengths at least 1.
    InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);

    std::vector<std::int64_t> lowerIndices;
    std::vector<std::int64_t> upperIndices;
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;
    std::int64_t maxIndex = 0;
    std::int64_t outputLength = 0;

    // Empty in, empty out; otherwise `values` must hold more than maxIndex values.
    std::vector<float> interpolate(const std::vector<float>& values) const;
};

}  // namespace sonorin::WeightInterpolation

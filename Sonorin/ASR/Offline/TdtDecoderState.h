#pragma once
// The caller-held memory of the transducer's prediction network between decoding calls:
// the LSTM hidden and cell arrays ([layers, 1, 640], float32), the last non-blank token,
// a cached decoder projection and the frame overshoot carried into the next window.
//
// Copies share the arrays (MultiArray is a handle): in-place writes (the decoder's output
// backings, reset()) are seen by every copy, while update(from:) replaces the handles and
// so makes a copy diverge. A state serves one decoding call at a time.
#include <optional>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/MultiArray.h"

namespace sonorin {

struct TdtDecoderState {
    static constexpr int decoderHiddenSize = 640;

    platform::ml::MultiArray hiddenState;
    platform::ml::MultiArray cellState;
    std::optional<int> lastToken;
    std::optional<platform::ml::MultiArray> predictorOutput;
    std::optional<int> timeJump;

    // Zeroed 64-byte aligned arrays of [decoderLayers, 1, 640]; allocation errors pass on.
    // Throws std::invalid_argument for a layer count below 1.
    explicit TdtDecoderState(int decoderLayers);

    // The same for callers without an error path: a failure stops the process with
    // "Failed to allocate decoder state: " and the error's description.
    static TdtDecoderState make(int decoderLayers);

    // Zeroes both arrays in place and clears the three optionals.
    void reset();
    // Takes "h_out" and "c_out" of a decoder prediction's output as the new arrays where
    // they are multi-arrays; keeps the current array otherwise. Copies no data.
    void update(const platform::ml::FeatureProvider& output);
};

}  // namespace sonorin

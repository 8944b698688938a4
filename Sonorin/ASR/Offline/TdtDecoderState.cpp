/*
 * Builds and maintains the prediction network's recurrent state. The constructor allocates zeroed
 * aligned hidden and cell arrays, make turns any allocation failure into a process stop, reset
 * zeroes those arrays in place, and update swaps in the arrays that a decoder prediction returned.
 */
#include "Sonorin/ASR/Offline/TdtDecoderState.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "Sonorin/Shared/ANEMemory.h"

namespace sonorin {

namespace {

// Both arrays get this same [layers, 1, 640] shape. The check runs before the size_t conversion,
// so a zero or negative count never becomes a huge dimension.
platform::ml::MultiArray stateArray(int decoderLayers) {
    if (decoderLayers < 1) throw std::invalid_argument("Decoder layer count must be at least 1");
    return ANEMemoryUtils::createAlignedArray(
        {static_cast<std::size_t>(decoderLayers), 1, static_cast<std::size_t>(TdtDecoderState::decoderHiddenSize)},
        platform::ml::MultiArrayDataType::float32, true);
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(stateArray(decoderLayers)), cellState(stateArray(decoderLayers)) {}

TdtDecoderState TdtDecoderState::make(int decoderLayers) {
    try {
        return TdtDecoderState(decoderLayers);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to allocate decoder state: %s\n", e.what());
        std::fflush(stderr);
        std::abort();
    }
}

void TdtDecoderState::reset() {
    hiddenState.fill(0);
    cellState.fill(0);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const platform::ml::FeatureProvider& output) {
    if (auto h = output.featureValue("h_out"); h && h->multiArrayValue()) hiddenState = *h->multiArrayValue();
    if (auto c = output.featureValue("c_out"); c && c->multiArrayValue()) cellState = *c->multiArrayValue();
}

}  // namespace sonorin

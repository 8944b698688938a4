#pragma once
// Checks of a recording before diarization and of an embedding before it may touch the
// speaker database, and the two vector routines the diarizers share.
#include <span>
#include <vector>

#include "Sonorin/Diarization/Online/DiarizationTypes.h"

namespace sonorin {

struct AudioValidation {
    // Duration at 16 kHz whatever the caller's rate. Issues, in this order: "Audio too
    // short (minimum 1 second)" (< 1 s), "No audio data" (empty), "Audio too quiet or
    // silent" (RMS < 0.01, which alone makes the result invalid).
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    // False when empty, when any value is infinite or NaN, or when the norm is ≤ 0.1.
    bool validateEmbedding(std::span<const float> embedding) const;
};

namespace VDSPOperations {
// Unit length; empty stays empty and a norm at or below 1e-12 counts as 1e-12.
std::vector<float> l2Normalize(std::span<const float> v);
// log Σ exp(v) around the largest component; −∞ for an empty vector.
float logSumExp(std::span<const float> v);
// Σ a·b in float, in order.
float dot(std::span<const float> a, std::span<const float> b);
}  // namespace VDSPOperations

}  // namespace sonorin

/*
 * Screens a recording by its duration and RMS loudness, and an embedding by finiteness and norm.
 * Also provides the float dot product, normalization and log-sum-exp the diarizers share. The
 * validators keep no state, and l2Normalize builds on dot.
 */
#include "Sonorin/Diarization/Online/AudioValidation.h"

#include <cmath>
#include <limits>

namespace sonorin {

namespace {
float rmsEnergy(std::span<const float> samples) {
    // Empty input gives 0, which validateAudio then reports as too quiet.
    if (samples.empty()) return 0;
    float sum = 0;
    for (float s : samples) sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}
}  // namespace

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
    AudioValidationResult result;
    // For example, 8000 samples give 0.5 s and the "too short" issue.
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    if (result.durationSeconds < 1.0f) result.issues.push_back("Audio too short (minimum 1 second)");
    // Empty input collects all three issues.
    if (samples.empty()) result.issues.push_back("No audio data");
    float rms = rmsEnergy(samples);
    // A NaN-holding recording has no meaningful loudness: treat it like silence.
    if (!(rms >= 0.01f)) {
        result.issues.push_back("Audio too quiet or silent");
        result.isValid = false;
    } else {
        // Loud enough audio is valid only if neither the duration check nor the emptiness check
        // added an issue.
        result.isValid = result.issues.empty();
    }
    return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
    if (embedding.empty()) return false;
    float sum = 0;
    for (float v : embedding) {
        if (!std::isfinite(v)) return false;
        sum += v * v;
    }
    // The comparison is strict, so a norm of exactly 0.1 fails.
    return std::sqrt(sum) > 0.1f;
}

namespace VDSPOperations {

float dot(std::span<const float> a, std::span<const float> b) {
    float sum = 0;
    // With mismatched lengths, only the common prefix is summed.
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

std::vector<float> l2Normalize(std::span<const float> v) {
    std::vector<float> out(v.begin(), v.end());
    if (out.empty()) return out;
    float norm = std::sqrt(dot(v, v));
    // The floor keeps an all-zero vector from dividing by zero; it comes back as zeros.
    if (norm <= 1e-12f) norm = 1e-12f;
    float scale = 1.0f / norm;
    for (float& x : out) x *= scale;
    return out;
}

float logSumExp(std::span<const float> v) {
    if (v.empty()) return -std::numeric_limits<float>::infinity();
    float m = v[0];
    for (float x : v)
        if (x > m) m = x;
    float sum = 0;
    for (float x : v) sum += std::exp(x - m);
    // Subtracting the maximum keeps exp from overflowing: {1000, 1000} gives 1000 + log 2 instead
    // of infinity.
    return m + std::log(sum);
}

}  // namespace VDSPOperations

}  // namespace sonorin

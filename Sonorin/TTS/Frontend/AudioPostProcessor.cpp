/*
 * Each filter makes one pass over the vector and rewrites it in place, using only local state that
 * starts fresh on every call. The one-pole filters take their coefficient from RC = 1/(2π·cutoff)
 * and dt = 1/sampleRate. The shelf is a biquad normalised by a0 and run in transposed direct form
 * II. The chain always runs the high-pass first, then the optional shelf, then the optional
 * low-pass.
 */
#include "Sonorin/TTS/Frontend/AudioPostProcessor.h"

#include <cmath>

namespace sonorin {

namespace {

constexpr float kTwoPi = 6.283185f;

// The shelf with ω given directly (the fixed chain passes a precomputed ω).
void highShelf(std::vector<float>& x, float omega, float gainDb) {
    const std::size_t n = x.size();
    if (n < 3) return;
    // A = 10^(gain/40), so -6 dB gives A ≈ 0.708 and a gain of 0 gives A = 1, where the filter
    // passes the signal unchanged.
    const float A = std::pow(10.0f, gainDb / 40.0f);
    const float s = std::sin(omega);
    const float c = std::cos(omega);
    const float alpha = s / 1.414f;
    const float k = 2.0f * std::sqrt(A) * alpha;
    float b0 = A * ((A + 1.0f) + (A - 1.0f) * c + k);
    float b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c);
    float b2 = A * ((A + 1.0f) + (A - 1.0f) * c - k);
    const float a0 = (A + 1.0f) - (A - 1.0f) * c + k;
    float a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c);
    float a2 = (A + 1.0f) - (A - 1.0f) * c - k;
    // Dividing by a0 makes the leading feedback coefficient 1, which the loop below assumes.
    b0 /= a0;
    b1 /= a0;
    b2 /= a0;
    a1 /= a0;
    a2 /= a0;
    float z1 = 0.0f;
    float z2 = 0.0f;
    // z1 and z2 carry the transposed direct form II state; a vector shorter than 3 samples is left
    // untouched.
    for (std::size_t i = 0; i < n; ++i) {
        const float in = x[i];
        const float y = b0 * in + z1;
        z1 = b1 * in - a1 * y + z2;
        z2 = b2 * in - a2 * y;
        x[i] = y;
    }
}

}  // namespace

void AudioPostProcessor::removeRumble(std::vector<float>& x, float sampleRate, float cutoffHz) {
    const std::size_t n = x.size();
    if (n < 2) return;
    // At 44100 Hz and 80 Hz, rc ≈ 0.001989 s and dt ≈ 0.0000227 s, so alpha ≈ 0.9887.
    const float rc = 1.0f / (kTwoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float alpha = rc / (dt + rc);
    // The first input seeds the recursion but x[0] itself is never rewritten.
    float previousInput = x[0];
    float previousOutput = 0.0f;
    for (std::size_t i = 1; i < n; ++i) {
        const float in = x[i];
        const float y = alpha * ((previousOutput + in) - previousInput);
        previousInput = in;
        previousOutput = y;
        x[i] = y;
    }
}

void AudioPostProcessor::smoothHighFrequencies(std::vector<float>& x, float sampleRate, float cutoffHz) {
    const std::size_t n = x.size();
    if (n < 2) return;
    const float rc = 1.0f / (kTwoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    // At 44100 Hz and 10 kHz, rc ≈ 1.59e-5 s and dt ≈ 2.27e-5 s, so alpha ≈ 0.588 and each output
    // is about 59% new sample.
    const float alpha = dt / (dt + rc);
    float previous = x[0];
    for (std::size_t i = 1; i < n; ++i) {
        const float y = (1.0f - alpha) * previous + alpha * x[i];
        previous = y;
        x[i] = y;
    }
}

void AudioPostProcessor::deEss(std::vector<float>& x, float sampleRate, float cutoffHz, float reductionDb) {
    highShelf(x, kTwoPi * cutoffHz / sampleRate, reductionDb);
}

void AudioPostProcessor::applyTtsPostProcessing(std::vector<float>& x, float sampleRate, float deEssAmount,
                                                bool smoothing) {
    removeRumble(x, sampleRate, 80.0f);
    if (deEssAmount < 0.0f) {
        // 37699.11 is 2π·6000, so at 44100 Hz ω ≈ 0.855. The amount itself is the shelf gain in
        // dB, and zero or a positive amount skips the shelf.
        highShelf(x, 37699.11f / sampleRate, deEssAmount);
    }
    if (smoothing) {
        smoothHighFrequencies(x, sampleRate, 10000.0f);
    }
}

}  // namespace sonorin

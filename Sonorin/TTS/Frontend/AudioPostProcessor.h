#pragma once
// In-place filters for synthesised speech, one channel of float samples at any rate:
// a one-pole high-pass against rumble, a one-pole low-pass that softens the top end, a
// high-shelf de-esser and the fixed chain of the three. No state is kept between calls.
#include <vector>

namespace sonorin {

struct AudioPostProcessor {
    AudioPostProcessor() = delete;

    // First-order high-pass; sample 0 is kept, the recursion starts from an output of 0.
    static void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz);
    // First-order low-pass; sample 0 is kept.
    static void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz);
    // High shelf (Audio EQ Cookbook, shelf slope 2Q = 1.414) of `reductionDb` above cutoffHz.
    static void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb);
    // Rumble removal at 80 Hz; de-essing at 6 kHz only for a negative deEssAmount;
    // smoothing at 10 kHz when asked.
    static void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount,
                                       bool smoothing);
};

}  // namespace sonorin

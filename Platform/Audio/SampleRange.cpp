#include "Platform/Audio/SampleRange.h"

#include <charconv>

namespace platform {

std::size_t firstSampleBeyondAudio(std::span<const float> samples) {
    const float* data = samples.data();
    const std::size_t n = samples.size();
    // Runs of a fixed length without an early exit, which the compiler turns into vector
    // compares; the sample itself is looked for only in a run that holds one.
    constexpr std::size_t kRun = 64;
    std::size_t i = 0;
    for (; i + kRun <= n; i += kRun) {
        unsigned beyond = 0;
        for (std::size_t j = 0; j < kRun; ++j) beyond |= !isAudioSample(data[i + j]);
        if (beyond) break;
    }
    for (; i < n; ++i)
        if (!isAudioSample(data[i])) return i;
    return n;
}

std::string sampleBeyondAudioReason(float value) {
    if (!std::isfinite(value)) return "holds a sample that is not a finite number";
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return "holds the sample " + std::string(digits, end) + ", more than a million times full scale";
}

std::size_t silenceSamplesBeyondAudio(std::span<float> samples) {
    std::size_t silenced = 0;
    for (std::size_t at = firstSampleBeyondAudio(samples); at < samples.size();
         at += 1 + firstSampleBeyondAudio(samples.subspan(at + 1))) {
        samples[at] = 0.0f;
        ++silenced;
    }
    return silenced;
}

}  // namespace platform

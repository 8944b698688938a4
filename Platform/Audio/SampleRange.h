#pragma once
// The range of values float audio can hold, and the check that keeps anything else out of
// the samples recognition receives.
//
// Full scale is ±1. Float recordings go beyond it only by a few units (overs before a
// limiter), and float files written from integer samples without scaling hold up to
// ±32768. A million times full scale is beyond anything a recording holds, yet far enough
// below the float range that no mix of channels, resampling filter or power spectrum of
// samples within it can overflow: a file of ±3e38 samples, finite as they are, turned into
// infinities and NaN in the first sum.
#include <cmath>
#include <cstddef>
#include <span>
#include <string>

namespace platform {

inline constexpr float kMaxSampleMagnitude = 1.0e6f;

// Whether a value is audio: finite and within ±kMaxSampleMagnitude.
inline bool isAudioSample(float value) { return std::fabs(value) <= kMaxSampleMagnitude; }

// The index of the first sample that is not audio; samples.size() when every one is.
std::size_t firstSampleBeyondAudio(std::span<const float> samples);

// What is wrong with a sample that is not audio, as the end of a sentence that names it
// ("frame 12 " + this): "holds a sample that is not a finite number", or "holds the sample
// 3e+38, more than a million times full scale".
std::string sampleBeyondAudioReason(float value);

// Sets every sample that is not audio to 0 and returns how many there were: a glitch of a
// capture device becomes a moment of silence instead of a value that no filter survives.
std::size_t silenceSamplesBeyondAudio(std::span<float> samples);

}  // namespace platform

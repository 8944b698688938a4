#pragma once
// Channel layouts and mixing of float samples: interleaved <-> planar, downmix to mono,
// and mixing through a matrix of gains. All functions throw std::invalid_argument when
// a channel count is below 1, a sample count is not a whole number of frames, or the
// planar channels differ in length.
//
// Sums are plain single-precision sums: samples that are audio (SampleRange.h, what the
// file readers and capture streams deliver) cannot overflow them, whatever the channel
// count; values near the float range (a caller's ±3e38) can.
#include <span>
#include <vector>

namespace platform {

// Interleaved samples with `channels` channels -> one vector per channel.
std::vector<std::vector<float>> deinterleave(std::span<const float> samples, int channels);

// One vector per channel (all the same length) -> interleaved samples.
std::vector<float> interleave(const std::vector<std::vector<float>>& channels);

// One channel (0-based) of interleaved samples; std::out_of_range for a bad index.
std::vector<float> extractChannel(std::span<const float> samples, int channels, int index);

// Mono by averaging: for each frame, the channels are summed in channel order in single
// precision and the sum multiplied by the single-precision reciprocal of the channel
// count. A mono input is returned as it is.
std::vector<float> downmixToMono(std::span<const float> samples, int channels);

// Mixes interleaved samples with `inputChannels` channels into `outputChannels`
// channels: output channel o of each frame is the sum over input channels i, in order,
// of gains[o * inputChannels + i] times input channel i (single precision). `gains`
// must hold outputChannels * inputChannels values (row per output channel).
// Example: stereo to mono keeping only the left channel: gains {1, 0}.
std::vector<float> mixChannels(std::span<const float> samples, int inputChannels, int outputChannels,
                               std::span<const float> gains);

}  // namespace platform

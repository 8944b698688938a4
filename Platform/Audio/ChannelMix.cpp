/*
 * Converts 32-bit float sample buffers between interleaved and planar layouts, picks out one
 * channel, averages to mono, and mixes through a gain matrix. Each function that takes interleaved
 * input first calls frameCount, which checks the channel count and that the samples form whole
 * frames, and then writes into a freshly built vector.
 */
#include "Platform/Audio/ChannelMix.h"

#include <stdexcept>
#include <string>

namespace platform {

namespace {

// Returns samples.size() / channels after validation. For example, 6 samples of 2 channels give 3
// frames, while 7 samples throw. An empty span gives 0 frames, so callers return empty results.
std::size_t frameCount(std::span<const float> samples, int channels) {
    if (channels < 1) throw std::invalid_argument("channel count must be at least 1, got " + std::to_string(channels));
    const auto c = static_cast<std::size_t>(channels);
    if (samples.size() % c != 0)
        throw std::invalid_argument(std::to_string(samples.size()) + " samples are not a whole number of " +
                                    std::to_string(channels) + "-channel frames");
    return samples.size() / c;
}

}  // namespace

std::vector<std::vector<float>> deinterleave(std::span<const float> samples, int channels) {
    const std::size_t frames = frameCount(samples, channels);
    const auto c = static_cast<std::size_t>(channels);
    // Builds c vectors of `frames` zeros each. Empty input therefore yields c empty vectors rather
    // than none.
    std::vector<std::vector<float>> result(c, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t k = 0; k < c; ++k) result[k][i] = samples[i * c + k];
    return result;
}

std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
    // This check must come before channels.front(), which would be undefined on an empty outer
    // vector.
    if (channels.empty()) throw std::invalid_argument("channel count must be at least 1, got 0");
    const std::size_t frames = channels.front().size();
    for (const auto& ch : channels)
        if (ch.size() != frames) throw std::invalid_argument("planar channels differ in length");
    const std::size_t c = channels.size();
    std::vector<float> result(frames * c);
    for (std::size_t k = 0; k < c; ++k)
        for (std::size_t i = 0; i < frames; ++i) result[i * c + k] = channels[k][i];
    return result;
}

std::vector<float> extractChannel(std::span<const float> samples, int channels, int index) {
    const std::size_t frames = frameCount(samples, channels);
    // The index is checked after frameCount, so a bad channel count throws invalid_argument before
    // any out_of_range.
    if (index < 0 || index >= channels) throw std::out_of_range("audio channel index out of range");
    const auto c = static_cast<std::size_t>(channels);
    std::vector<float> result(frames);
    for (std::size_t i = 0; i < frames; ++i) result[i] = samples[i * c + static_cast<std::size_t>(index)];
    return result;
}

std::vector<float> downmixToMono(std::span<const float> samples, int channels) {
    const std::size_t frames = frameCount(samples, channels);
    // Mono input is copied as it is, with no multiply by a scale of 1.
    if (channels == 1) return {samples.begin(), samples.end()};
    const auto c = static_cast<std::size_t>(channels);
    // Each sum is multiplied by the reciprocal. For 3 channels holding 1, 2 and 3, the sum is 6,
    // times 0.3333… gives about 2.
    const float scale = 1.0f / static_cast<float>(channels);
    std::vector<float> result(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < c; ++k) sum += samples[i * c + k];
        result[i] = sum * scale;
    }
    return result;
}

std::vector<float> mixChannels(std::span<const float> samples, int inputChannels, int outputChannels,
                               std::span<const float> gains) {
    const std::size_t frames = frameCount(samples, inputChannels);
    if (outputChannels < 1)
        throw std::invalid_argument("channel count must be at least 1, got " + std::to_string(outputChannels));
    const auto in = static_cast<std::size_t>(inputChannels);
    const auto out = static_cast<std::size_t>(outputChannels);
    // Stereo to mono, for example, needs 1 × 2 = 2 gains.
    if (gains.size() != in * out)
        throw std::invalid_argument("a " + std::to_string(outputChannels) + "x" + std::to_string(inputChannels) +
                                    " mix needs " + std::to_string(in * out) + " gains, got " +
                                    std::to_string(gains.size()));
    std::vector<float> result(frames * out);
    for (std::size_t i = 0; i < frames; ++i) {
        const float* frame = samples.data() + i * in;
        for (std::size_t o = 0; o < out; ++o) {
            // Row o of the gain matrix starts at o * in and holds one gain per input channel.
            const float* row = gains.data() + o * in;
            float sum = 0.0f;
            for (std::size_t k = 0; k < in; ++k) sum += row[k] * frame[k];
            result[i * out + o] = sum;
        }
    }
    return result;
}

}  // namespace platform

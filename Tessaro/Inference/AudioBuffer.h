#pragma once
// A small PCM buffer: a format, a frame capacity, a frame length and one float sample
// array per channel.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessaro {

struct PcmFormat {
    double sampleRate = 16000;
    int channels = 1;
    bool operator==(const PcmFormat&) const = default;
};

class PcmBuffer {
public:
    PcmBuffer() = default;
    // Zero-filled storage for `capacity` frames of every channel; length 0.
    PcmBuffer(PcmFormat format, std::size_t capacity);

    const PcmFormat& format() const { return format_; }
    std::size_t frameCapacity() const { return capacity_; }
    std::size_t frameLength() const { return length_; }
    // Clamped to the capacity.
    void setFrameLength(std::size_t length);
    // False for a buffer without channels (nothing to read or write).
    bool hasFloatChannelData() const { return !channels_.empty(); }
    std::span<float> channel(int index) { return channels_.at(static_cast<std::size_t>(index)); }
    std::span<const float> channel(int index) const { return channels_.at(static_cast<std::size_t>(index)); }
    // The first `frameLength` samples of a channel.
    std::span<const float> samples(int index) const { return channel(index).first(length_); }

    // Appends `frameCount` frames of `other` from `startingFrame` (the first channel's
    // samples) at the end of this buffer. False, unchanged, when the formats differ, when
    // the source holds too little audio (also for a negative start) or either buffer has
    // no channel data; when this buffer lacks room it appends what fits.
    bool appendContents(const PcmBuffer& other, std::int64_t startingFrame, std::uint32_t frameCount);

private:
    PcmFormat format_;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
    std::vector<std::vector<float>> channels_;
};

}  // namespace tessaro

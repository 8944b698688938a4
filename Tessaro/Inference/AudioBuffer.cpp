/*
 * Implements the PCM buffer: construction zero-fills planar storage for every channel, frame
 * lengths are clamped to capacity, and appendContents copies a checked range of another buffer's
 * first channel onto the end, growing the length but never the capacity.
 */
#include "Tessaro/Inference/AudioBuffer.h"

#include <algorithm>

#include "Keelward/Hub/Logging.h"

namespace tessaro {

PcmBuffer::PcmBuffer(PcmFormat format, std::size_t capacity) : format_(format), capacity_(capacity) {
    channels_.resize(static_cast<std::size_t>(std::max(format.channels, 0)));
    for (auto& channel : channels_) channel.assign(capacity, 0.0f);
}

void PcmBuffer::setFrameLength(std::size_t length) { length_ = std::min(length, capacity_); }

bool PcmBuffer::appendContents(const PcmBuffer& other, std::int64_t startingFrame, std::uint32_t frameCount) {
    if (!(format_ == other.format_)) {
        keelward::Logging::debug("Format mismatch");
        return false;
    }
    // The bound is summed in 64 bits so a large start plus frameCount cannot wrap; e.g. start 100
    // and count 50 need the source to hold at least 150 frames.
    if (startingFrame < 0 ||
        static_cast<std::uint64_t>(startingFrame) + frameCount > static_cast<std::uint64_t>(other.length_)) {
        keelward::Logging::error("Insufficient audio in buffer");
        return false;
    }
    if (!hasFloatChannelData() || !other.hasFloatChannelData()) {
        keelward::Logging::error("Failed to access float channel data");
        return false;
    }
    std::size_t count = frameCount;
    if (length_ + count > capacity_) {
        keelward::Logging::debug("Insufficient space in buffer, reducing frame count to fit");
        // The length never exceeds the capacity, so this cannot wrap; a full buffer trims count to
        // 0 and still returns true.
        count = capacity_ - length_;
    }
    const float* from = other.channels_[0].data() + startingFrame;
    std::copy(from, from + count, channels_[0].begin() + static_cast<std::ptrdiff_t>(length_));
    length_ += count;
    return true;
}

}  // namespace tessaro

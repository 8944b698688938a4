#pragma once
// Turns the capture tap's buffers, in the input device's own format, into 16 kHz mono
// 32-bit float samples: several channels are averaged into one, then the rate is
// converted as one continuous stream (libsoxr), so the concatenation of every
// resample() result and the flush() result is the whole converted recording, with no
// gap or repetition at buffer boundaries.
//
// One resampler belongs to one capture engine. The tap calls resample() on the capture
// thread; the recorder's stop calls flush() once on the main thread. After the flush the
// resampler is finished for good and drops (with a fault log) any buffer still arriving.
// No error leaves it: a failed conversion is logged and yields an empty list.
#include <cstddef>
#include <memory>
#include <vector>

#include "Platform/Audio/Capture.h"

namespace voxelle {

class AudioResampler {
public:
    // 16000 Hz, one channel, 32-bit float.
    static const platform::AudioFormat& targetFormat();

    // None when no converter exists from `input` to the target format (a rate that is not
    // positive and finite, or no channels).
    static std::unique_ptr<AudioResampler> make(const platform::AudioFormat& input);

    ~AudioResampler();
    AudioResampler(const AudioResampler&) = delete;
    AudioResampler& operator=(const AudioResampler&) = delete;

    // The 16 kHz mono samples produced for this buffer (possibly empty). An empty buffer
    // returns at once without taking the lock.
    std::vector<float> resample(const platform::AudioBlock& buffer);
    // The samples still held inside the converter; finishes the resampler. A second call
    // returns an empty list.
    std::vector<float> flush();

    bool isFinished() const;
    const platform::AudioFormat& inputFormat() const;

    // Room reserved for one buffer's output: the whole part of 16000 ÷ rate × frames,
    // plus 64 (a 4096-frame buffer at 48 kHz gives 1429). A capacity that does not fit
    // an unsigned 32-bit frame count ends the program.
    static std::size_t outputCapacity(double sampleRate, std::size_t frames);

private:
    explicit AudioResampler(const platform::AudioFormat& input);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace voxelle

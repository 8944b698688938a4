/*
 * Implements the converter declared in the header. Each resampler holds its input format, a mutex,
 * a one-channel streaming converter from the input rate to 16 kHz, and a finished flag. resample()
 * and flush() both take the mutex, so the capture thread's pushes and the main thread's flush
 * never overlap inside the converter. Buffers with several channels are downmixed before being
 * pushed, which is why the converter is built for a single channel. A format mismatch or a
 * converter exception is caught, logged, and turned into an empty result.
 */
#include "Voxelle/Core/AudioResampler.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <span>

#include "Platform/Audio/ChannelMix.h"
#include "Platform/Audio/Resampler.h"
#include "Platform/Core/NumberFormat.h"
#include "Platform/Log/Log.h"

namespace voxelle {

namespace {
const platform::Logger& resamplerLogger() {
    static const platform::Logger l("com.voxelle.mac", "AudioResampler");
    return l;
}
}  // namespace

struct AudioResampler::Impl {
    platform::AudioFormat input;
    std::mutex lock;
    platform::StreamingResampler converter;
    // Guarded by `lock`; only flush() sets it, and nothing clears it.
    bool finished = false;

    explicit Impl(const platform::AudioFormat& format)
        : input(format), converter(format.sampleRate, targetFormat().sampleRate, 1) {}
};

const platform::AudioFormat& AudioResampler::targetFormat() {
    static const platform::AudioFormat format{16000.0, 1};
    return format;
}

std::unique_ptr<AudioResampler> AudioResampler::make(const platform::AudioFormat& input) {
    // An invalid format is rejected before any converter is built; a converter that throws
    // ResamplerError while being constructed also yields null.
    if (!input.isValid()) return nullptr;
    try {
        return std::unique_ptr<AudioResampler>(new AudioResampler(input));
    } catch (const platform::ResamplerError&) {
        return nullptr;
    }
}

AudioResampler::AudioResampler(const platform::AudioFormat& input) : impl_(std::make_unique<Impl>(input)) {}
AudioResampler::~AudioResampler() = default;

std::size_t AudioResampler::outputCapacity(double sampleRate, std::size_t frames) {
    // The whole part of 16000 ÷ rate × frames, plus 64: 44.1 kHz with 4096 frames gives 1486 + 64
    // = 1550. The negated comparison below also rejects NaN, not only negative values.
    const double exact = std::floor(targetFormat().sampleRate / sampleRate * static_cast<double>(frames)) + 64.0;
    if (!(exact >= 0) || exact > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        std::fprintf(stderr, "AudioResampler: output capacity %f does not fit a frame count\n", exact);
        std::abort();
    }
    return static_cast<std::size_t>(exact);
}

std::vector<float> AudioResampler::resample(const platform::AudioBlock& buffer) {
    if (buffer.samples.empty() || buffer.frames() == 0) return {};
    std::lock_guard guard(impl_->lock);
    // Checked under the lock, so a buffer that races with flush() either converts fully before it
    // or is dropped after it.
    if (impl_->finished) {
        resamplerLogger().fault("resample called after flush \u2014 dropping a late buffer");
        return {};
    }
    try {
        // The buffer must carry exactly the format given to make(); a mismatch is thrown into the
        // catch below, logged, and returned as an empty list.
        if (buffer.format != impl_->input)
            throw std::runtime_error("the buffer's format (" + platform::formatNumber(buffer.format.sampleRate) + " Hz, " +
                                     std::to_string(buffer.format.channels) +
                                     " channels) is not the converter's input format");
        std::vector<float> out;
        // Only a capacity hint: the converter appends to `out`, and the vector can still grow past
        // it.
        out.reserve(outputCapacity(buffer.format.sampleRate, buffer.frames()));
        if (buffer.format.channels == 1) {
            impl_->converter.push(buffer.samples, out);
        } else {
            const std::vector<float> mono = platform::downmixToMono(buffer.samples, buffer.format.channels);
            impl_->converter.push(mono, out);
        }
        return out;
    } catch (const std::exception& e) {
        resamplerLogger().error(std::string("Conversion failed: ") + e.what());
        return {};
    }
}

std::vector<float> AudioResampler::flush() {
    std::lock_guard guard(impl_->lock);
    if (impl_->finished) return {};
    // Set before the converter drains, so even a failing flush leaves the resampler finished and a
    // second call returns empty.
    impl_->finished = true;
    try {
        return impl_->converter.flush();
    } catch (const std::exception& e) {
        resamplerLogger().error(std::string("Flush failed: ") + e.what());
        return {};
    }
}

bool AudioResampler::isFinished() const {
    std::lock_guard guard(impl_->lock);
    return impl_->finished;
}

const platform::AudioFormat& AudioResampler::inputFormat() const { return impl_->input; }

}  // namespace voxelle

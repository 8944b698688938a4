#include "Platform/Audio/Resampler.h"

#include <soxr.h>

#include "Platform/Audio/SampleRange.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>

namespace platform {

namespace {

std::string resamplerErrorMessage(ResamplerError::Kind kind, const std::string& detail) {
    using Kind = ResamplerError::Kind;
    std::string head;
    switch (kind) {
        case Kind::invalidArguments:
        case Kind::notAudio: head = "Invalid resampling request"; break;
        case Kind::pushAfterFlush: head = "Audio pushed into a resampler that was already flushed"; break;
        case Kind::flushedTwice: head = "Resampler flushed twice"; break;
        case Kind::conversionFailed: head = "Resampling failed"; break;
    }
    return detail.empty() ? head : head + ": " + detail;
}

unsigned long soxrRecipe(ResampleQuality quality) {
    switch (quality) {
        case ResampleQuality::quick: return SOXR_QQ;
        case ResampleQuality::low: return SOXR_LQ;
        case ResampleQuality::medium: return SOXR_MQ;
        case ResampleQuality::high: return SOXR_HQ;
        case ResampleQuality::veryHigh: return SOXR_VHQ;
    }
    return SOXR_HQ;
}

void checkRate(double rate, const char* which) {
    if (!std::isfinite(rate) || rate <= 0)
        throw ResamplerError(ResamplerError::Kind::invalidArguments,
                             std::string(which) + " sample rate must be positive and finite");
}

// A rate in hertz as its shortest exact digits: "1", "999.5".
std::string hertz(double rate) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, rate).ptr;
    return std::string(text, end) + " Hz";
}

[[noreturn]] void resamplerOutOfMemory() {
    throw ResamplerError(ResamplerError::Kind::conversionFailed, "not enough memory for the converted audio");
}

void checkChannels(int channels) {
    if (channels < 1)
        throw ResamplerError(ResamplerError::Kind::invalidArguments,
                             "channel count must be at least 1, got " + std::to_string(channels));
}

void checkWholeFrames(std::size_t samples, int channels) {
    if (samples % static_cast<std::size_t>(channels) != 0)
        throw ResamplerError(ResamplerError::Kind::invalidArguments,
                             std::to_string(samples) + " samples are not a whole number of " +
                                 std::to_string(channels) + "-channel frames");
}

// Refuses samples that are not audio (SampleRange.h) before the filter takes any: a
// finite ±3e38 overflows its sums, and NaN or an infinity spreads over every output the
// filter's length reaches. `firstFrame` is the stream position of the first frame.
void requireAudio(std::span<const float> samples, int channels, std::int64_t firstFrame) {
    const std::size_t at = firstSampleBeyondAudio(samples);
    if (at == samples.size()) return;
    throw ResamplerError(ResamplerError::Kind::notAudio,
                         "frame " + std::to_string(firstFrame + static_cast<std::int64_t>(at / static_cast<std::size_t>(channels))) +
                             " " + sampleBeyondAudioReason(samples[at]));
}

}  // namespace

ResamplerError::ResamplerError(Kind kind, std::string detail)
    : std::runtime_error(resamplerErrorMessage(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

void checkRates(double fromRate, double toRate) {
    checkRate(fromRate, "source");
    checkRate(toRate, "target");
    if (fromRate > kHighestRate)
        throw ResamplerError(ResamplerError::Kind::invalidArguments,
                             "source sample rate " + hertz(fromRate) + " is above " + hertz(kHighestRate) +
                                 ", the highest rate audio is converted from");
    if (toRate > kHighestRate)
        throw ResamplerError(ResamplerError::Kind::invalidArguments,
                             "target sample rate " + hertz(toRate) + " is above " + hertz(kHighestRate) +
                                 ", the highest rate audio is converted to");
    if (fromRate != toRate && fromRate < kLowestSourceRate)
        throw ResamplerError(ResamplerError::Kind::invalidArguments,
                             "source sample rate " + hertz(fromRate) + " is below " + hertz(kLowestSourceRate) +
                                 ", the lowest rate audio is converted from");
}

struct StreamingResampler::Impl {
    double fromRate = 0;
    double toRate = 0;
    int channels = 1;
    soxr_t soxr = nullptr;  // null when the rates are equal (samples pass through)
    bool finished = false;
    std::int64_t framesIn = 0;
    std::int64_t framesOut = 0;

    ~Impl() {
        if (soxr) soxr_delete(soxr);
    }

    double ratio() const { return toRate / fromRate; }

    // Runs the filter over `frames` frames at `in` (null: end of input) and appends what
    // it emits to `out`, until all input is taken and the filter has nothing more to give.
    // The input goes in blocks that make about kBlockFrames frames each, with room for
    // what they make: room for the whole rest of a long input at every call, cleared and
    // given back each time the filter took only part of it, made upsampling a minute of
    // audio take seconds.
    //
    // With `checkBlocks`, each block's samples are checked (requireAudio) just before the
    // filter takes them, while they are in the cache, rather than in a pass of their own
    // over the whole input; a refusal then leaves the stream part way through the input.
    void process(const float* in, std::size_t frames, std::vector<float>& out, bool checkBlocks = false) {
        constexpr std::size_t kBlockFrames = 16384;
        const auto c = static_cast<std::size_t>(channels);
        const auto perBlock = std::max<std::size_t>(
            1, static_cast<std::size_t>(static_cast<double>(kBlockFrames) / std::max(ratio(), 1.0)));
        std::size_t consumed = 0;
        std::size_t checked = 0;
        for (;;) {
            const std::size_t feed = std::min(frames - consumed, perBlock);
            if (checkBlocks && in && consumed + feed > checked) {
                requireAudio(std::span<const float>(in + checked * c, (consumed + feed - checked) * c), channels,
                             framesIn + static_cast<std::int64_t>(checked));
                checked = consumed + feed;
            }
            const std::size_t capacity =
                std::max<std::size_t>(static_cast<std::size_t>(std::ceil(static_cast<double>(feed) * ratio())) + 64,
                                      in ? 64 : 4096);
            const std::size_t start = out.size();
            out.resize(start + capacity * c);
            std::size_t idone = 0;
            std::size_t odone = 0;
            const soxr_error_t error = soxr_process(soxr, in ? in + consumed * c : nullptr, feed,
                                                    in ? &idone : nullptr, out.data() + start, capacity, &odone);
            out.resize(start + odone * c);
            if (error) throw ResamplerError(ResamplerError::Kind::conversionFailed, error);
            consumed += idone;
            if (consumed >= frames && odone < capacity) return;
        }
    }
};

StreamingResampler::StreamingResampler(double fromRate, double toRate, int channels, ResampleQuality quality)
    : impl_(std::make_unique<Impl>()) {
    checkRates(fromRate, toRate);
    checkChannels(channels);
    impl_->fromRate = fromRate;
    impl_->toRate = toRate;
    impl_->channels = channels;
    if (fromRate == toRate) return;

    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(soxrRecipe(quality), 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    impl_->soxr = soxr_create(fromRate, toRate, static_cast<unsigned>(channels), &error, &io, &q, &runtime);
    if (error || !impl_->soxr) {
        if (impl_->soxr) soxr_delete(impl_->soxr);
        impl_->soxr = nullptr;
        throw ResamplerError(ResamplerError::Kind::conversionFailed, error ? error : "no resampler");
    }
}

StreamingResampler::~StreamingResampler() = default;
StreamingResampler::StreamingResampler(StreamingResampler&&) noexcept = default;
StreamingResampler& StreamingResampler::operator=(StreamingResampler&&) noexcept = default;

void StreamingResampler::push(std::span<const float> samples, std::vector<float>& out) {
    if (impl_->finished) throw ResamplerError(ResamplerError::Kind::pushAfterFlush);
    checkWholeFrames(samples.size(), impl_->channels);
    if (samples.empty()) return;
    requireAudio(samples, impl_->channels, impl_->framesIn);
    const std::size_t frames = samples.size() / static_cast<std::size_t>(impl_->channels);
    const std::size_t before = out.size();
    try {
        if (!impl_->soxr) {
            out.insert(out.end(), samples.begin(), samples.end());
        } else {
            impl_->process(samples.data(), frames, out);
        }
    } catch (const std::bad_alloc&) {
        out.resize(before);
        resamplerOutOfMemory();
    }
    impl_->framesIn += static_cast<std::int64_t>(frames);
    impl_->framesOut += static_cast<std::int64_t>((out.size() - before) / static_cast<std::size_t>(impl_->channels));
}

std::vector<float> StreamingResampler::push(std::span<const float> samples) {
    std::vector<float> out;
    push(samples, out);
    return out;
}

std::vector<float> StreamingResampler::flush() {
    if (impl_->finished) throw ResamplerError(ResamplerError::Kind::flushedTwice);
    impl_->finished = true;
    std::vector<float> out;
    if (!impl_->soxr) return out;
    try {
        impl_->process(nullptr, 0, out);
    } catch (const std::bad_alloc&) {
        resamplerOutOfMemory();
    }

    // The stream's length is fixed by the number of frames pushed, whatever the block
    // sizes: trim what the filter emitted past it, or complete it with silence.
    const auto c = static_cast<std::size_t>(impl_->channels);
    const auto expected = static_cast<std::int64_t>(
        std::floor(static_cast<double>(impl_->framesIn) * impl_->toRate / impl_->fromRate + 0.5));
    const std::int64_t total = impl_->framesOut + static_cast<std::int64_t>(out.size() / c);
    if (total > expected) {
        const auto excess = static_cast<std::size_t>(std::min<std::int64_t>(total - expected,
                                                                             static_cast<std::int64_t>(out.size() / c)));
        out.resize(out.size() - excess * c);
    } else if (total < expected) {
        try {
            out.resize(out.size() + static_cast<std::size_t>(expected - total) * c, 0.0f);
        } catch (const std::bad_alloc&) {
            resamplerOutOfMemory();
        }
    }
    impl_->framesOut += static_cast<std::int64_t>(out.size() / c);
    return out;
}

bool StreamingResampler::isFinished() const { return impl_->finished; }
double StreamingResampler::fromRate() const { return impl_->fromRate; }
double StreamingResampler::toRate() const { return impl_->toRate; }
int StreamingResampler::channels() const { return impl_->channels; }
std::int64_t StreamingResampler::framesIn() const { return impl_->framesIn; }
std::int64_t StreamingResampler::framesOut() const { return impl_->framesOut; }

std::vector<float> resample(std::span<const float> samples, int channels, double fromRate, double toRate,
                            ResampleQuality quality) {
    checkRates(fromRate, toRate);
    checkChannels(channels);
    checkWholeFrames(samples.size(), channels);
    if (samples.empty()) return {};
    try {
        if (fromRate == toRate) {
            // Checked and copied block by block, each block while it is in the cache.
            std::vector<float> out;
            out.reserve(samples.size());
            const auto c = static_cast<std::size_t>(channels);
            const std::size_t blockSamples = 16384 * c;
            for (std::size_t at = 0; at < samples.size(); at += blockSamples) {
                const auto block = samples.subspan(at, std::min(blockSamples, samples.size() - at));
                requireAudio(block, channels, static_cast<std::int64_t>(at / c));
                out.insert(out.end(), block.begin(), block.end());
            }
            return out;
        }

        StreamingResampler stream(fromRate, toRate, channels, quality);
        std::vector<float> out;
        const double expected = std::floor(static_cast<double>(samples.size()) * toRate / fromRate + 0.5);
        out.reserve(static_cast<std::size_t>(expected) + 64 * static_cast<std::size_t>(channels));
        // The stream is dropped when a block is refused, so each block is checked as the
        // filter takes it instead of all of them before.
        stream.impl_->process(samples.data(), samples.size() / static_cast<std::size_t>(channels), out, true);
        stream.impl_->framesIn += static_cast<std::int64_t>(samples.size() / static_cast<std::size_t>(channels));
        stream.impl_->framesOut += static_cast<std::int64_t>(out.size() / static_cast<std::size_t>(channels));
        std::vector<float> tail = stream.flush();
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    } catch (const std::bad_alloc&) {
        resamplerOutOfMemory();
    }
}

}  // namespace platform

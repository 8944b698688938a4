#pragma once
// Sample-rate conversion of float audio over libsoxr, in one call or as a stream.
//
// The default quality is libsoxr's "high quality" recipe (SOXR_HQ): 20-bit precision
// (about 120 dB of stop-band rejection), linear phase, pass band up to 91.3% of the
// lower Nyquist frequency. The filter runs on one thread.
//
// Length: feeding N input frames and flushing yields exactly round(N * toRate / fromRate)
// output frames (halves rounded up), whatever the block sizes, so one-shot and streaming
// conversions agree in length and both are within half a sample of the exact ratio.
// Equal rates pass the samples through unchanged.
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

enum class ResampleQuality {
    quick,     // SOXR_QQ: cubic interpolation, for previews only
    low,       // SOXR_LQ: 16-bit precision, 80% band width
    medium,    // SOXR_MQ: 16-bit precision, 91.3% band width
    high,      // SOXR_HQ: 20-bit precision, 91.3% band width (the default)
    veryHigh,  // SOXR_VHQ: 28-bit precision, 91.3% band width
};

class ResamplerError : public std::runtime_error {
public:
    enum class Kind {
        invalidArguments,  // a rate out of bounds (see checkRates), no channels, partial frames
        pushAfterFlush,    // samples pushed into a stream that was already flushed
        flushedTwice,      // a second flush of the same stream
        conversionFailed,  // libsoxr refused to build or run the filter
        notAudio,          // a sample that is not audio (SampleRange.h); the message names its frame
    };

    ResamplerError(Kind kind, std::string detail = {});

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

// The lowest rate audio is converted from. No recording of speech or music is sampled
// below 1 kHz (telephone speech is 8 kHz), but a file's header may claim any rate, and
// from 1 Hz every sample would become 16,000 samples at 16 kHz: a few kilobytes of file
// would ask for gigabytes. From this rate up, a conversion to R Hz makes at most
// R / 1000 samples of each input sample.
inline constexpr double kLowestSourceRate = 1000;

// The highest rate audio is converted from or to: 768 kHz, the highest rate recording
// interfaces offer. A target rate sizes the output: at 1e9 Hz every 16 kHz sample would
// become 62,500 samples, and near 1e24 Hz no memory or integer holds the count. With
// both bounds a conversion makes at most 768 samples of each input sample.
inline constexpr double kHighestRate = 768000;

// The rates' check of every conversion here, for callers that size buffers from the
// rates' ratio before converting: both rates positive, finite and at most kHighestRate,
// and, when they differ, the source rate at least kLowestSourceRate (equal rates pass
// the samples through, at any rate up to kHighestRate). Throws ResamplerError
// (invalidArguments) naming the rate refused.
void checkRates(double fromRate, double toRate);

// Converts interleaved `samples` with `channels` channels from `fromRate` to `toRate`
// (hertz, see checkRates), including the filter's tail. An empty input gives an empty
// output. Samples that are not audio (NaN, infinities, values beyond a million times full
// scale: SampleRange.h) are refused, at equal rates too, so that what comes out is always
// finite: notAudio, "Invalid resampling request: frame 12 holds the sample 3e+38, more than
// a million times full scale". Each block is checked just before the filter takes it, while
// it is in the cache. Throws ResamplerError; running out of memory is conversionFailed.
std::vector<float> resample(std::span<const float> samples, int channels, double fromRate, double toRate,
                            ResampleQuality quality = ResampleQuality::high);

// A conversion fed block by block (for instance by a capture callback). Push blocks of
// any size, including empty ones; the concatenation of every push result and the flush
// result is the whole converted stream, with no gap or repetition at block boundaries,
// and equal (within the filter's rounding) to resample() of the concatenated input.
// Flush exactly once, at the end. Not safe for concurrent use: callers that push from
// one thread and flush from another hold their own lock.
class StreamingResampler {
public:
    // Throws ResamplerError (invalidArguments, see checkRates; conversionFailed).
    StreamingResampler(double fromRate, double toRate, int channels = 1,
                       ResampleQuality quality = ResampleQuality::high);
    ~StreamingResampler();
    StreamingResampler(StreamingResampler&&) noexcept;
    StreamingResampler& operator=(StreamingResampler&&) noexcept;
    StreamingResampler(const StreamingResampler&) = delete;
    StreamingResampler& operator=(const StreamingResampler&) = delete;

    // Converts one block of interleaved samples (a whole number of frames) and returns
    // what the filter can emit so far. A block holding a sample that is not audio is
    // refused whole, as resample() refuses it (notAudio, the frame counted from the
    // stream's start), and the stream goes on as if it had not been pushed. Throws
    // ResamplerError (pushAfterFlush, invalidArguments, notAudio, conversionFailed, also
    // for running out of memory).
    std::vector<float> push(std::span<const float> samples);
    // The same, appending to `out`.
    void push(std::span<const float> samples, std::vector<float>& out);

    // Ends the stream and returns the samples the filter still holds. Afterwards the
    // resampler is finished for good. Throws ResamplerError (flushedTwice;
    // conversionFailed for running out of memory).
    std::vector<float> flush();

    bool isFinished() const;
    double fromRate() const;
    double toRate() const;
    int channels() const;
    // Frames pushed and frames returned so far.
    std::int64_t framesIn() const;
    std::int64_t framesOut() const;

private:
    friend std::vector<float> resample(std::span<const float>, int, double, double, ResampleQuality);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform

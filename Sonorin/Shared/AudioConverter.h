#pragma once
// Audio of any format to mono 32-bit float samples at the target rate (16 kHz unless
// told otherwise): PCM buffers, audio files and sample arrays.
//
// Conversion rules:
// - one or two channels take the band-limited path: mono first (two channels are
//   averaged: (left + right) / 2 in single precision), then a high-quality resampler
//   (libsoxr, 20-bit precision, linear phase) whose output holds round(N × to / from)
//   samples including the filter's tail;
// - buffers of three or more channels take the linear path: the channel average, then
//   linear interpolation at the rate ratio (integer part of N ÷ ratio samples);
// - files are read in chunks of about a second, reduced to mono per chunk (channel
//   average) and resampled once at the end;
// - audio is converted from 1 kHz (platform::kLowestSourceRate) up: a lower source rate
//   (a file's header may claim 1 Hz) would make thousands of output samples of each
//   input sample, and fails with conversionFailed naming the rate (at any rate, equal
//   source and target rates pass the samples through);
// - what a conversion returns is always finite: samples that are not audio (NaN,
//   infinities, values beyond a million times full scale, platform::kMaxSampleMagnitude)
//   are refused before anything is mixed or filtered, since ±3e38 overflows the first
//   sum. Buffers and arrays fail with conversionFailed naming the frame (and the channel
//   of a buffer of several), e.g. "Audio conversion failed: frame 12 of channel 1 holds
//   the sample 3e+38, more than a million times full scale"; files fail as damaged files
//   of the audio layer (platform::AudioFileError, naming the file). A buffer already in
//   the target format and an array at the target rate are handed back as they are;
// - no operation lets std::bad_alloc out: running out of memory is failedToCreateBuffer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonorin/Shared/AppLogger.h"

namespace platform {
struct AudioBlock;
}

namespace sonorin {

struct AudioFormat {
    enum class CommonFormat { float32, float64, int16, int32 };
    double sampleRate = 16000;
    int channelCount = 1;
    CommonFormat commonFormat = CommonFormat::float32;
    bool interleaved = false;

    // 32-bit float, non-interleaved, at `sampleRate` with `channels` channels.
    static AudioFormat standard(double sampleRate, int channels = 1) {
        return AudioFormat{sampleRate, channels, CommonFormat::float32, false};
    }
    bool operator==(const AudioFormat&) const = default;
};

// A block of PCM audio: one float vector per channel (all of frameLength samples), in
// the format it was captured or read in. A buffer without float channel data has no
// channel vectors. Converting a buffer whose channels differ in length fails with
// conversionFailed ("Channel buffers differ in length").
struct AudioPCMBuffer {
    AudioFormat format;
    std::vector<std::vector<float>> channelData;

    std::int64_t frameLength() const {
        return channelData.empty() ? 0 : static_cast<std::int64_t>(channelData.front().size());
    }
    bool hasFloatChannelData() const { return !channelData.empty(); }
    // A buffer from interleaved samples with `channels` channels.
    static AudioPCMBuffer fromInterleaved(std::span<const float> samples, double sampleRate, int channels);
    static AudioPCMBuffer mono(std::vector<float> samples, double sampleRate);
};

class AudioConverterError : public std::runtime_error {
public:
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };
    // "Audio conversion failed: " + underlying, or "Unknown error" without one.
    static AudioConverterError conversionFailed(std::optional<std::string> underlying);
    // "Failed to copy samples from CMSampleBuffer (status: " + status + ")"
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    explicit AudioConverterError(Kind kind);

    Kind kind() const { return kind_; }

private:
    AudioConverterError(Kind kind, std::string what);
    Kind kind_;
};

class AudioConverter {
public:
    // The given target format, or 32-bit float mono non-interleaved at 16000 Hz.
    explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt, bool debug = false);
    // 32-bit float mono non-interleaved at `sampleRate`.
    explicit AudioConverter(double sampleRate, bool debug = false);

    const AudioFormat& targetFormat() const { return targetFormat_; }
    bool debug() const { return debug_; }
    const AppLogger& logger() const { return logger_; }

    // The whole file as mono float samples at the target rate. Errors of opening and
    // reading the file (platform::AudioFileError) pass through unchanged; a file that
    // would hold more than platform::kMaxWholeFileSamples, as read or at the target rate,
    // is refused as too long (AudioFileError tooLong), before any sample is read when its
    // header says so.
    std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    // A buffer already in the target format is copied (channel 0); any other is converted.
    std::vector<float> resampleBuffer(const AudioPCMBuffer& buffer) const;
    // Mono samples at `sampleRate` to the target rate.
    std::vector<float> resample(const std::vector<float>& samples, double sampleRate) const;

    // Captured blocks of the audio layer (Platform/Audio/Capture.h: interleaved float at
    // the device's own rate and channel count) stand for captured media sample buffers.
    // The block as a PCM buffer in its own format. Throws sampleBufferFormatMissing for a
    // block without a format (rate or channel count 0), failedToCreateSourceFormat for a
    // format no buffer can hold (a negative or non-finite rate, a negative channel count)
    // and sampleBufferCopyFailed when the samples do not fill whole frames (the status is
    // the number of samples left over).
    AudioPCMBuffer extractAVAudioPCMBuffer(const platform::AudioBlock& block) const;
    // The block converted to the target format, always through convertBuffer (also when
    // it is in the target format already).
    std::vector<float> resampleSampleBuffer(const platform::AudioBlock& block) const;

    bool isTargetFormat(const AudioFormat& format) const;
    std::vector<float> convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& format) const;
    std::vector<float> linearResample(const AudioPCMBuffer& buffer, const AudioFormat& format) const;
    std::vector<float> resampleWithAVAudio(const std::vector<float>& samples, double from, double to) const;
    std::vector<float> extractMonoFloat32(const AudioPCMBuffer& buffer) const;

private:
    // The operations' bodies; the public members turn std::bad_alloc into
    // failedToCreateBuffer around them.
    std::vector<float> resampleAudioFileWithin(const std::filesystem::path& path) const;
    AudioPCMBuffer extractAVAudioPCMBufferWithin(const platform::AudioBlock& block) const;
    std::vector<float> convertBufferWithin(const AudioPCMBuffer& buffer, const AudioFormat& format) const;
    std::vector<float> linearResampleWithin(const AudioPCMBuffer& buffer, const AudioFormat& format) const;
    std::vector<float> resampleWithAVAudioWithin(const std::vector<float>& samples, double from, double to) const;

    AppLogger logger_;
    AudioFormat targetFormat_;
    bool debug_;
};

namespace AudioWAV {
// A 16-bit PCM mono WAV file: 44-byte header, then each sample s as
// trunc(clamp(s, −1, 1) × 32767) (32767 for s ≥ 1 and for NaN). With `normalize` the
// samples are first divided by their peak (when it is above 0). Throws
// std::invalid_argument when the rate or the data size does not fit the header.
std::vector<std::uint8_t> data(const std::vector<float>& samples, double sampleRate, bool normalize);
}  // namespace AudioWAV

}  // namespace sonorin

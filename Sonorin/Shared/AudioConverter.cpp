#include "Sonorin/Shared/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/Capture.h"
#include "Platform/Audio/ChannelMix.h"
#include "Platform/Audio/Resampler.h"
#include "Platform/Audio/SampleRange.h"
#include "Sonorin/Shared/Internal.h"
#include "Platform/Core/NumberFormat.h"

namespace sonorin {

// ---- buffers

AudioPCMBuffer AudioPCMBuffer::fromInterleaved(std::span<const float> samples, double sampleRate, int channels) {
    AudioPCMBuffer b;
    b.format = AudioFormat::standard(sampleRate, channels);
    b.channelData = platform::deinterleave(samples, channels);
    return b;
}

AudioPCMBuffer AudioPCMBuffer::mono(std::vector<float> samples, double sampleRate) {
    AudioPCMBuffer b;
    b.format = AudioFormat::standard(sampleRate, 1);
    b.channelData.push_back(std::move(samples));
    return b;
}

// ---- errors

namespace {
const char* sentence(AudioConverterError::Kind kind) {
    switch (kind) {
        case AudioConverterError::Kind::conversionFailed: return "Audio conversion failed: Unknown error";
        case AudioConverterError::Kind::sampleBufferCopyFailed: return "Failed to copy samples from CMSampleBuffer";
        case AudioConverterError::Kind::failedToCreateConverter: return "Failed to create audio converter";
        case AudioConverterError::Kind::failedToCreateBuffer: return "Failed to create conversion buffer";
        case AudioConverterError::Kind::sampleBufferFormatMissing:
            return "Sample buffer is missing a valid audio format description.";
        case AudioConverterError::Kind::failedToCreateSourceFormat:
            return "Failed to create a source audio format description for CMSampleBuffer.";
    }
    return "";
}
}  // namespace

AudioConverterError::AudioConverterError(Kind kind, std::string what) : std::runtime_error(std::move(what)), kind_(kind) {}
AudioConverterError::AudioConverterError(Kind kind) : AudioConverterError(kind, sentence(kind)) {}

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
    return AudioConverterError(Kind::conversionFailed, "Audio conversion failed: " + underlying.value_or("Unknown error"));
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    return AudioConverterError(Kind::sampleBufferCopyFailed,
                               "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")");
}

// ---- converter

namespace {

// Running out of memory is the converter's failure to make a buffer: std::bad_alloc never
// leaves it.
template <class Operation>
auto withinMemory(Operation&& operation) -> decltype(operation()) {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    }
}

// Rates a conversion may go between (platform::checkRates): a source rate below what any
// recording has (1 kHz) is refused before anything is sized from the rates' ratio.
void requireConvertibleRates(double from, double to) {
    try {
        platform::checkRates(from, to);
    } catch (const platform::ResamplerError& e) {
        throw AudioConverterError::conversionFailed(std::string(e.what()));
    }
}

// Appends the channel average of interleaved frames to `out`: the channels summed in
// order in single precision, times the reciprocal of the channel count.
void appendMonoMix(const float* interleaved, std::size_t frames, int channels, std::vector<float>& out) {
    const std::size_t start = out.size();
    out.resize(start + frames);
    float* dst = out.data() + start;
    if (channels == 1) {
        std::copy(interleaved, interleaved + frames, dst);
        return;
    }
    const float reciprocal = 1.0f / static_cast<float>(channels);
    if (channels == 2) {
        for (std::size_t i = 0; i < frames; ++i) dst[i] = (interleaved[2 * i] + interleaved[2 * i + 1]) * reciprocal;
        return;
    }
    const std::size_t c = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < c; ++k) sum += interleaved[i * c + k];
        dst[i] = sum * reciprocal;
    }
}

// Every channel must hold frameLength() samples: the mixes read each channel up to the
// first one's length, so a shorter channel would be read past its end.
void requireEqualChannels(const AudioPCMBuffer& buffer) {
    const std::size_t frames = static_cast<std::size_t>(buffer.frameLength());
    for (const auto& channel : buffer.channelData)
        if (channel.size() != frames)
            throw AudioConverterError::conversionFailed(std::string("Channel buffers differ in length"));
}

// Every sample must be audio (platform::isAudioSample) before any is mixed or filtered:
// finite values near the float range (±3e38) overflow the first sum and come out as
// infinities and NaN. The refusal names the frame, and the channel when there are several.
// The conversions check as they go (the resampler each block it takes, the mixes each
// sample they add) and call these, a pass of their own, only to name what they found.
void requireAudio(std::span<const float> samples, std::optional<std::size_t> channel = std::nullopt) {
    const std::size_t at = platform::firstSampleBeyondAudio(samples);
    if (at == samples.size()) return;
    std::string where = "frame " + std::to_string(at);
    if (channel) where += " of channel " + std::to_string(*channel);
    throw AudioConverterError::conversionFailed(where + " " + platform::sampleBeyondAudioReason(samples[at]));
}

void requireAudio(const AudioPCMBuffer& buffer) {
    if (buffer.channelData.size() == 1) return requireAudio(buffer.channelData.front());
    for (std::size_t c = 0; c < buffer.channelData.size(); ++c) requireAudio(buffer.channelData[c], c);
}

// Mono samples from `from` Hz to `to` Hz on the band-limited path. The resampler refuses
// samples that are not audio; the refusal names them as the caller gave them: `source`,
// the buffer the samples were mixed from, or else the samples themselves.
std::vector<float> resampleMono(const std::vector<float>& mono, double from, double to,
                                const AudioPCMBuffer* source = nullptr) {
    try {
        return platform::resample(mono, 1, from, to);
    } catch (const platform::ResamplerError& e) {
        if (e.kind() == platform::ResamplerError::Kind::notAudio) {
            if (source) requireAudio(*source);
            requireAudio(mono);
        }
        throw AudioConverterError::conversionFailed(std::string(e.what()));
    }
}

// Every frame the mean of its channels (all of equal length). Every sample added must be
// audio: the refusal names the first that is not.
std::vector<float> averageOfChannels(const AudioPCMBuffer& buffer) {
    const std::size_t channels = buffer.channelData.size();
    const std::size_t frames = static_cast<std::size_t>(buffer.frameLength());
    const float reciprocal = 1.0f / static_cast<float>(channels);
    std::vector<float> mix(frames);
    unsigned beyond = 0;
    if (channels == 2) {
        const float* left = buffer.channelData[0].data();
        const float* right = buffer.channelData[1].data();
        for (std::size_t i = 0; i < frames; ++i) {
            mix[i] = (left[i] + right[i]) * reciprocal;
            beyond |= !platform::isAudioSample(left[i]);
            beyond |= !platform::isAudioSample(right[i]);
        }
    } else {
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) {
                const float v = buffer.channelData[c][i];
                beyond |= !platform::isAudioSample(v);
                sum += v;
            }
            mix[i] = sum * reciprocal;
        }
    }
    if (beyond) requireAudio(buffer);
    return mix;
}

}  // namespace

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat.value_or(AudioFormat::standard(16000, 1))), debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : logger_("AudioConverter"), targetFormat_(AudioFormat::standard(sampleRate, 1)), debug_(debug) {}

bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
    return format.sampleRate == targetFormat_.sampleRate && format.channelCount == targetFormat_.channelCount &&
           format.commonFormat == targetFormat_.commonFormat && format.interleaved == targetFormat_.interleaved;
}

std::vector<float> AudioConverter::resampleBuffer(const AudioPCMBuffer& buffer) const {
    return withinMemory([&]() -> std::vector<float> {
        if (isTargetFormat(buffer.format)) {
            if (!buffer.hasFloatChannelData() || buffer.frameLength() == 0) return {};
            return buffer.channelData.front();
        }
        return convertBuffer(buffer, targetFormat_);
    });
}

std::vector<float> AudioConverter::convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
    return withinMemory([&] { return convertBufferWithin(buffer, format); });
}

std::vector<float> AudioConverter::convertBufferWithin(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
    if (buffer.format.channelCount >= 3) return linearResample(buffer, format);
    if (!buffer.hasFloatChannelData()) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    if (!(buffer.format.sampleRate > 0) || !(format.sampleRate > 0) || !std::isfinite(buffer.format.sampleRate) ||
        !std::isfinite(format.sampleRate))
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateConverter);
    std::vector<float> out =
        buffer.channelData.size() == 1
            ? resampleMono(buffer.channelData.front(), buffer.format.sampleRate, format.sampleRate)
            : resampleMono(extractMonoFloat32(buffer), buffer.format.sampleRate, format.sampleRate, &buffer);
    if (debug_) {
        const double inFrames = static_cast<double>(buffer.frameLength());
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples \u2192 " +
                      std::to_string(out.size()) + " samples, ratio: " +
                      platform::formatNumber(static_cast<double>(out.size()) / inFrames));
    }
    return out;
}

std::vector<float> AudioConverter::linearResample(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
    return withinMemory([&] { return linearResampleWithin(buffer, format); });
}

std::vector<float> AudioConverter::linearResampleWithin(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
    if (!buffer.hasFloatChannelData()) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    requireEqualChannels(buffer);
    // The output's length follows the rates' ratio: it is bounded only by bounding them.
    if (buffer.format.sampleRate != format.sampleRate)
        requireConvertibleRates(buffer.format.sampleRate, format.sampleRate);
    const std::size_t channels = buffer.channelData.size();
    const std::size_t frames = static_cast<std::size_t>(buffer.frameLength());
    std::vector<float> mix = averageOfChannels(buffer);
    std::vector<float> out;
    if (buffer.format.sampleRate == format.sampleRate) {
        out = std::move(mix);
    } else {
        const double ratio = buffer.format.sampleRate / format.sampleRate;
        const std::size_t m = static_cast<std::size_t>(static_cast<double>(frames) / ratio);
        out.assign(m, 0.0f);
        for (std::size_t i = 0; i < m; ++i) {
            const double position = ratio * static_cast<double>(i);
            const std::size_t k = static_cast<std::size_t>(position);
            const float t = static_cast<float>(position - static_cast<double>(k));
            if (k + 1 < frames)
                out[i] = (1.0f - t) * mix[k] + t * mix[k + 1];
            else if (k < frames)
                out[i] = mix[k];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channels) + " channels \u2192 mono, " +
                      platform::formatNumber(buffer.format.sampleRate) + "Hz \u2192 " +
                      platform::formatNumber(format.sampleRate) + "Hz");
    }
    return out;
}

std::vector<float> AudioConverter::resample(const std::vector<float>& samples, double sampleRate) const {
    return withinMemory([&]() -> std::vector<float> {
        if (samples.empty()) return {};
        if (sampleRate == targetFormat_.sampleRate) return samples;
        return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate);
    });
}

std::vector<float> AudioConverter::resampleWithAVAudio(const std::vector<float>& samples, double from, double to) const {
    return withinMemory([&] { return resampleWithAVAudioWithin(samples, from, to); });
}

std::vector<float> AudioConverter::resampleWithAVAudioWithin(const std::vector<float>& samples, double from,
                                                             double to) const {
    if (!(from > 0) || !std::isfinite(from) || !(to > 0) || !std::isfinite(to))
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
    std::vector<float> out = resampleMono(samples, from, to);
    if (debug_) {
        logger_.debug("Audio conversion: " + std::to_string(samples.size()) + " samples \u2192 " +
                      std::to_string(out.size()) + " samples, ratio: " +
                      platform::formatNumber(static_cast<double>(out.size()) / static_cast<double>(samples.size())));
    }
    return out;
}

std::vector<float> AudioConverter::extractMonoFloat32(const AudioPCMBuffer& buffer) const {
    return withinMemory([&]() -> std::vector<float> {
        if (buffer.frameLength() == 0) return {};
        requireEqualChannels(buffer);
        if (buffer.channelData.size() == 1) return buffer.channelData.front();
        return averageOfChannels(buffer);
    });
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    return withinMemory([&] { return resampleAudioFileWithin(path); });
}

std::vector<float> AudioConverter::resampleAudioFileWithin(const std::filesystem::path& path) const {
    platform::AudioFileReader reader(path);
    const auto& info = reader.info();
    // A rate the file cannot be converted from fails before its samples are read.
    const bool converting = info.sampleRate != targetFormat_.sampleRate && info.sampleRate > 0 && std::isfinite(info.sampleRate);
    if (converting) requireConvertibleRates(info.sampleRate, targetFormat_.sampleRate);
    // The whole file is held in memory, one sample a frame, and again at the target rate:
    // a file whose header declares more than a whole-file read may hold (over an hour of
    // 16 kHz audio) is refused before anything is read, one of unknown length once it
    // holds that many. Long recordings take the disk-backed sources instead.
    constexpr std::uint64_t bound = platform::kMaxWholeFileSamples;
    const double upsampling = converting ? std::max(1.0, targetFormat_.sampleRate / info.sampleRate) : 1.0;
    const auto frameBound = static_cast<std::uint64_t>(static_cast<double>(bound) / upsampling);
    auto tooLong = [&](const std::string& held) {
        return platform::AudioFileError(platform::AudioFileError::Kind::tooLong, path,
                                        held + ", more than the " + std::to_string(bound) + " read whole");
    };
    if (info.frames > 0 && static_cast<std::uint64_t>(info.frames) > frameBound) {
        std::string declared = "its header declares " + std::to_string(info.frames) + " frames";
        if (upsampling > 1)
            declared += ", " + std::to_string(static_cast<std::uint64_t>(std::ceil(static_cast<double>(info.frames) * upsampling))) +
                        " samples at the target rate";
        throw tooLong(declared);
    }
    const auto channels = static_cast<std::size_t>(std::max(info.channels, 1));
    // About a second per chunk (at least 4096 frames), but the rate and the channel count
    // are only what the header says: a chunk never holds more than kChunkSamples samples.
    constexpr std::size_t kChunkSamples = std::size_t{1} << 18;
    const std::size_t second = static_cast<std::size_t>(std::clamp(info.sampleRate, 4096.0, 1.0e9));
    const std::size_t chunk = std::min(second, std::max<std::size_t>(1, kChunkSamples / channels));
    std::vector<float> mono;
    // The header's length reserves only as much as the file can hold; compressed audio
    // beyond that grows the vector as it is decoded.
    if (info.frames > 0)
        mono.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(info.frames), reader.fileBytes())));
    std::vector<float> block(chunk * channels);
    while (true) {
        const std::int64_t got = reader.read(std::span<float>(block));
        if (got <= 0) break;
        if (mono.size() + static_cast<std::size_t>(got) > frameBound) throw tooLong("it holds more frames");
        appendMonoMix(block.data(), static_cast<std::size_t>(got), info.channels, mono);
    }
    if (mono.empty()) return {};
    if (info.sampleRate == targetFormat_.sampleRate) return mono;
    return resampleWithAVAudio(mono, info.sampleRate, targetFormat_.sampleRate);
}

// ---- captured blocks

AudioPCMBuffer AudioConverter::extractAVAudioPCMBuffer(const platform::AudioBlock& block) const {
    return withinMemory([&] { return extractAVAudioPCMBufferWithin(block); });
}

AudioPCMBuffer AudioConverter::extractAVAudioPCMBufferWithin(const platform::AudioBlock& block) const {
    const auto& format = block.format;
    if (format.sampleRate == 0 || format.channels == 0)
        throw AudioConverterError(AudioConverterError::Kind::sampleBufferFormatMissing);
    if (!format.isValid()) throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
    const std::size_t channels = static_cast<std::size_t>(format.channels);
    if (const std::size_t rest = block.samples.size() % channels; rest != 0)
        throw AudioConverterError::sampleBufferCopyFailed(static_cast<std::int32_t>(rest));
    return AudioPCMBuffer::fromInterleaved(block.samples, format.sampleRate, format.channels);
}

std::vector<float> AudioConverter::resampleSampleBuffer(const platform::AudioBlock& block) const {
    return withinMemory([&] { return convertBuffer(extractAVAudioPCMBuffer(block), targetFormat_); });
}

// ---- WAV

namespace AudioWAV {

std::vector<std::uint8_t> data(const std::vector<float>& samples, double sampleRate, bool normalize) {
    constexpr double limit = 4294967296.0;
    if (!(sampleRate >= 0) || sampleRate >= limit || sampleRate * 2 >= limit)
        throw std::invalid_argument("WAV sample rate out of range");
    const std::uint64_t dataSize = static_cast<std::uint64_t>(samples.size()) * 2;
    if (dataSize + 36 > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("WAV data too large");

    float peak = 0.0f;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    const bool scale = normalize && peak > 0.0f;

    std::vector<std::uint8_t> out;
    out.reserve(44 + dataSize);
    auto text = [&](const char* s) { out.insert(out.end(), s, s + 4); };
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    const auto byteRate = static_cast<std::uint32_t>(sampleRate * 2);
    text("RIFF");
    u32(static_cast<std::uint32_t>(36 + dataSize));
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(byteRate);
    u16(2);
    u16(16);
    text("data");
    u32(static_cast<std::uint32_t>(dataSize));
    for (float s : samples) {
        if (scale) s = s / peak;
        std::int16_t v = 32767;
        if (s < 1.0f) v = static_cast<std::int16_t>(std::trunc(std::max(s, -1.0f) * 32767.0f));
        u16(static_cast<std::uint16_t>(v));
    }
    return out;
}

}  // namespace AudioWAV

}  // namespace sonorin

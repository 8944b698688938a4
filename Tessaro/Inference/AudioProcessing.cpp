/*
 * Turns audio files and buffers into 16 kHz mono float data and measures it. A file load checks
 * the range and size, skips to the start, then either reads 16 kHz mono directly or reads, mixes
 * and converts the stretch piece by piece with a fresh converter per piece. loadAudioAsFloatArray
 * repeats loads in 600-second pieces and concatenates them, and the multi-path loader runs one
 * such load per thread. Buffer resampling, mono mixing, padding and waveform helpers work on
 * in-memory data. The energy and voice-activity functions share one RMS routine and are also used
 * by live capture.
 */
#include "Tessaro/Inference/AudioProcessing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "Keelward/Hub/Logging.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/Resampler.h"
#include "Platform/Audio/SampleRange.h"
#include "Tessaro/Inference/LogText.h"
#include "Tessaro/Inference/Models.h"
#include "Tessaro/Transcription/JsonCoding.h"
#include "Tessaro/Transcription/WhisperError.h"

namespace tessaro {

using keelward::Logging;

namespace {

using logtext::fmt2;

// Root mean square. The squares are summed in eight interleaved running sums (what a
// vector unit does), added up at the end, then the rest one by one.
float rms(const float* data, std::size_t n) {
    // The empty case returns 0 rather than dividing by zero. With n of 10, one pass fills the
    // eight lanes and the last two samples are added singly.
    if (n == 0) return 0.0f;
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t j = 0; j < 8; ++j) lanes[j] += data[i + j] * data[i + j];
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    for (; i < n; ++i) sum += data[i] * data[i];
    return std::sqrt(sum / static_cast<float>(n));
}

// Reads and drops `frames` frames.
void skipFrames(platform::AudioFileReader& file, std::int64_t frames) {
    // Reads at most 65536 frames at a time to bound memory. A read that yields nothing ends the
    // skip, so skipping past the end leaves the reader at the end. Samples are divided by the
    // channel count to get frames.
    while (frames > 0) {
        auto chunk = file.read(std::min<std::int64_t>(frames, 65536));
        auto got = static_cast<std::int64_t>(chunk.size()) / std::max(file.info().channels, 1);
        if (got == 0) break;
        frames -= got;
    }
}

// A load holds its frames at 16 kHz in memory whole: a stretch of the file that would
// hold more than a whole-file read may (platform::kMaxWholeFileSamples, over an hour) is
// refused, naming the file, before anything is read or sized from the header's length.
// (A rate that cannot be converted from is refused by the load itself, naming it.)
void requireWholeReadFits(const std::filesystem::path& path, std::int64_t frames, double rate) {
    // Unconvertible rates return here so the load can report them with its own message.
    if (frames <= 0) return;
    if (rate != 16000) {
        try {
            platform::checkRates(rate, 16000);
        } catch (const platform::ResamplerError&) {
            return;
        }
    }
    // At 8000 Hz, 1000 frames become 2000 samples. At 48000 Hz they become 334 (ceil of 333.3), so
    // the frame count itself is the larger bound.
    const double converted = rate == 16000 ? static_cast<double>(frames) : std::ceil(static_cast<double>(frames) * 16000.0 / rate);
    if (std::max(static_cast<double>(frames), converted) <= static_cast<double>(platform::kMaxWholeFileSamples)) return;
    std::string declared = "its header declares " + std::to_string(frames) + " frames";
    if (converted > static_cast<double>(frames))
        declared += ", " + std::to_string(static_cast<std::uint64_t>(converted)) + " samples at 16000 Hz";
    throw WhisperError::loadAudioFailed("Failed to process audio buffer: " + path.string() + ": " + declared + ", more than the " +
                                        std::to_string(platform::kMaxWholeFileSamples) + " read whole");
}

// Deinterleaves into planar channels. A trailing partial frame is dropped: 7 samples on 2 channels
// give 3 frames. A non-positive channel count gives an empty buffer.
PcmBuffer planarBuffer(const std::vector<float>& interleaved, PcmFormat format) {
    std::size_t frames = format.channels > 0 ? interleaved.size() / static_cast<std::size_t>(format.channels) : 0;
    PcmBuffer buffer(format, frames);
    for (int c = 0; c < format.channels; ++c) {
        auto out = buffer.channel(c);
        for (std::size_t f = 0; f < frames; ++f) out[f] = interleaved[f * format.channels + c];
    }
    buffer.setFrameLength(frames);
    return buffer;
}

// Mixes `frames` frames to mono as the mode says, reading sample (frame, channel) through
// `at`; the sum keeps the loudest listed channel's peak.
template <class At>
void mixToMono(At at, int channelCount, std::size_t n, const ChannelMode& mode, float* out) {
    std::fill(out, out + n, 0.0f);
    if (mode.kind == ChannelMode::Kind::specificChannel) {
        // An out-of-range channel silently falls back to channel 0.
        int c = (mode.channel >= 0 && mode.channel < channelCount) ? mode.channel : 0;
        for (std::size_t i = 0; i < n; ++i) out[i] = at(i, c);
        return;
    }
    std::vector<int> list;
    if (mode.channels && !mode.channels->empty()) {
        for (int c : *mode.channels)
            if (c >= 0 && c < channelCount) list.push_back(c);
        if (list.empty()) {
            for (std::size_t i = 0; i < n; ++i) out[i] = at(i, 0);
            Logging::debug("No valid channel indices provided, defaulting to first channel");
            return;
        }
    } else {
        for (int c = 0; c < channelCount; ++c) list.push_back(c);
    }
    // The sum is rescaled so its peak equals the loudest single sample of any listed channel. Two
    // channels at 0.5 sum to 1.0 and are scaled by 0.5 back to 0.5.
    float peak = 0.0f;
    for (int c : list)
        for (std::size_t i = 0; i < n; ++i) {
            float v = at(i, c);
            peak = std::max(peak, std::fabs(v));
            out[i] += v;
        }
    float sumPeak = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sumPeak = std::max(sumPeak, std::fabs(out[i]));
    if (peak > platform::kMaxSampleMagnitude && std::isfinite(peak)) {
        // Finite channels beyond anything audio holds (a caller's buffer of ±3e38): in
        // single precision their sum, or the scale of a sum that cancels to almost
        // nothing, overflows. The same mix in double precision, where neither can, scaled
        // to the loudest channel's peak, fits a float again. Audio takes the float road.
        std::vector<double> wide(n, 0.0);
        for (int c : list)
            for (std::size_t i = 0; i < n; ++i) wide[i] += static_cast<double>(at(i, c));
        double widePeak = 0.0;
        for (double v : wide) widePeak = std::max(widePeak, std::fabs(v));
        const double wideScale = static_cast<double>(peak) / std::max(widePeak, 1e-4);
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(wide[i] * wideScale);
        return;
    }
    // The 1e-4 floor bounds the scale when channels cancel: L 0.5 and R -0.5 sum to 0 and stay 0
    // despite a scale of 5000.
    float scale = peak / std::max(sumPeak, 1e-4f);
    for (std::size_t i = 0; i < n; ++i) out[i] *= scale;
}

// One block of interleaved frames mixed as the mode says, without the peak scaling: the
// listed channels' peak and the sum's peak are returned for the caller to scale by.
struct MixedBlock {
    float peak = 0, sumPeak = 0;
    bool summed = false;
};
// Same mixing rules as mixToMono, but the scale is left to the caller, which takes peaks over a
// whole piece. summed stays false for a single channel or the fallback, meaning no scaling.
// firstBlock limits the fallback log to once per piece.
MixedBlock mixBlock(const float* interleaved, int channels, std::size_t n, const ChannelMode& mode, float* out,
                    bool firstBlock) {
    MixedBlock r;
    auto at = [&](std::size_t f, int c) { return interleaved[f * static_cast<std::size_t>(channels) + c]; };
    if (mode.kind == ChannelMode::Kind::specificChannel) {
        int c = (mode.channel >= 0 && mode.channel < channels) ? mode.channel : 0;
        for (std::size_t i = 0; i < n; ++i) out[i] = at(i, c);
        return r;
    }
    std::vector<int> list;
    if (mode.channels && !mode.channels->empty()) {
        for (int c : *mode.channels)
            if (c >= 0 && c < channels) list.push_back(c);
        if (list.empty()) {
            for (std::size_t i = 0; i < n; ++i) out[i] = at(i, 0);
            if (firstBlock) Logging::debug("No valid channel indices provided, defaulting to first channel");
            return r;
        }
    } else if (channels == 2) {
        // The common stereo case in one pass.
        for (std::size_t i = 0; i < n; ++i) {
            float a = interleaved[2 * i], b = interleaved[2 * i + 1];
            r.peak = std::max(r.peak, std::max(std::fabs(a), std::fabs(b)));
            out[i] = a + b;
            r.sumPeak = std::max(r.sumPeak, std::fabs(out[i]));
        }
        r.summed = true;
        return r;
    } else {
        for (int c = 0; c < channels; ++c) list.push_back(c);
    }
    std::fill(out, out + n, 0.0f);
    for (int c : list)
        for (std::size_t i = 0; i < n; ++i) {
            float v = at(i, c);
            r.peak = std::max(r.peak, std::fabs(v));
            out[i] += v;
        }
    for (std::size_t i = 0; i < n; ++i) r.sumPeak = std::max(r.sumPeak, std::fabs(out[i]));
    r.summed = true;
    return r;
}

// The converted length of `frames` frames: to × frames ÷ from, rounded half to even
// when it has a fraction (and then at least 1).
double convertedCapacity(double from, double to, std::size_t frames) {
    // 1000 frames from 44100 to 16000 Hz give 362.81..., rounded to 363, while 441 frames give
    // exactly 160 and are returned as is. A fractional result below 0.5 still becomes 1.
    double exact = to * static_cast<double>(frames) / from;
    if (exact == std::floor(exact)) return exact;
    double capacity = std::max(1.0, std::nearbyint(exact));
    Logging::debug("Rounding buffer frame capacity from " + platform::formatNumber(exact) + " to " +
                   platform::formatNumber(capacity) + " to better fit new sample rate");
    return capacity;
}

void logBufferDetails(const char* label, double rate, int channels, std::size_t length) {
    Logging::debug(std::string(label) + " - Sample Rate: " + platform::formatNumber(rate) +
                   " Hz, Channel Count: " + std::to_string(channels) + ", Frame Length: " + std::to_string(length) +
                   ", Duration: " + platform::formatNumber(static_cast<double>(length) / rate) + "s");
}

}  // namespace

// ---- channel mode

nlohmann::json ChannelMode::toJson() const {
    // Produces {"specificChannel":{"_0":n}}, {"sumChannels":{"_0":[...]}}, or {"sumChannels":{}}
    // when no list is set.
    if (kind == Kind::specificChannel) return {{"specificChannel", {{"_0", channel}}}};
    nlohmann::json inner = nlohmann::json::object();
    if (channels) inner["_0"] = *channels;
    return {{"sumChannels", inner}};
}

ChannelMode ChannelMode::fromJson(const nlohmann::json& j) {
    json_coding::requireObject(j, "ChannelMode");
    bool specific = j.contains("specificChannel"), sum = j.contains("sumChannels");
    // Exactly one of the two keys must be present; both or neither is a type mismatch. Other keys
    // are not looked at.
    if (specific == sum)
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, "ChannelMode",
                                "Invalid number of keys found, expected one.");
    if (specific) {
        const auto& inner = j.at("specificChannel");
        json_coding::requireObject(inner, "specificChannel");
        return specificChannel(static_cast<int>(json_coding::readInt(json_coding::requireMember(inner, "_0"), "_0")));
    }
    const auto& inner = j.at("sumChannels");
    json_coding::requireObject(inner, "sumChannels");
    // A missing "_0" decodes to summing all channels.
    if (auto* list = json_coding::optionalMember(inner, "_0")) return sumChannels(json_coding::readIntList(*list, "_0"));
    return sumChannels();
}

// ---- files

PcmBuffer AudioProcessor::loadAudio(const std::filesystem::path& path, const ChannelMode& mode,
                                    std::optional<double> startTime, std::optional<double> endTime,
                                    std::optional<std::uint32_t> maxReadFrameSize) {
    std::error_code ec;
    // The error_code overload does not throw; an error while checking counts as a missing path.
    if (!std::filesystem::exists(path, ec))
        throw WhisperError::loadAudioFailed("Resource path does not exist " + path.string());
    platform::AudioFileReader file(path);
    return loadAudio(file, mode, startTime, endTime, maxReadFrameSize);
}

PcmBuffer AudioProcessor::loadAudio(platform::AudioFileReader& file, const ChannelMode& mode,
                                    std::optional<double> startTime, std::optional<double> endTime,
                                    std::optional<std::uint32_t> maxReadFrameSize) {
    // Running out of memory is a failed load: std::bad_alloc never leaves the loader.
    try {
        // All loads from a reader go through here, so callers see a load failure rather than
        // bad_alloc.
        return loadAudioWithin(file, mode, startTime, endTime, maxReadFrameSize);
    } catch (const std::bad_alloc&) {
        throw WhisperError::loadAudioFailed("Failed to process audio buffer");
    }
}

PcmBuffer AudioProcessor::loadAudioWithin(platform::AudioFileReader& file, const ChannelMode& mode,
                                          std::optional<double> startTime, std::optional<double> endTime,
                                          std::optional<std::uint32_t> maxReadFrameSize) {
    const auto& info = file.info();
    double rate = info.sampleRate;
    std::int64_t length = info.frames;
    double startSeconds = startTime.value_or(0);
    // At 44100 Hz, a start of 1.5 s and an end of 2.0 s give frames 66150 and 88200, so 22050
    // frames. An end past the file is clamped to its length. A start past the end with no end time
    // gives a negative count and is refused.
    auto startFrame = static_cast<std::int64_t>(std::floor(startSeconds * rate));
    std::int64_t endFrame = length;
    if (endTime) endFrame = std::min<std::int64_t>(length, static_cast<std::int64_t>(std::floor(rate * *endTime)));
    std::int64_t frameCount = endFrame - startFrame;
    // A reversed range, or one a 32-bit frame count cannot describe, is refused.
    if (startFrame < 0 || frameCount < 0 || frameCount >= (std::int64_t{1} << 32))
        throw WhisperError::loadAudioFailed("Failed to process audio buffer");
    // The size check comes before the skip and the read, so an oversized header costs no reading
    // or allocation.
    requireWholeReadFits(file.path(), frameCount, rate);
    skipFrames(file, startFrame);

    PcmBuffer result;
    // Only 16 kHz mono is read straight through, ignoring the mode, which has one channel to
    // choose from. A 16 kHz file with several channels still takes the converter path to be mixed.
    if (rate == 16000 && info.channels == 1) {
        std::vector<float> samples;
        try {
            samples = file.read(frameCount);
        } catch (const std::exception& e) {
            throw WhisperError::loadAudioFailed(std::string("Failed to read audio file: ") + e.what());
        }
        result = planarBuffer(samples, PcmFormat{16000, 1});
    } else {
        // A rate the file cannot be converted from fails naming the file and the rate.
        try {
            platform::checkRates(rate, 16000);
        } catch (const platform::ResamplerError& e) {
            throw WhisperError::loadAudioFailed("Failed to process audio buffer: " + file.path().string() + ": " +
                                                e.detail());
        }
        std::string failure;
        auto converted = resampleAudioWithin(file, 16000, 1, mode, frameCount,
                                             maxReadFrameSize.value_or(Constants::defaultAudioReadFrameSize), failure);
        if (!converted) throw WhisperError::loadAudioFailed("Failed to process audio buffer: " + failure);
        result = std::move(*converted);
    }
    // The source line reports the whole file's length, not the selected stretch.
    logBufferDetails("Audio source details", rate, info.channels, static_cast<std::size_t>(length));
    logBufferDetails("Audio buffer details", result.format().sampleRate, result.format().channels,
                     result.frameLength());
    Logging::logCurrentMemoryUsage("After loadAudio function");
    return result;
}

std::optional<PcmBuffer> AudioProcessor::resampleAudio(platform::AudioFileReader& file, double toSampleRate,
                                                       int channelCount, const ChannelMode& mode,
                                                       std::optional<std::int64_t> frameCount,
                                                       std::uint32_t maxReadFrameSize) {
    std::string failure;
    return resampleAudioWithin(file, toSampleRate, channelCount, mode, frameCount, maxReadFrameSize, failure);
}

// Reads from the reader's current position, so loadAudioWithin's skip decides where the stretch
// begins. The count is clamped to the frames left after that position. Only mono output and a
// non-zero read size are accepted. Every failure is both logged and kept in failure.
std::optional<PcmBuffer> AudioProcessor::resampleAudioWithin(platform::AudioFileReader& file, double toSampleRate,
                                                             int channelCount, const ChannelMode& mode,
                                                             std::optional<std::int64_t> frameCount,
                                                             std::uint32_t maxReadFrameSize, std::string& failure) {
    // Logs why nothing is returned and keeps it for the caller.
    auto fail = [&failure](std::string why) -> std::optional<PcmBuffer> {
        Logging::error(why);
        failure = std::move(why);
        return std::nullopt;
    };
    const auto& info = file.info();
    double sourceRate = info.sampleRate;
    const int channels = std::max(info.channels, 1);
    std::int64_t start = file.position();
    std::int64_t count = std::min(frameCount.value_or(info.frames), std::max<std::int64_t>(info.frames - start, 0));
    std::int64_t end = start + count;
    if (!(toSampleRate > 0) || channelCount != 1 || maxReadFrameSize == 0)
        return fail("Failed to create output audio format");
    // The output is sized from the rates' ratio: rates out of the converter's bounds are
    // refused before anything is sized from them.
    try {
        platform::checkRates(sourceRate, toSampleRate);
    } catch (const platform::ResamplerError& e) {
        return fail("Failed to create output audio format: " + e.detail());
    }
    Logging::debug("Resampling " + fmt2(static_cast<double>(count) / sourceRate) + " seconds of audio");
    // The header's length fixes how many frames the result may hold, but the samples are
    // gathered as they are decoded: a header that promises more than the file holds
    // must not make us allocate for it.
    const auto capacity = static_cast<std::size_t>(static_cast<double>(count) / sourceRate * toSampleRate);
    std::vector<float> gathered;
    // Each piece of at most the read size gets a converter of its own. Within a piece
    // the file is read, mixed and converted in small blocks that stay in the cache; the
    // mix's peak scaling is applied to the converted piece (both steps are linear). A
    // block holds a bounded number of samples whatever the channel count.
    const std::size_t block = std::min<std::size_t>(16384, platform::blockFrames(channels));
    std::vector<float> interleaved(block * static_cast<std::size_t>(channels));
    std::vector<float> mono(block);
    std::vector<float> converted;
    std::int64_t position = start;
    // Each piece is at most maxReadFrameSize frames and is converted and flushed on its own, so
    // converter state never carries across piece boundaries.
    while (position < end) {
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(maxReadFrameSize, end - position));
        Logging::debug("Resampling " + fmt2(static_cast<double>(position) / sourceRate) + "s - " +
                       fmt2(static_cast<double>(position + static_cast<std::int64_t>(n)) / sourceRate) + "s");
        std::optional<platform::StreamingResampler> resampler;
        try {
            resampler.emplace(sourceRate, toSampleRate, 1);
        } catch (const std::exception& e) {
            Logging::error(std::string("Failed to resample buffer: ") + e.what());
            return fail("Failed to resample audio chunk: " + std::string(e.what()));
        }
        converted.clear();
        std::size_t got = 0;
        float peak = 0.0f, sumPeak = 0.0f;
        bool scaled = false;
        try {
            while (got < n) {
                std::size_t want = std::min(block, n - got);
                auto frames = static_cast<std::size_t>(
                    file.read(std::span<float>(interleaved.data(), want * static_cast<std::size_t>(channels))));
                if (frames == 0) break;  // the decoder's count was longer than the stream
                const float* source = interleaved.data();
                // Mono sources are passed to the converter directly from the read buffer.
                if (channels > 1) {
                    auto mixed = mixBlock(interleaved.data(), channels, frames, mode, mono.data(), got == 0);
                    peak = std::max(peak, mixed.peak);
                    sumPeak = std::max(sumPeak, mixed.sumPeak);
                    scaled = mixed.summed;
                    source = mono.data();
                }
                resampler->push(std::span<const float>(source, frames), converted);
                got += frames;
            }
            auto tail = resampler->flush();
            converted.insert(converted.end(), tail.begin(), tail.end());
        } catch (const platform::AudioFileError& e) {
            return fail(std::string("Error reading audio file: ") + e.what());
        } catch (const std::exception& e) {
            Logging::error(std::string("Failed to resample buffer: ") + e.what());
            return fail("Failed to resample audio chunk: " + std::string(e.what()));
        }
        // A piece that read nothing ends the loop without adding output.
        if (got == 0) break;
        if (scaled) {
            // One scale per piece, from the peaks across all its blocks, so blocks within a piece
            // are scaled alike while different pieces may get different scales.
            float scale = peak / std::max(sumPeak, 1e-4f);
            for (float& v : converted) v *= scale;
        }
        double pieceCapacity = convertedCapacity(sourceRate, toSampleRate, got);
        // The flushed converter output is cut to the piece's rounded converted length, then to the
        // room left in the overall capacity. Since gathered never exceeds capacity, room cannot
        // wrap.
        std::size_t frames = std::min(converted.size(), static_cast<std::size_t>(pieceCapacity));
        std::size_t room = capacity - gathered.size();
        if (frames > room) {
            Logging::debug("Insufficient space in buffer, reducing frame count to fit");
            frames = room;
        }
        gathered.insert(gathered.end(), converted.begin(), converted.begin() + static_cast<std::ptrdiff_t>(frames));
        position += static_cast<std::int64_t>(got);
        // A short piece means the stream ended early, so no further piece is attempted.
        if (got < n) break;
    }
    // Sized to what was actually gathered, which may be less than the header promised.
    PcmBuffer output(PcmFormat{toSampleRate, channelCount}, gathered.size());
    std::copy(gathered.begin(), gathered.end(), output.channel(0).begin());
    output.setFrameLength(gathered.size());
    return output;
}

// Returns nullopt with a log line instead of throwing. The channel count must match the source,
// because only the rate is converted here.
std::optional<PcmBuffer> AudioProcessor::resampleAudio(const PcmBuffer& buffer, double toSampleRate,
                                                       int channelCount) {
    if (!(toSampleRate > 0) || channelCount < 1) {
        Logging::error("Failed to create output audio format");
        return std::nullopt;
    }
    if (channelCount != buffer.format().channels || !(buffer.format().sampleRate > 0)) {
        Logging::error("Failed to create audio converter");
        return std::nullopt;
    }
    try {
        return resampleBuffer(buffer, PcmFormat{toSampleRate, channelCount});
    } catch (const std::exception& e) {
        Logging::error(std::string("Failed to resample buffer: ") + e.what());
        return std::nullopt;
    }
}

PcmBuffer AudioProcessor::resampleBuffer(const PcmBuffer& buffer, PcmFormat to) {
    // The converter's rates before the output is sized from their ratio: a source rate
    // below what any recording has would ask for thousands of samples per sample.
    try {
        platform::checkRates(buffer.format().sampleRate, to.sampleRate);
    } catch (const std::exception& e) {
        throw WhisperError::audioProcessingFailed(std::string("Error converting audio: ") + e.what());
    }
    double capacity = convertedCapacity(buffer.format().sampleRate, to.sampleRate, buffer.frameLength());
    // Limits the allocation to about four billion frames per channel; anything non-finite or
    // larger is refused before allocating.
    if (!std::isfinite(capacity) || capacity < 0 || capacity > 4.0e9)
        throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
    PcmBuffer out;
    try {
        out = PcmBuffer(to, static_cast<std::size_t>(capacity));
    } catch (const std::bad_alloc&) {
        throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
    }
    // An empty source yields an empty buffer: convertedCapacity of 0 frames is exactly 0.
    if (buffer.frameLength() == 0) return out;
    int channels = buffer.format().channels;
    std::vector<float> interleaved(buffer.frameLength() * static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        auto in = buffer.samples(c);
        for (std::size_t f = 0; f < in.size(); ++f) interleaved[f * channels + c] = in[f];
    }
    std::vector<float> converted;
    try {
        converted = platform::resample(interleaved, channels, buffer.format().sampleRate, to.sampleRate);
    } catch (const std::exception& e) {
        throw WhisperError::audioProcessingFailed(std::string("Error converting audio: ") + e.what());
    }
    // The converter's output is cut to the capacity computed from the rounded ratio, and the frame
    // length is set to what was copied.
    std::size_t frames = std::min(out.frameCapacity(), converted.size() / static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        auto o = out.channel(c);
        for (std::size_t f = 0; f < frames; ++f) o[f] = converted[f * channels + c];
    }
    out.setFrameLength(frames);
    return out;
}

std::optional<PcmBuffer> AudioProcessor::convertToMono(const PcmBuffer& buffer, const ChannelMode& mode) {
    int channelCount = buffer.format().channels;
    // Mono or channel-less buffers are returned as a copy, unmixed.
    if (channelCount < 2) return buffer;
    if (!buffer.hasFloatChannelData()) {
        Logging::error("Buffer did not contain floatChannelData.");
        return std::nullopt;
    }
    // The mono buffer keeps the source's capacity and length, but only the first frameLength
    // frames are mixed.
    PcmBuffer mono(PcmFormat{buffer.format().sampleRate, 1}, buffer.frameCapacity());
    mono.setFrameLength(buffer.frameLength());
    std::vector<std::span<const float>> planes;
    for (int c = 0; c < channelCount; ++c) planes.push_back(buffer.channel(c));
    mixToMono([&](std::size_t f, int c) { return planes[static_cast<std::size_t>(c)][f]; }, channelCount,
              buffer.frameLength(), mode, mono.channel(0).data());
    return mono;
}

// Copies the first channel's valid frames out in chunks and zeroes each chunk in the buffer as it
// goes. The buffer's frame length is left as it was. A chunkSize of 0 is treated as 1.
std::vector<float> AudioProcessor::convertBufferToArray(PcmBuffer& buffer, std::size_t chunkSize) {
    if (!buffer.hasFloatChannelData()) return {};
    chunkSize = std::max<std::size_t>(chunkSize, 1);
    auto channel = buffer.channel(0);
    std::size_t n = buffer.frameLength();
    std::vector<float> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; i += chunkSize) {
        std::size_t m = std::min(chunkSize, n - i);
        out.insert(out.end(), channel.begin() + static_cast<std::ptrdiff_t>(i),
                   channel.begin() + static_cast<std::ptrdiff_t>(i + m));
        std::fill_n(channel.begin() + static_cast<std::ptrdiff_t>(i), m, 0.0f);
    }
    return out;
}

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::filesystem::path& path, const ChannelMode& mode,
                                                         std::optional<double> startTime,
                                                         std::optional<double> endTime) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw WhisperError::loadAudioFailed("Resource path does not exist " + path.string());
    platform::AudioFileReader probe(path);
    // The end is clamped to the file's duration. A start at or past the end returns an empty
    // array.
    double duration = probe.info().durationSeconds();
    double current = startTime.value_or(0);
    double end = std::min(endTime.value_or(duration), duration);
    // The pieces are gathered into one array: the whole stretch must fit a whole read.
    if (current < end) {
        const double rate = probe.info().sampleRate;
        requireWholeReadFits(path, static_cast<std::int64_t>(std::floor(end * rate)) - static_cast<std::int64_t>(std::floor(current * rate)),
                             rate);
    }
    std::vector<float> out;
    // A 1500-second file is loaded as 0–600, 600–1200 and 1200–1500, each from a fresh reader that
    // loadAudio skips to the piece's start.
    while (current < end) {
        double pieceEnd = std::min(current + 600.0, end);
        platform::AudioFileReader file(path);
        auto buffer = loadAudio(file, mode, current, pieceEnd, std::nullopt);
        try {
            auto piece = convertBufferToArray(buffer, 1024);
            out.insert(out.end(), piece.begin(), piece.end());
        } catch (const std::bad_alloc&) {
            throw WhisperError::loadAudioFailed("Failed to process audio buffer");
        }
        current = pieceEnd;
    }
    return out;
}

std::vector<AudioLoadResult> AudioProcessor::loadAudio(const std::vector<std::filesystem::path>& paths,
                                                       const ChannelMode& mode) {
    // Presized so each thread writes only its own element. The workers join when the vector leaves
    // the inner block, so every result is filled before return. Each path's failure is kept in its
    // own entry.
    std::vector<AudioLoadResult> results(paths.size());
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < paths.size(); ++i)
            workers.emplace_back([&, i] {
                try {
                    results[i].samples = loadAudioAsFloatArray(paths[i], mode);
                } catch (...) {
                    results[i].error = std::current_exception();
                }
            });
    }
    return results;
}

PcmBuffer AudioProcessor::loadAudioAsync(const std::filesystem::path& path) {
    // Loads the whole file, summing all channels.
    return loadAudio(path, ChannelMode::sumChannels(), 0.0, std::nullopt, std::nullopt);
}

std::optional<platform::ml::MultiArray> AudioProcessor::padOrTrimAudio(const std::vector<float>& samples,
                                                                       std::int64_t start, std::int64_t length,
                                                                       bool) {
    auto count = static_cast<std::int64_t>(samples.size());
    // start must index an existing sample; a negative length gives nullopt too.
    if (start < 0 || start >= count) {
        Logging::error("startIndex is outside the buffer size");
        return std::nullopt;
    }
    if (length < 0) return std::nullopt;
    platform::ml::MultiArray array({static_cast<std::size_t>(length)}, platform::ml::MultiArrayDataType::float32);
    float* data = array.data<float>();
    // Copies at most length samples from start. With 100 samples, start 90 and length 30, only 10
    // are copied into the 30-element array.
    std::int64_t end = std::min(start + length, count);
    std::copy(samples.begin() + start, samples.begin() + end, data);
    return array;
}

std::optional<platform::ml::MultiArray> AudioProcessor::padOrTrim(const std::vector<float>& samples,
                                                                  std::int64_t start, std::int64_t length) const {
    return padOrTrimAudio(samples, start, length);
}

std::optional<WaveformImage> AudioProcessor::createWaveformImage(const std::vector<float>& samples, double width,
                                                                 double height) {
    // Sizes outside 1 to 100000 are refused, and fractional sizes are truncated. The samples' raw
    // bytes must cover w × h × 4; a 10×10 image needs 400 bytes, that is 100 floats, which are
    // copied verbatim.
    if (!(width >= 1) || !(height >= 1) || width > 1e5 || height > 1e5) return std::nullopt;
    auto w = static_cast<int>(width), h = static_cast<int>(height);
    std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
    if (samples.size() * sizeof(float) < bytes) return std::nullopt;
    WaveformImage image{w, h, std::vector<std::uint8_t>(bytes)};
    std::memcpy(image.bytes.data(), samples.data(), bytes);
    return image;
}

float AudioProcessor::calculateAverageEnergy(const std::vector<float>& samples) {
    return rms(samples.data(), samples.size());
}

// avg is the RMS; max and min are the largest and smallest absolute samples. Empty input leaves
// min and max at AudioEnergy's defaults.
AudioEnergy AudioProcessor::calculateEnergy(const std::vector<float>& samples) {
    AudioEnergy e;
    e.avg = rms(samples.data(), samples.size());
    if (!samples.empty()) {
        e.min = std::numeric_limits<float>::max();
        for (float s : samples) {
            e.max = std::max(e.max, std::fabs(s));
            e.min = std::min(e.min, std::fabs(s));
        }
    }
    return e;
}

// The level in dB is mapped so that the reference maps to 0 and 0 dB maps to 1, clamped to that
// range. With no reference, the floor is -60 dB, so an RMS of 0.01 (-40 dB) gives 20/60, about
// 0.33. Silence gives -inf and therefore 0. A reference is floored at 1e-8, which is -160 dB.
float AudioProcessor::calculateRelativeEnergy(const std::vector<float>& samples, std::optional<float> relativeTo) {
    float level = 20.0f * std::log10(rms(samples.data(), samples.size()));
    float reference = relativeTo ? 20.0f * std::log10(std::max(*relativeTo, 1e-8f)) : -60.0f;
    float value = (level - reference) / (0.0f - reference);
    if (std::isnan(value) || value < 0) return 0.0f;
    return std::min(value, 1.0f);
}

std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> samples,
                                                                 std::size_t chunkCount,
                                                                 std::size_t frameLengthSamples,
                                                                 std::size_t frameOverlapSamples,
                                                                 float energyThreshold) {
    std::vector<bool> out(chunkCount, false);
    for (std::size_t i = 0; i < chunkCount; ++i) {
        // Chunk i spans i × frameLength up to frameLength + overlap samples, clipped to the input.
        // With 1600 and 400, chunk 1 covers samples 1600 to 3600. Chunks past the end are empty,
        // and their RMS of 0 exceeds only a negative threshold.
        std::size_t start = std::min(i * frameLengthSamples, samples.size());
        std::size_t end = std::min(i * frameLengthSamples + frameLengthSamples + frameOverlapSamples, samples.size());
        out[i] = rms(samples.data() + start, end - start) > energyThreshold;
    }
    return out;
}

bool AudioProcessor::isVoiceDetected(const std::vector<float>& energy, float nextBufferInSeconds,
                                     float silenceThreshold) {
    // n counts 0.1-second entries, so 3 seconds gives n of 30. It is capped by the number of
    // entries available.
    auto n = static_cast<std::size_t>(std::max(0.0f, std::floor(nextBufferInSeconds / 0.1f)));
    std::size_t k = std::min(n, energy.size());
    // Only the older part of the last k entries is checked: k of 30 checks their first 20 and
    // skips the newest 10. k of 15 checks 10, and k of 8 checks all 8.
    std::size_t kept = std::min(k, std::max<std::size_t>(k > 10 ? k - 10 : 0, 10));
    auto first = energy.end() - static_cast<std::ptrdiff_t>(k);
    return std::any_of(first, first + static_cast<std::ptrdiff_t>(kept), [&](float e) { return e > silenceThreshold; });
}

}  // namespace tessaro

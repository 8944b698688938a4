#pragma once
// Voice activity by frame energy, and long audio cut into window-sized chunks at the
// middle of its longest pauses.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Tessaro/Transcription/DecodingOptions.h"
#include "Tessaro/Transcription/TranscriptionResult.h"

namespace tessaro {

struct SampleSpan {
    std::int64_t startIndex = 0;
    std::int64_t endIndex = 0;
    bool operator==(const SampleSpan&) const = default;
};

class VoiceActivityDetector {
public:
    VoiceActivityDetector(std::int64_t sampleRate, std::int64_t frameLengthSamples, std::int64_t frameOverlapSamples);
    virtual ~VoiceActivityDetector() = default;

    std::int64_t sampleRate() const { return sampleRate_; }
    std::int64_t frameLengthSamples() const { return frameLengthSamples_; }
    std::int64_t frameOverlapSamples() const { return frameOverlapSamples_; }

    // One decision per frame; every concrete detector overrides it (the base throws
    // std::logic_error). The samples are a view: detectors read them where they lie.
    virtual std::vector<bool> voiceActivity(std::span<const float> samples) const;
    virtual std::vector<bool> voiceActivityAsync(std::span<const float> samples) const {
        return voiceActivity(samples);
    }
    virtual std::vector<SampleSpan> calculateActiveChunks(std::span<const float> samples) const;
    virtual std::int64_t voiceActivityIndexToAudioSampleIndex(std::int64_t index) const {
        return index * frameLengthSamples_;
    }
    virtual float voiceActivityIndexToSeconds(std::int64_t index) const {
        return static_cast<float>(index * frameLengthSamples_) / static_cast<float>(sampleRate_);
    }
    // The longest silent run [startIndex, endIndex) in frames, the first of equally long ones.
    virtual std::optional<SampleSpan> findLongestSilence(const std::vector<bool>& decisions) const;
    // Start and end seconds of each active span, one after the other.
    virtual std::vector<float> voiceActivityClipTimestamps(std::span<const float> samples) const;
    virtual std::vector<std::pair<std::int64_t, std::int64_t>> calculateNonSilentSeekClips(
        std::span<const float> samples) const;
    virtual std::vector<std::pair<float, float>> calculateSeekTimestamps(std::span<const float> samples) const;

private:
    std::int64_t sampleRate_;
    std::int64_t frameLengthSamples_;
    std::int64_t frameOverlapSamples_;
};

class EnergyVAD : public VoiceActivityDetector {
public:
    EnergyVAD(std::int64_t sampleRate = 16000, std::int64_t frameLengthSamples = 1600,
              std::int64_t frameOverlapSamples = 0, float energyThreshold = 0.02f);
    // Frame length and overlap in seconds (whole samples, computed in float).
    static EnergyVAD withSeconds(std::int64_t sampleRate, float frameLength, float frameOverlap, float energyThreshold);

    float energyThreshold() const { return energyThreshold_; }
    std::vector<bool> voiceActivity(std::span<const float> samples) const override;

private:
    float energyThreshold_;
};

// A chunk of a recording: a view of the recording's own samples, valid while the
// recording's array lives and is not changed.
struct AudioChunk {
    std::int64_t seekOffsetIndex = 0;
    std::span<const float> audioSamples;
};

// One chunk's results or its error.
struct ChunkTranscription {
    std::vector<std::shared_ptr<TranscriptionResult>> results;
    std::exception_ptr error;
};

// Each success as its result list, each failure as none.
std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>> toOptionalArrays(
    const std::vector<ChunkTranscription>& outcomes);

class AudioChunking {
public:
    virtual ~AudioChunking() = default;
    // The chunks are views of `audioArray` (so a temporary array is refused).
    virtual std::vector<AudioChunk> chunkAll(const std::vector<float>& audioArray, std::int64_t maxChunkLength,
                                             const std::optional<DecodingOptions>& decodeOptions) = 0;
    std::vector<AudioChunk> chunkAll(std::vector<float>&& audioArray, std::int64_t maxChunkLength,
                                     const std::optional<DecodingOptions>& decodeOptions) = delete;
    // Moves each chunk's results onto the whole recording's time line (in place) and
    // returns them in chunk order; failed chunks are logged and left out.
    std::vector<std::shared_ptr<TranscriptionResult>> updateSeekOffsetsForResults(
        const std::vector<ChunkTranscription>& chunkedResults, const std::vector<AudioChunk>& audioChunks) const;
};

class VADAudioChunker : public AudioChunking {
public:
    explicit VADAudioChunker(std::int64_t windowPadding = 16000, std::shared_ptr<const VoiceActivityDetector> vad = {});
    std::int64_t windowPadding() const { return windowPadding_; }
    // Throws WhisperError audioProcessingFailed for a clip that starts past the samples;
    // a clip that ends past them is cut at their end.
    std::vector<AudioChunk> chunkAll(const std::vector<float>& audioArray, std::int64_t maxChunkLength,
                                     const std::optional<DecodingOptions>& decodeOptions) override;
    std::vector<AudioChunk> chunkAll(std::vector<float>&& audioArray, std::int64_t maxChunkLength,
                                     const std::optional<DecodingOptions>& decodeOptions) = delete;

private:
    std::int64_t windowPadding_;
    std::shared_ptr<const VoiceActivityDetector> vad_;
};

}  // namespace tessaro

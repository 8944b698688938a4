#pragma once
// Live audio cut into fixed-length, possibly overlapping chunks with their stream
// start times. A producer writes blocks (optionally stamped with the stream time at
// which the block ends); a consumer pulls chunks or binds a callback that the stream
// calls for every chunk a write makes available.
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Sonorin/Shared/AudioConverter.h"

namespace sonorin {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public std::runtime_error {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
    explicit AudioStreamError(Kind kind);
    Kind kind() const { return kind_; }
    bool operator==(const AudioStreamError& o) const { return kind_ == o.kind_; }

private:
    Kind kind_;
};

namespace internal {
struct AudioStreamInspector;
}

class AudioStream {
public:
    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime = 0;
    };
    using Callback = std::function<void(const std::vector<float>& samples, double startTime)>;
    using AsyncCallback = std::function<void(std::vector<float> samples, double startTime)>;

    // Durations in seconds (finite). Throws AudioStreamError.
    AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt, double streamStartTime = 0,
                AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk,
                double sampleRate = 16000, std::optional<double> bufferCapacitySeconds = std::nullopt);

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    int chunkSize() const { return chunkSize_; }
    int skipSize() const { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    int overlapSize() const { return chunkSize_ - skipSize_; }
    bool hasNewChunk() const;

    // `atTime`: the stream time at which the block ends. A later stamp than expected
    // inserts silence; an earlier one moves the write position back. Errors of the
    // bound callback reach the writer.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    // Through the converter first (conversion errors reach the writer).
    void write(const AudioPCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
    // A captured block of the audio layer, through the converter's resampleSampleBuffer
    // (conversion errors reach the writer).
    void write(const platform::AudioBlock& block, std::optional<double> atTime = std::nullopt);

    std::optional<Chunk> readChunkIfAvailable();
    template <class Body>
    auto withChunkIfAvailable(Body&& body) -> std::optional<decltype(body(std::vector<float>{}, 0.0))> {
        auto c = readChunkIfAvailable();
        if (!c) return std::nullopt;
        return body(std::move(c->chunk), c->chunkStartTime);
    }

    // Each replaces any bound callback. The synchronous one runs on the writer's thread;
    // the asynchronous one runs for each chunk as a job of the shared worker pool, without
    // the write waiting for it (order between chunks not fixed); it must not throw.
    void bind(Callback callback);
    void bindAsync(AsyncCallback callback);
    void unbind();

private:
    friend struct internal::AudioStreamInspector;
    void forgetOldest(long long n);
    long long prepareToAppend(long long m, long long cap, long long target);
    void append(const float* samples, long long m);
    void appendZeros(long long z, long long m);
    long long limit() const;
    Callback currentCallback() const;

    double sampleRate_;
    double chunkDuration_;
    double chunkSkip_;
    int chunkSize_;
    int skipSize_;
    AudioStreamChunkingStrategy chunkingStrategy_;
    long long writeIndex_ = 0;
    Callback callback_;
    long long temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
    mutable std::shared_mutex queue_;
    AudioConverter converter_;
};

}  // namespace sonorin

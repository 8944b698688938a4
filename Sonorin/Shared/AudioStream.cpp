/*
 * Buffers live mono samples in a fixed-capacity array: writeIndex_ counts the valid samples, and
 * bufferStartTime_ is the stream time of buffer_[0]. write can pad with silence or move back to
 * match a time stamp, then appends the block. Appending trims the oldest samples when capacity is
 * exceeded, and afterwards every available chunk goes to the bound callback. readChunkIfAvailable
 * cuts chunks of temporaryChunkSize_ samples and discards the consumed prefix. A shared_mutex
 * guards all of this state: hasNewChunk and currentCallback take it shared, and every mutation
 * takes it exclusively.
 */
#include "Sonorin/Shared/AudioStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Platform/Audio/Capture.h"
#include "Platform/Core/WorkerPool.h"

namespace sonorin {

namespace {
// The final return covers a Kind value outside the listed enumerators.
const char* streamErrorText(AudioStreamError::Kind kind) {
    switch (kind) {
        case AudioStreamError::Kind::bufferTooSmall: return "AudioStreamError.bufferTooSmall";
        case AudioStreamError::Kind::invalidChunkSkip: return "AudioStreamError.invalidChunkSkip";
        case AudioStreamError::Kind::invalidChunkDuration: return "AudioStreamError.invalidChunkDuration";
    }
    return "AudioStreamError";
}
}  // namespace

AudioStreamError::AudioStreamError(Kind kind) : std::runtime_error(streamErrorText(kind)), kind_(kind) {}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(static_cast<int>(std::llround(chunkDuration * sampleRate))),
      skipSize_(static_cast<int>(std::llround(chunkSkip_ * sampleRate))),
      chunkingStrategy_(chunkingStrategy),
      converter_(AudioFormat::standard(sampleRate, 1), false) {
    if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
    if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
    // The default capacity is one chunk plus one skip, e.g. (1.0 + 0.5) × 16000 = 24000 samples.
    // It must hold at least one full chunk.
    const long long capacity =
        std::llround(sampleRate * bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_));
    if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
    // The buffer starts zero-filled, which startSilent relies on.
    buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);
    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // The buffer starts with an overlap's worth of silence and the start time moved back
            // by the overlap, so the first chunk is ready after only skipSize_ new samples. With a
            // chunk of 16000 and a skip of 8000, writeIndex_ begins at 8000.
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            writeIndex_ = 0;
            // The first chunk is skipSize_ samples long; readChunkIfAvailable grows it by
            // skipSize_ per chunk until it reaches chunkSize_.
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            writeIndex_ = 0;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(queue_);
    return writeIndex_ >= temporaryChunkSize_;
}

long long AudioStream::limit() const {
    // With useMostRecent, an overflow trims the buffer down to the current chunk size, keeping
    // only the newest samples. useFixedSkip keeps the full capacity.
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_
                                                                          : static_cast<long long>(buffer_.size());
}

void AudioStream::forgetOldest(long long n) {
    // If n reaches past the valid samples, nothing is moved and writeIndex_ goes negative. That
    // many leading samples of the next block are then discarded instead of stored.
    if (n < writeIndex_) std::memmove(buffer_.data(), buffer_.data() + n, static_cast<std::size_t>(writeIndex_ - n) * sizeof(float));
    writeIndex_ -= n;
    bufferStartTime_ += static_cast<double>(n) / sampleRate_;
}

// Returns how many of the m incoming samples to store at writeIndex_. Example: capacity 24000,
// writeIndex_ 100, m 30000. end = 30100 is over capacity, so forgetOldest(6100) leaves writeIndex_
// at -6000 and end becomes 24000. The call then keeps 30000 − 6000 = 24000 samples from the
// block's tail.
long long AudioStream::prepareToAppend(long long m, long long cap, long long target) {
    long long end = writeIndex_ + m;
    if (end > cap) {
        forgetOldest(end - target);
        end = target;
    }
    // Nothing fits. The negative index carries over to the next append.
    if (end < 1) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return m;
    const long long added = m + writeIndex_;
    writeIndex_ = 0;
    return added;
}

void AudioStream::append(const float* samples, long long m) {
    const long long k = prepareToAppend(m, static_cast<long long>(buffer_.size()), limit());
    if (k > 0) {
        // Copies the block's last k samples, dropping the earliest ones that did not fit.
        std::memcpy(buffer_.data() + writeIndex_, samples + (m - k), static_cast<std::size_t>(k) * sizeof(float));
        writeIndex_ += k;
    }
}

void AudioStream::appendZeros(long long z, long long m) {
    // Capacity and target are reduced by m so the block that follows still fits after the silence.
    // Example: capacity 24000, writeIndex_ 20000, gap 5000, m 1000. 2000 old samples are dropped,
    // zeros fill 18000–23000, and the block then ends exactly at 24000.
    const long long k = prepareToAppend(z, static_cast<long long>(buffer_.size()) - m, limit() - m);
    if (k > 0) {
        std::fill(buffer_.begin() + writeIndex_, buffer_.begin() + writeIndex_ + k, 0.0f);
        writeIndex_ += k;
    }
}

AudioStream::Callback AudioStream::currentCallback() const {
    std::shared_lock lock(queue_);
    return callback_;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    if (samples.empty()) return;
    const long long m = static_cast<long long>(samples.size());
    {
        std::unique_lock lock(queue_);
        if (atTime) {
            // Compares, in samples, where this block would end with where its stamp says it ends.
            // Example at 16000 Hz: start 0, 16000 samples buffered, and a 1600-sample block
            // stamped 1.2 s. The gap is 19200 − 17600 = 1600 samples of silence.
            const long long expectedEnd = std::llround(bufferStartTime_ * sampleRate_) + writeIndex_ + m;
            const long long statedEnd = std::llround(sampleRate_ * *atTime);
            const long long gap = statedEnd - expectedEnd;
            if (gap > 0) {
                appendZeros(gap, m);
            } else if (gap < 0) {
                // Moving back overwrites the most recent samples. If the move goes past the
                // buffer's start, the start time shifts back by the excess instead.
                writeIndex_ += gap;
                if (writeIndex_ < 0) {
                    bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        // A block longer than the buffer keeps only its most recent samples.
        append(samples.data(), m);
    }
    // The lock is released before callbacks run, so a callback may write, read or rebind without
    // deadlock. The callback is fetched again for each chunk, so an unbind from inside it ends the
    // loop.
    while (true) {
        Callback cb = currentCallback();
        if (!cb) break;
        auto chunk = readChunkIfAvailable();
        if (!chunk) break;
        cb(chunk->chunk, chunk->chunkStartTime);
    }
}

void AudioStream::write(const AudioPCMBuffer& buffer, std::optional<double> atTime) {
    std::vector<float> samples = converter_.resampleBuffer(buffer);
    write(std::span<const float>(samples), atTime);
}

void AudioStream::write(const platform::AudioBlock& block, std::optional<double> atTime) {
    std::vector<float> samples = converter_.resampleSampleBuffer(block);
    write(std::span<const float>(samples), atTime);
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    std::unique_lock lock(queue_);
    // Availability is tested again inside the exclusive section, so that concurrent
    // consumers never take the same chunk twice.
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    Chunk c;
    const std::size_t size = static_cast<std::size_t>(temporaryChunkSize_);
    // useFixedSkip cuts from the buffer's start. At full size it then drops skipSize_ samples;
    // during ramp-up it keeps them, and the next chunk is skipSize_ longer. With 16000/8000,
    // chunks are 8000, then 16000, then one per 8000 new samples.
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        c.chunk.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
        c.chunkStartTime = bufferStartTime_;
        if (temporaryChunkSize_ == chunkSize_)
            forgetOldest(skipSize_);
        else
            temporaryChunkSize_ = std::min<long long>(chunkSize_, temporaryChunkSize_ + skipSize_);
    } else {
        // useMostRecent takes the newest samples and then keeps only the overlap before
        // writeIndex_, so older unread audio is skipped.
        const long long from = writeIndex_ - temporaryChunkSize_;
        c.chunk.assign(buffer_.begin() + from, buffer_.begin() + writeIndex_);
        c.chunkStartTime = bufferStartTime_ + static_cast<double>(from) / sampleRate_;
        if (temporaryChunkSize_ == chunkSize_)
            forgetOldest(writeIndex_ - (chunkSize_ - skipSize_));
        else
            temporaryChunkSize_ = std::min<long long>(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return c;
}

void AudioStream::bind(Callback callback) {
    std::unique_lock lock(queue_);
    callback_ = std::move(callback);
}

void AudioStream::bindAsync(AsyncCallback callback) {
    std::unique_lock lock(queue_);
    callback_ = [callback = std::move(callback)](const std::vector<float>& samples, double start) {
        // The samples and start time are captured by value, so the job holds its own copy after
        // the writer's chunk is gone.
        platform::WorkerPool::shared().submit([callback, samples, start] { callback(samples, start); });
    };
}

void AudioStream::unbind() {
    std::unique_lock lock(queue_);
    callback_ = nullptr;
}

}  // namespace sonorin

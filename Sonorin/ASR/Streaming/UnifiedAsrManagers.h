/*
 * Declares the two recognisers built on UnifiedRecogniserBase and the offline window layout.
 * Callers load models, append audio, call processBufferedAudio as often as they like and end each
 * utterance with finish(); reset() starts a new utterance and cleanup() also releases the models.
 * The streaming recogniser decodes on each processBufferedAudio call and reports text as it goes.
 * The offline one does all its work in finish().
 */
#pragma once
// The Parakeet Unified recognisers: streaming (overlapping windows planned by the
// windower, each decoding only its new frames) and offline (15 s windows overlapping by
// 2 s, each decoded afresh and merged).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sonorin/ASR/Streaming/UnifiedRecogniserBase.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin {

class StreamingUnifiedAsrManager final : public UnifiedRecogniserBase {
public:
    explicit StreamingUnifiedAsrManager(std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
                                        UnifiedConfig config = UnifiedConfig::standard(),
                                        UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8);

    std::string displayName() const override;
    using UnifiedRecogniserBase::loadModels;
    void appendAudio(const AudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

    // The timings made since the last call.
    std::vector<TokenTiming> consumeTokenTimings();
    // Counts every window processed, including windows that decoded no new frames.
    int processedChunks() const;
    // The number of samples still held after trimming, not the total received.
    std::size_t bufferedSamples() const;

private:
    void processWindow(const UnifiedStreamingWindower::WindowPlan& plan);
    void trimSamples();
    bool modelsLoaded() const;

    mutable std::mutex bufferMutex_;
    std::vector<float> samples_;
    // Global sample number of samples_[0], guarded by bufferMutex_. It maps the windower's
    // absolute sample bounds onto the trimmed buffer.
    std::int64_t samplesGlobalStart_ = 0;

    // consumedSamples and decodedFrames carry progress between windows. They decide which frames
    // are decoded next and which samples can be trimmed.
    UnifiedStreamingWindower windower_;  // under the operation lock
    std::vector<int> accumulatedTokenIds_;
    // The joined text with marks turned into spaces, left untrimmed; it is trimmed only when read.
    std::string transcriptCache_;
    // Timings not yet taken by consumeTokenTimings, guarded by stateMutex_.
    std::vector<TokenTiming> pendingTokenTimings_;
    int processedChunks_ = 0;
};

// Frame-aligned 15 s windows overlapping by 2 s.
struct UnifiedBatchLayout {
    UnifiedConfig config;
    std::int64_t windowSamples() const;
    std::int64_t overlapSamples() const;
    // With the standard config 239360 - 32000 = 207360 samples, 162 frames.
    std::int64_t strideSamples() const { return windowSamples() - overlapSamples(); }
    std::vector<std::int64_t> chunkStarts(std::int64_t totalSamples) const;
};

class UnifiedAsrManager final : public UnifiedRecogniserBase {
public:
    explicit UnifiedAsrManager(std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
                               UnifiedConfig config = UnifiedConfig::standard(),
                               UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8);

    std::string displayName() const override { return "Parakeet Unified 0.6B (offline 15s batch)"; }
    using UnifiedRecogniserBase::loadModels;
    void appendAudio(const AudioPCMBuffer& buffer) override;
    // Windows run only in finish().
    void processBufferedAudio() override {}
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

    std::string transcribe(const std::vector<float>& samples);
    std::string transcribe(const AudioPCMBuffer& buffer);
    const UnifiedBatchLayout& layout() const { return layout_; }

private:
    std::string transcribeLocked(const std::vector<float>& samples);

    UnifiedBatchLayout layout_;
    mutable std::mutex bufferMutex_;
    // Everything appended since the last reset, less whatever each finish() transcribed.
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;  // under stateMutex_
};

}  // namespace sonorin

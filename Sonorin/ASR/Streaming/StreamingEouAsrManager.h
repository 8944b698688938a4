#pragma once
// The Parakeet end-of-utterance streaming recogniser: a cache-aware streaming encoder
// over log-mel features of overlapping chunks, greedy RNNT decoding, and a debounced
// end-of-utterance event fired once per stream.
//
// Locks: one operation lock (loading, chunk loop, finish, reset, cleanup), the sample
// buffer's own short lock (appendAudio, injectSilence never wait for a chunk), and a
// short state lock for what the getters read. Callbacks run on the decoding thread with
// only the operation lock held, so they may call the getters and appendAudio.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/ASR/Streaming/RnntDecoder.h"
#include "Sonorin/ASR/Streaming/StreamingAsrManager.h"
#include "Sonorin/ASR/Streaming/Tokenizer.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AudioLogMel.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/Shared/Repo.h"

namespace sonorin {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

struct StreamingChunkGeometry {
    int chunkSamples;
    int shiftSamples;
    int melFrames;
    int durationMs;
    int validOutputLen;
    int preCacheSize;
    const char* modelSubdirectory;
    Repo repo;
};

// 160 ms: 2560/1280/17/160/2/16; 320 ms: 10080/5120/64/630/4/9; 1280 ms: 20480/20480/129/1280/16/16.
const StreamingChunkGeometry& geometry(StreamingChunkSize size);

class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
public:
    static constexpr const char* fusedModelFile = "decoder_joint_decision_fused.mlmodelc";

    explicit StreamingEouAsrManager(platform::ml::ModelConfiguration configuration = {},
                                    StreamingChunkSize chunkSize = StreamingChunkSize::ms160, int eouDebounceMs = 1280,
                                    bool debugFeatures = false);
    ~StreamingEouAsrManager() override;

    // ---- StreamingAsrManager
    std::string displayName() const override;
    void loadModels() override { loadModels(std::nullopt, std::nullopt, {}); }
    void appendAudio(const AudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
    std::string getPartialTranscript() const override;

    // ---- providers
    std::vector<int> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<int> getEouTimestampsMs() const override;

    // ---- own operations
    void setEouCallback(PartialTranscriptCallback callback);
    void setPartialCallback(PartialTranscriptCallback callback);
    // Downloads into `to` (default base folder) when a required file is missing, then loads.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<platform::ml::ModelConfiguration>& configuration,
                    const DownloadUtils::ProgressHandler& progressHandler);
    // Loads the set from the model folder itself, without download.
    void loadModels(const std::filesystem::path& folder);
    // appendAudio then the chunk loop; always returns "".
    std::string process(const AudioPCMBuffer& buffer);
    // Appends trunc(seconds × 16000) zeros (nothing for a negative or non-finite value).
    void injectSilence(double seconds);
    // {"mel_features": [...], "count": n}, pretty-printed.
    void saveDebugFeatures(const std::filesystem::path& url) const;

    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool eouDetected() const;
    int eouDebounceMs() const;
    void setEouDebounceMs(int ms);
    const platform::ml::ModelConfiguration& configuration() const { return configuration_; }
    bool debugFeatures() const { return debugFeatures_; }
    int processedChunks() const;
    std::size_t bufferedSamples() const;
    // True when the fused decoder-joint is in use.
    bool usesFusedDecoder() const;

    static std::vector<int> computeTokenTimestampsMs(int baseFrame, const std::vector<int>& tokenFrames,
                                                     int frameDurationMs);
    // <Application Support>/Sonorin/Models/parakeet-eou-streaming.
    static std::filesystem::path defaultCacheDirectory();

private:
    void resetStates();
    void runChunkLoop();
    void processChunkAndDecode(std::span<const float> chunk);

    AppLogger logger_;
    AudioConverter audioConverter_;
    StreamingChunkSize chunkSize_;
    platform::ml::ModelConfiguration configuration_;
    const bool debugFeatures_;

    mutable std::mutex operationMutex_;
    // Under the operation lock.
    AudioMelSpectrogram melProcessor_;
    std::shared_ptr<platform::ml::Model> streamingEncoder_;
    std::shared_ptr<platform::ml::Model> decoder_;
    std::shared_ptr<platform::ml::Model> joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    std::optional<platform::ml::MultiArray> preCache_;
    std::optional<platform::ml::MultiArray> cacheLastChannel_;
    std::optional<platform::ml::MultiArray> cacheLastTime_;
    std::optional<platform::ml::MultiArray> cacheLastChannelLen_;
    std::optional<int> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;

    mutable std::mutex bufferMutex_;
    std::vector<float> audioBuffer_;

    mutable std::mutex stateMutex_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    int processedChunks_ = 0;
    std::vector<int> accumulatedTokenIds_;
    std::vector<int> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<int> accumulatedEouTimestampsMs_;
    bool eouDetected_ = false;
    int eouDebounceMs_;
    PartialTranscriptCallback eouCallback_;
    PartialTranscriptCallback partialCallback_;
    std::vector<float> debugFeatureBuffer_;
};

}  // namespace sonorin

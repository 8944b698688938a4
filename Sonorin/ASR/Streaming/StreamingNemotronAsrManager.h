#pragma once
// The English streaming Nemotron recogniser: preprocessor with mel cache, cache-aware
// encoder and greedy transducer decoding, chunk after chunk.
//
// Locks as in every streaming recogniser: the operation lock for loading, chunks,
// finish, reset and cleanup; a short lock for the sample buffer; a short lock for what
// the getters read. A chunk that fails changes nothing (caches, mel cache, decoder
// state, tokens and counters are committed only when the whole chunk succeeded), so
// that processing it again equals an uninterrupted run.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/ASR/Streaming/NemotronConfig.h"
#include "Sonorin/ASR/Streaming/StreamingAsrManager.h"
#include "Sonorin/ASR/Streaming/Tokenizer.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/DownloadUtils.h"

namespace sonorin {

class StreamingNemotronAsrManager final : public StreamingAsrManager {
public:
    // Without a configuration: CPU and Neural Engine, low-precision accumulation allowed.
    explicit StreamingNemotronAsrManager(std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;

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

    void setPartialCallback(PartialTranscriptCallback callback);
    // Downloads into `to` (<models>/<repository folder>) when a required file is missing.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<platform::ml::ModelConfiguration>& configuration,
                    const DownloadUtils::ProgressHandler& progressHandler);
    void loadModels(const std::filesystem::path& folder);
    std::string process(const AudioPCMBuffer& buffer);
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
    std::vector<TokenTiming> getTokenTimings() const;

    NemotronStreamingConfig config() const;
    const platform::ml::ModelConfiguration& mlConfiguration() const { return mlConfiguration_; }
    std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }
    int processedChunks() const;
    std::size_t bufferedSamples() const;
    bool hasFusedDecoderJoint() const;

private:
    void resetStates();
    void runChunkLoop();
    void processChunk(std::span<const float> samples);

    AppLogger logger_;
    AudioConverter audioConverter_;
    platform::ml::ModelConfiguration mlConfiguration_;
    const std::optional<NemotronChunkSize> requestedChunkSize_;

    mutable std::mutex operationMutex_;
    std::shared_ptr<platform::ml::Model> preprocessor_;
    std::shared_ptr<platform::ml::Model> encoder_;
    std::shared_ptr<platform::ml::Model> decoder_;
    std::shared_ptr<platform::ml::Model> joint_;
    std::shared_ptr<platform::ml::Model> decoderJoint_;
    std::optional<platform::ml::MultiArray> cacheChannel_;
    std::optional<platform::ml::MultiArray> cacheTime_;
    std::optional<platform::ml::MultiArray> cacheLen_;
    std::optional<platform::ml::MultiArray> melCache_;
    std::optional<platform::ml::MultiArray> hState_;
    std::optional<platform::ml::MultiArray> cState_;
    std::int32_t lastToken_ = 1024;
    std::int64_t absoluteFrameBase_ = 0;

    mutable std::mutex bufferMutex_;
    std::vector<float> audioBuffer_;

    mutable std::mutex stateMutex_;
    NemotronStreamingConfig config_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    int processedChunks_ = 0;
    PartialTranscriptCallback partialCallback_;
};

}  // namespace sonorin

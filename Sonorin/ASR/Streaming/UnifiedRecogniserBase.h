#pragma once
// What the two Parakeet Unified recognisers share: the model set, its loading (from a
// folder, or from the model cache with a download when a required file is missing) and
// the window front end (audio slice -> preprocessor -> encoder frames).
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "Platform/ML/Model.h"
#include "Sonorin/ASR/Streaming/StreamingAsrManager.h"
#include "Sonorin/ASR/Streaming/Tokenizer.h"
#include "Sonorin/ASR/Streaming/UnifiedDecoding.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/DownloadUtils.h"

namespace sonorin {

class UnifiedRecogniserBase : public StreamingAsrManager {
public:
    // Downloads into `to` (<models>/parakeet-unified-en-0.6b) when a required file of
    // the variant is missing, then loads.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<platform::ml::ModelConfiguration>& configuration,
                    const DownloadUtils::ProgressHandler& progressHandler);
    void loadModels(const std::filesystem::path& folder);
    void loadModels() override { loadModels(std::nullopt, std::nullopt, {}); }

    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    platform::ml::ModelConfiguration mlConfiguration() const;
    void setMlConfiguration(platform::ml::ModelConfiguration configuration);
    // The configuration each model was last loaded with (preprocessor, encoder, decoder, joint).
    bool hasPreprocessor() const;
    bool hasEncoder() const;
    std::optional<platform::ml::ComputeUnits> encoderComputeUnits() const;

    // The encoder file and download variant of this recogniser for its precision.
    std::string encoderFile() const;
    std::optional<std::string> downloadVariant() const;

protected:
    UnifiedRecogniserBase(std::string category, bool offline, std::optional<platform::ml::ModelConfiguration> configuration,
                          UnifiedConfig config, UnifiedEncoderPrecision precision);

    struct FrontEndResult {
        platform::ml::MultiArray encoded;
        std::int64_t validFrames = 0;
    };
    // The slice starts a zero buffer of `bufferLength` samples; "audio_length" is its length.
    FrontEndResult runFrontEnd(std::span<const float> slice, std::size_t bufferLength) const;
    void clearModels();

    AppLogger logger_;
    const bool offline_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    AudioConverter audioConverter_;

    // Under the operation lock.
    mutable std::mutex operationMutex_;
    std::shared_ptr<platform::ml::Model> preprocessor_;
    std::shared_ptr<platform::ml::Model> encoder_;
    std::shared_ptr<platform::ml::Model> decoder_;
    std::shared_ptr<platform::ml::Model> jointDecision_;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;

    mutable std::mutex stateMutex_;
    platform::ml::ModelConfiguration mlConfiguration_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    PartialTranscriptCallback partialCallback_;

private:
    void loadFolder(const std::filesystem::path& folder);
};

}  // namespace sonorin

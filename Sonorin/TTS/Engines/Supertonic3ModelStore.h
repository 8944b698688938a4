#pragma once
// Where Supertonic-3's models live, how they are fetched, and the serialized store that
// loads and holds one engine's models.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/TTS/Engines/Supertonic3Types.h"

namespace sonorin {

struct Supertonic3ResourceDownloader {
    Supertonic3ResourceDownloader() = delete;
    using ProgressHandler = DownloadUtils::ProgressHandler;

    // The repository folder, downloaded when any required file of the variant is missing.
    static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                              const std::optional<std::string>& veVariant,
                                              const ProgressHandler& progressHandler = {});
    // The voice's style file, fetched alone when missing.
    static std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice,
                                                    const std::optional<std::filesystem::path>& directory,
                                                    const ProgressHandler& progressHandler = {});
    static Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice,
                                                const std::optional<std::filesystem::path>& directory,
                                                const ProgressHandler& progressHandler = {});
};

class Supertonic3ModelStore {
public:
    using ModelPtr = std::shared_ptr<platform::ml::Model>;
    struct VectorEstimatorChoice {
        ModelPtr model;
        int paddedLength = 0;
    };

    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, platform::ml::ComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator);

    // Loads once; concurrent first calls wait for the one that runs. A load that fails
    // leaves the store unloaded, so the next call tries again.
    void loadIfNeeded();
    Supertonic3Config config() const;
    ModelPtr textEncoder() const;
    ModelPtr durationPredictor() const;
    ModelPtr vocoder() const;
    VectorEstimatorChoice vectorEstimator(int latentLength);
    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;
    void unload();

private:
    ModelPtr loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                       platform::ml::ComputeUnits units) const;
    void unloadLocked();

    AppLogger logger_{"Supertonic3ModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    const Supertonic3VectorEstimator veOption_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    ModelPtr textEncoderModel_;
    ModelPtr durationPredictorModel_;
    ModelPtr vocoderModel_;
    ModelPtr vectorEstimatorModel_;
    std::map<int, ModelPtr> bucketModels_;
    Supertonic3Config config_;
};

}  // namespace sonorin

#pragma once
// The chunked diarizer's model steps: the segmentation decoding (7-class powerset of up
// to three local speakers), the masked speaker-embedding extractor, and the loaded
// model pair with its download-or-load entry points.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/ANEMemory.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/DownloadUtils.h"

namespace sonorin {

// batch × frames × 3 local speakers, 1.0 where active.
using BinarizedSegmentation = std::vector<std::vector<std::vector<float>>>;

class SegmentationProcessor {
public:
    SegmentationProcessor() = default;

    // Runs the model on the first chunkSize samples (zero-padded); throws
    // DiarizerError processingFailed("Missing segments output from segmentation model")
    // without a "segments" array, and the model's error unchanged.
    std::pair<BinarizedSegmentation, platform::ml::DictionaryFeatureProvider> getSegments(
        std::span<const float> audioChunk, const platform::ml::Model& segmentationModel, std::size_t chunkSize) const;

    // The arg-max class of each frame (lowest class on ties) as its active speakers.
    static BinarizedSegmentation powersetConversion(const std::vector<std::vector<std::vector<float>>>& scores);

private:
    AppLogger logger_{"Segmentation"};
    ANEMemoryOptimizer memoryOptimizer_;
};

class EmbeddingExtractor {
public:
    explicit EmbeddingExtractor(std::shared_ptr<platform::ml::Model> embeddingModel);

    // One 256-value embedding per mask (256 zeros for a speaker below the activity
    // threshold or a missing output); short audio and masks are repeated to fill the
    // model's window.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold) const;

private:
    std::shared_ptr<platform::ml::Model> wespeakerModel_;
    AppLogger logger_{"EmbeddingExtractor"};
    ANEMemoryOptimizer memoryOptimizer_;
};

struct DiarizerModels {
    std::shared_ptr<platform::ml::Model> segmentationModel;
    std::shared_ptr<platform::ml::Model> embeddingModel;
    double compilationDuration = 0;

    static const NameSet& requiredModelNames();
    // Finds, downloads when missing and loads both models of the repository folder
    // beside `folder` (default: the model cache's diarizer folder).
    static DiarizerModels download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                   const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});
    static DiarizerModels downloadIfNeeded(
        const std::optional<std::filesystem::path>& folder = std::nullopt,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const DownloadUtils::ProgressHandler& progressHandler = {});
    static DiarizerModels load(const std::optional<std::filesystem::path>& folder = std::nullopt,
                               const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                               const DownloadUtils::ProgressHandler& progressHandler = {});
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<platform::ml::ModelConfiguration>& configuration);
    static std::filesystem::path defaultModelsDirectory();
    // CPU and Neural Engine when "CI" is in the environment, else all compute units;
    // low-precision GPU accumulation allowed.
    static platform::ml::ModelConfiguration defaultConfiguration();
};

}  // namespace sonorin

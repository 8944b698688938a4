#pragma once
// Whole-recording diarization: segmentation and embedding extraction on two threads of
// their own joined by an unbounded channel of windows, then clustering (agglomerative,
// VBx, speaker-count constraints) and reconstruction of timed turns on the caller's
// thread. One call at a time per manager.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/ModelConfiguration.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerConfig.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerModels.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerTypes.h"
#include "Sonorin/Diarization/Offline/PLDATransform.h"
#include "Sonorin/Diarization/Online/DiarizationTypes.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AudioSampleSource.h"

namespace sonorin {

class OfflineDiarizerManager {
public:
    // Windows segmented so far and the estimated window count; called on the
    // segmentation thread.
    using ProgressCallback = std::function<void(std::int64_t done, std::int64_t estimated)>;

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

    // Holds the given set (no warm-up).
    void initialize(OfflineDiarizerModels models);
    // Loads the set from `directory` (default: the model cache root) unless one is held
    // or `forceRedownload` is set; a failed load is retried once after deleting the cached
    // repository (not in offline mode, where nothing could fetch it again). The loaded
    // set is warmed up. `configuration` is accepted and not used.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false);

    DiarizationResult process(const std::vector<float>& audio, const ProgressCallback& progressCallback = {});
    // Any audio file, converted to mono at the configured rate through a temporary file
    // that is deleted whatever the outcome.
    DiarizationResult process(const std::filesystem::path& file, const ProgressCallback& progressCallback = {});
    DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = {});

    const OfflineDiarizerConfig& config() const { return config_; }
    const std::optional<OfflineDiarizerModels>& models() const { return models_; }

    // The clustering stage over the timed embeddings of one run.
    struct ClusteringOutcome {
        std::vector<std::vector<double>> centroids;
        std::vector<std::int64_t> assignments;                    // one per timed embedding
        std::vector<std::vector<std::int64_t>> chunkAssignments;  // windows × local speakers, −2 for none
    };
    ClusteringOutcome cluster(const std::vector<TimedEmbedding>& timedEmbeddings,
                              const std::vector<std::vector<double>>& embeddingFeatures,
                              const std::vector<std::vector<double>>& rhoFeatures,
                              const SegmentationOutput& segmentation, const PLDATransform& transform) const;

    static std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
    static std::vector<std::vector<double>> computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                                             const VBxOutput& vbxOutput,
                                                             const std::vector<std::int64_t>& initialClusters);
    static std::vector<std::vector<double>> computeCentroidsFromClusters(
        const std::vector<std::vector<double>>& embeddings, const std::vector<std::int64_t>& clusters);
    static std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& vectors);
    static std::vector<std::int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                      const std::vector<std::vector<double>>& centroids);
    static std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                        const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                        const std::vector<std::int64_t>& assignments,
                                                                        std::int64_t clusterCount);
    static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                  const std::vector<std::int64_t>& assignments,
                                                                  const AppLogger& logger);
    // The export file: a compact JSON array, one object per timed embedding. Throws on a
    // non-finite number (std::domain_error) and on a write failure
    // (std::filesystem::filesystem_error); nothing is wrapped.
    void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                          const std::filesystem::path& path) const;
    static std::string encodeExport(const std::vector<TimedEmbedding>& embeddings,
                                    const std::vector<std::int64_t>& assignments);

private:
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(const platform::ml::Model& model) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
    static void purgeDiarizerRepo(const std::filesystem::path& base);

    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
};

}  // namespace sonorin

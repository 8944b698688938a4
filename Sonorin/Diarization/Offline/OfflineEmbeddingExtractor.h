#pragma once
// Speaker embeddings of a whole recording: for each segmentation window the filter-bank
// front end (batched over windows), then for every local speaker with enough clean
// speech a frame mask resampled to the embedding model's length, one embedding model run
// and the PLDA projection (batched). Windows arrive through a stream, so extraction can
// run while segmentation is still producing them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerConfig.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerTypes.h"
#include "Sonorin/Diarization/Offline/PLDATransform.h"
#include "Sonorin/Shared/ANEMemory.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AudioSampleSource.h"

namespace sonorin {

// The next window of segmentation; nullopt once the stream has ended normally. An
// error end is thrown by the call that would have returned the next window.
using SegmentationChunkStream = std::function<std::optional<SegmentationChunk>()>;

class OfflineEmbeddingExtractor {
public:
    // Reads the names, shapes and counts from the two models' descriptions. Throws
    // OfflineDiarizationError modelNotLoaded (with the logged text) when a required
    // feature is missing.
    OfflineEmbeddingExtractor(std::shared_ptr<platform::ml::Model> fbankModel,
                              std::shared_ptr<platform::ml::Model> embeddingModel, PLDATransform pldaTransform,
                              OfflineDiarizerConfig config);

    // A finished segmentation: windows whose speaker weights are missing or empty are
    // left out.
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                  const SegmentationOutput& segmentation,
                                                  std::stop_token stop = {}) const;
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const SegmentationOutput& segmentation,
                                                  std::stop_token stop = {}) const;
    // The extraction loop over streamed windows. Results come in window order and, within
    // a window, in local-speaker order. Throws the stream's error, CancellationError when
    // `stop` is requested as a window arrives, OfflineDiarizationError processingFailed
    // for mismatched batch results or ragged speaker weights, and model errors unchanged.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const SegmentationChunkStream& segmentationStream,
                                                  std::stop_token stop = {}) const;

    // The front end on zeros, then the embedding model on those features and zero weights.
    void performEmbeddingWarmup() const;
    platform::ml::MultiArray prepareFbankInput(const float* chunkPointer, std::size_t length) const;
    std::vector<platform::ml::MultiArray> runFbankBatch(const std::vector<platform::ml::MultiArray>& audioArrays) const;
    platform::ml::MultiArray prepareWeightsInput(const std::vector<float>& weights) const;
    std::vector<float> runEmbeddingModel(const platform::ml::MultiArray& fbankFeatures,
                                         const platform::ml::MultiArray& weightsArray) const;
    static void emitProfileLog(const std::string& message);

    // Shape routines over a model's multi-array constraint.
    static std::int64_t resolveElementCount(const std::optional<platform::ml::MultiArrayConstraint>& constraint,
                                            std::int64_t fallback);
    static std::int64_t dimensionHint(const std::optional<platform::ml::MultiArrayConstraint>& constraint);
    static platform::ml::Shape sanitizedShape(const std::optional<platform::ml::MultiArrayConstraint>& constraint,
                                              const std::vector<std::int64_t>& fallback);

    std::shared_ptr<platform::ml::Model> fbankModel;
    std::shared_ptr<platform::ml::Model> embeddingModel;
    PLDATransform pldaTransform;
    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
    std::string fbankInputName = "audio";
    std::string fbankOutputName = "fbank_features";
    std::string fbankFeatureName = "fbank_features";
    std::string weightInputName = "weights";
    platform::ml::Shape fbankInputShape;
    platform::ml::Shape weightInputShape;
    std::int64_t audioSampleCount = 1;
    std::int64_t weightFrameCount = 1;
    std::int64_t modelBatchLimit = 1;
    std::string embeddingOutputName = "embedding";
};

}  // namespace sonorin

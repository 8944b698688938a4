#pragma once
// What the diarizers hand back: speaker turns, stage timings and per-window embeddings,
// plus the chunked diarizer's settings and the result of an audio check.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Sonorin/Diarization/Online/DecodingError.h"
#include "Sonorin/Diarization/Online/Uuid.h"
#include "Sonorin/Shared/DiarizerError.h"

namespace sonorin {

struct TimedSpeakerSegment {
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    DiarUuid id;  // fresh for every segment made
    std::string speakerId;
    std::vector<float> embedding;
    float startTimeSeconds;
    float endTimeSeconds;
    float qualityScore;

    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

struct PipelineTimings {
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

    double modelCompilationSeconds;
    double audioLoadingSeconds;
    double segmentationSeconds;
    double embeddingExtractionSeconds;
    double speakerClusteringSeconds;
    double postProcessingSeconds;
    double totalInferenceSeconds;   // segmentation + embedding extraction + clustering
    double totalProcessingSeconds;  // all six stages

    // Stage label → percent of the total; empty unless the total is above 0.
    std::map<std::string, double> stagePercentages() const;
    // The label of the longest stage; ties keep the earlier one.
    std::string bottleneckStage() const;

    // {"modelCompilationSeconds":…, …, "totalProcessingSeconds":…} in field order.
    std::string encodeJson() const;
    // All eight keys required; the totals are kept as read. Throws DiarizationDecodingError.
    static PipelineTimings decodeJson(std::string_view json);

private:
    PipelineTimings() = default;
};

// The six stage labels in field order: "Model Compilation", "Audio Loading",
// "Segmentation", "Embedding Extraction", "Speaker Clustering", "Post Processing".
const std::vector<std::string>& pipelineStageLabels();

struct ChunkEmbedding {
    std::string speakerId;
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;

    std::string encodeJson() const;
    // All seven keys required. Throws DiarizationDecodingError.
    static ChunkEmbedding decodeJson(std::string_view json);
};

struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    std::vector<std::string> issues;
};

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

struct DiarizerConfig {
    float clusteringThreshold = 0.7f;
    float minSpeechDuration = 1.0f;
    float minEmbeddingUpdateDuration = 2.0f;
    float minSilenceGap = 0.5f;
    std::int64_t numClusters = -1;
    float minActiveFramesCount = 10.0f;
    bool debugMode = false;
    float chunkDuration = 10.0f;
    float chunkOverlap = 0.0f;

    static const DiarizerConfig& defaults();
    bool operator==(const DiarizerConfig&) const = default;
};

}  // namespace sonorin

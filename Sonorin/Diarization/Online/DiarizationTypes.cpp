/*
 * Implements the constructors, timing summaries and JSON forms of the online diarization types.
 * PipelineTimings derives its two totals from the six stage durations. stagePercentages and
 * bottleneckStage name the stages through one shared label list in stage order. Encoding writes
 * keys in a fixed order using ordered_json, and decoding reads each key through the diarjson
 * helpers.
 */
#include "Sonorin/Diarization/Online/DiarizationTypes.h"

#include <nlohmann/json.hpp>

#include "Sonorin/Diarization/Online/JsonRead.h"

namespace sonorin {

// Each segment receives a fresh random id when it is constructed, whatever the other values.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId_, std::vector<float> embedding_,
                                         float startTimeSeconds_, float endTimeSeconds_, float qualityScore_)
    : id(DiarUuid::random()),
      speakerId(std::move(speakerId_)),
      embedding(std::move(embedding_)),
      startTimeSeconds(startTimeSeconds_),
      endTimeSeconds(endTimeSeconds_),
      qualityScore(qualityScore_) {}

// The inference total is segmentation plus embedding plus clustering, and the processing total
// adds compilation, loading and post-processing. For example, stages 1 to 6 give totals of 12 and
// 21.
PipelineTimings::PipelineTimings(double a, double b, double c, double d, double e, double f)
    : modelCompilationSeconds(a),
      audioLoadingSeconds(b),
      segmentationSeconds(c),
      embeddingExtractionSeconds(d),
      speakerClusteringSeconds(e),
      postProcessingSeconds(f),
      totalInferenceSeconds(c + d + e),
      totalProcessingSeconds(a + b + c + d + e + f) {}

const std::vector<std::string>& pipelineStageLabels() {
    // The order must match the stage arrays in stagePercentages and bottleneckStage.
    static const std::vector<std::string> labels{"Model Compilation",    "Audio Loading",      "Segmentation",
                                                 "Embedding Extraction", "Speaker Clustering", "Post Processing"};
    return labels;
}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> out;
    // A zero, negative or NaN total gives an empty map instead of a division by it.
    if (!(totalProcessingSeconds > 0)) return out;
    const double stages[6] = {modelCompilationSeconds,    audioLoadingSeconds,      segmentationSeconds,
                              embeddingExtractionSeconds, speakerClusteringSeconds, postProcessingSeconds};
    // For example, stages 1 to 6 give a total of 21 and 4.76 % for Model Compilation.
    for (int i = 0; i < 6; ++i) out[pipelineStageLabels()[i]] = stages[i] / totalProcessingSeconds * 100.0;
    return out;
}

std::string PipelineTimings::bottleneckStage() const {
    const double stages[6] = {modelCompilationSeconds,    audioLoadingSeconds,      segmentationSeconds,
                              embeddingExtractionSeconds, speakerClusteringSeconds, postProcessingSeconds};
    int best = 0;
    for (int i = 1; i < 6; ++i)
        if (stages[i] > stages[best]) best = i;
    return pipelineStageLabels()[best];
}

namespace {
// Index-aligned with the value array in encodeJson and the field array in decodeJson.
const char* const timingKeys[8] = {"modelCompilationSeconds",    "audioLoadingSeconds",      "segmentationSeconds",
                                   "embeddingExtractionSeconds", "speakerClusteringSeconds", "postProcessingSeconds",
                                   "totalInferenceSeconds",      "totalProcessingSeconds"};
}

std::string PipelineTimings::encodeJson() const {
    nlohmann::ordered_json j;
    const double values[8] = {modelCompilationSeconds,  audioLoadingSeconds,      segmentationSeconds,
                              embeddingExtractionSeconds, speakerClusteringSeconds, postProcessingSeconds,
                              totalInferenceSeconds,    totalProcessingSeconds};
    for (int i = 0; i < 8; ++i) j[timingKeys[i]] = values[i];
    return j.dump();
}

PipelineTimings PipelineTimings::decodeJson(std::string_view text) {
    nlohmann::json j = diarjson::parseObject(text);
    PipelineTimings t;
    double* fields[8] = {&t.modelCompilationSeconds,  &t.audioLoadingSeconds,      &t.segmentationSeconds,
                         &t.embeddingExtractionSeconds, &t.speakerClusteringSeconds, &t.postProcessingSeconds,
                         &t.totalInferenceSeconds,    &t.totalProcessingSeconds};
    // Both totals are read from the text rather than recomputed, so a decoded value keeps whatever
    // totals the text holds.
    for (int i = 0; i < 8; ++i) *fields[i] = diarjson::number(j, timingKeys[i]);
    return t;
}

std::string ChunkEmbedding::encodeJson() const {
    nlohmann::ordered_json j;
    j["speakerId"] = speakerId;
    j["chunkIndex"] = chunkIndex;
    j["speakerIndex"] = speakerIndex;
    j["startTimeSeconds"] = startTimeSeconds;
    j["endTimeSeconds"] = endTimeSeconds;
    j["embedding256"] = embedding256;
    j["rho128"] = rho128;
    return j.dump();
}

ChunkEmbedding ChunkEmbedding::decodeJson(std::string_view text) {
    nlohmann::json j = diarjson::parseObject(text);
    ChunkEmbedding c;
    c.speakerId = diarjson::string(j, "speakerId");
    c.chunkIndex = diarjson::integer(j, "chunkIndex");
    c.speakerIndex = diarjson::integer(j, "speakerIndex");
    c.startTimeSeconds = diarjson::number(j, "startTimeSeconds");
    c.endTimeSeconds = diarjson::number(j, "endTimeSeconds");
    // embedding256 narrows each decoded number to float, while rho128 keeps them as doubles.
    for (double v : diarjson::numbers(j, "embedding256")) c.embedding256.push_back(static_cast<float>(v));
    c.rho128 = diarjson::numbers(j, "rho128");
    return c;
}

const DiarizerConfig& DiarizerConfig::defaults() {
    // Initialized once on first call; every call returns the same object.
    static const DiarizerConfig config{};
    return config;
}

}  // namespace sonorin

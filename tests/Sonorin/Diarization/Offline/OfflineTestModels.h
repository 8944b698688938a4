#pragma once
// Small scripted models for the offline diarizer's stage tests: a segmentation model
// whose scores a test writes per window, and a front end, embedding model and PLDA model
// that pass their inputs through so that a test sees what reached them. Every prediction
// is recorded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerConfig.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/SubstituteModels.h"

namespace offlinetest {

struct Calls {
    mutable std::mutex mutex;
    std::vector<std::size_t> batchSizes;               // rows (or providers) per prediction
    std::vector<std::vector<float>> inputs;            // the first input row of each prediction
    std::vector<std::vector<float>> weights;           // embedding model: the weights it received
    void record(std::size_t batch, std::vector<float> first, std::vector<float> w = {}) {
        std::lock_guard lock(mutex);
        batchSizes.push_back(batch);
        inputs.push_back(std::move(first));
        weights.push_back(std::move(w));
    }
    std::size_t count() const {
        std::lock_guard lock(mutex);
        return batchSizes.size();
    }
};

// Writes the scores of one window (frames × classes, zeroed) from its samples.
using ScoreWriter = std::function<void(const float* window, std::size_t samples, float* scores)>;

struct SegmentationScript {
    std::int64_t samples = 100;  // window length
    std::size_t frames = 10;
    std::size_t classes = 7;
    std::string outputName = "segments";
    int rank = 3;  // 2: [frames, classes]; 4: an extra leading 1
    ScoreWriter write;
    bool failPredictions = false;
};

platform::ml::SubstituteModel scriptedSegmentation(SegmentationScript script, std::shared_ptr<Calls> calls);
// "audio" [1, 1, samples] → "fbank_features" [1, 1, 4]: the window's first four samples.
platform::ml::SubstituteModel passThroughFbank(std::int64_t samples, std::shared_ptr<Calls> calls);
// "fbank_features" [1, 1, 4] + "weights" [1, weightFrames] → "embedding" [1, 256]:
// [feature 0, sum of weights, 1, 0, …].
platform::ml::SubstituteModel passThroughEmbedding(std::int64_t weightFrames, std::shared_ptr<Calls> calls);
// "embeddings" [1…32, 256] → "rho" [n, 128] = the first 128 values; `rows` values short
// of that when shortBy > 0.
platform::ml::SubstituteModel passThroughPlda(std::shared_ptr<Calls> calls, std::size_t shortBy = 0);

// 1-second windows of 100 samples at 100 Hz; at least 0.3 s of clean speech per mask.
sonorin::OfflineDiarizerConfig smallConfig();

// The hub files of an offline model set: "Segmentation.mlmodelc", "FBank.mlmodelc",
// "Embedding.mlmodelc" and "PldaRho.mlmodelc" naming the substitutes `prefix` + "-seg",
// "-fbank", "-emb" and "-plda", and "plda-parameters.json" holding `psi`.
std::vector<sonorintest::HubFile> offlineRepository(const std::string& prefix, const std::vector<float>& psi);

// Registers models and loads them from folders under a temporary directory.
class ModelShelf {
public:
    ModelShelf();
    ~ModelShelf();
    std::shared_ptr<platform::ml::Model> load(const std::string& name, platform::ml::SubstituteModel model);
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::vector<std::unique_ptr<testsupport::ScopedSubstituteModel>> registered_;
};

}  // namespace offlinetest

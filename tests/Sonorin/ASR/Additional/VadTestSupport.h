#pragma once
// A substitute voice-activity model with the detector's feature names and shapes. Its
// speech probability comes from a rule over the 4160 input samples; its next states are
// the input states + 1, so that the state carried from chunk to chunk shows; every call's
// inputs are recorded.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/ML/Model.h"
#include "Platform/ML/MultiArray.h"
#include "tests/Support/SubstituteModels.h"

namespace vadtest {

struct VadCall {
    std::vector<float> audio;  // 4160 values
    std::vector<float> hidden;
    std::vector<float> cell;
};

struct VadModelOptions {
    std::string probabilityName = "vad_output";
    std::string hiddenName = "new_hidden_state";
    std::string cellName = "new_cell_state";
    // Outputs declared but left out of the answer.
    bool omitProbability = false;
    bool omitHidden = false;
    std::size_t stateValues = 128;
    platform::ml::MultiArrayDataType outputType = platform::ml::MultiArrayDataType::float32;
    // Gives the probability outputs a padded layout (a stride of 2 per element).
    bool stridedOutputs = false;
};

using ProbabilityRule = std::function<float(const std::vector<float>& audio, std::size_t callIndex)>;

class SubstituteVad {
public:
    SubstituteVad(std::string name, ProbabilityRule rule, VadModelOptions options = {});

    // A compiled folder naming this model.
    std::filesystem::path writeFolder(const std::filesystem::path& folder) const;
    // The model loaded through the model layer, as the toolkit loads it.
    std::shared_ptr<platform::ml::Model> load(const std::filesystem::path& folder) const;

    std::vector<VadCall> calls() const;
    const std::string& name() const { return registration_->name(); }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<VadCall> calls;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::unique_ptr<testsupport::ScopedSubstituteModel> registration_;
};

// A sequence of probabilities by call index (the last one repeats).
ProbabilityRule scripted(std::vector<float> probabilities);
// clamp(mean |x| × gain, 0, 1) over the chunk's own 4096 samples.
ProbabilityRule energy(float gain);

}  // namespace vadtest

/*
 * Builds the substitute VAD model used by the tests. The constructor registers a named model whose
 * inputs have the shapes the detector sends. Its predict function records every call under a mutex
 * in state shared with calls(), takes the probability from a ProbabilityRule, and returns the
 * incoming states plus one. VadModelOptions can rename, retype, stride, shorten or omit outputs.
 * scripted and energy are the two rules.
 */
#include "tests/Sonorin/ASR/Additional/VadTestSupport.h"

#include <algorithm>
#include <cmath>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/ModelDescription.h"

namespace vadtest {

namespace ml = platform::ml;

namespace {

// Reads a named input array as floats.
std::vector<float> valuesOf(const ml::FeatureProvider& inputs, const char* name) {
    return inputs.featureValue(name)->multiArrayValue()->toVector<float>();
}

ml::MultiArray outputArray(const std::vector<float>& values, ml::MultiArrayDataType type, bool strided) {
    const std::size_t n = values.size();
    // With strides {2n, 2}, element i sits two storage slots apart, so a reader must honour the
    // strides rather than assume packed data.
    ml::MultiArray array = strided ? ml::MultiArray({1, n}, type, {2 * n, 2}) : ml::MultiArray({1, n}, type);
    for (std::size_t i = 0; i < n; ++i) array.setValue(i, values[i]);
    return array;
}

}  // namespace

SubstituteVad::SubstituteVad(std::string name, ProbabilityRule rule, VadModelOptions options) {
    ml::SubstituteModel model;
    model.description.inputs = {ml::multiArrayFeature("audio_input", {1, 4160}),
                                ml::multiArrayFeature("hidden_state", {1, 128}),
                                ml::multiArrayFeature("cell_state", {1, 128})};
    model.description.outputs = {
        ml::multiArrayFeature(options.probabilityName, {1, 1}, options.outputType, true),
        ml::multiArrayFeature(options.hiddenName, {1, static_cast<std::int64_t>(options.stateValues)},
                              options.outputType, true),
        ml::multiArrayFeature(options.cellName, {1, static_cast<std::int64_t>(options.stateValues)},
                              options.outputType, true)};
    // The predict function keeps its own handle to the call log that calls() reads.
    auto shared = shared_;
    model.predict = [shared, rule, options](const ml::FeatureProvider& inputs, const ml::StateBuffers*) {
        VadCall call{valuesOf(inputs, "audio_input"), valuesOf(inputs, "hidden_state"), valuesOf(inputs, "cell_state")};
        std::size_t index;
        {
            std::lock_guard guard(shared->mutex);
            // The call's position in the log: 0 for the first call, 1 for the next, and so on.
            index = shared->calls.size();
            shared->calls.push_back(call);
        }
        const float p = rule(call.audio, index);
        std::vector<float> hidden(options.stateValues), cell(options.stateValues);
        for (std::size_t i = 0; i < options.stateValues; ++i) {
            // States have stateValues entries, and entries beyond the incoming length start from
            // zero. A 100-value option therefore yields 100 values.
            hidden[i] = (i < call.hidden.size() ? call.hidden[i] : 0.0f) + 1.0f;
            cell[i] = (i < call.cell.size() ? call.cell[i] : 0.0f) + 1.0f;
        }
        ml::FeatureMap out;
        if (!options.omitProbability)
            out.emplace(options.probabilityName, outputArray({p}, options.outputType, options.stridedOutputs));
        if (!options.omitHidden)
            out.emplace(options.hiddenName, outputArray(hidden, options.outputType, options.stridedOutputs));
        // The cell state is emitted in every case; only the probability and hidden outputs can be
        // omitted.
        out.emplace(options.cellName, outputArray(cell, options.outputType, options.stridedOutputs));
        return out;
    };
    registration_ = std::make_unique<testsupport::ScopedSubstituteModel>(std::move(name), std::move(model));
}

std::filesystem::path SubstituteVad::writeFolder(const std::filesystem::path& folder) const {
    return testsupport::writeSubstituteModel(folder, name());
}

std::shared_ptr<ml::Model> SubstituteVad::load(const std::filesystem::path& folder) const {
    return ml::Model::load(writeFolder(folder));
}

std::vector<VadCall> SubstituteVad::calls() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->calls;
}

ProbabilityRule scripted(std::vector<float> probabilities) {
    return [probabilities](const std::vector<float>&, std::size_t index) {
        // Calls past the end of the list repeat its last value, and an empty list gives 0.
        return probabilities.empty() ? 0.0f : probabilities[std::min(index, probabilities.size() - 1)];
    };
}

ProbabilityRule energy(float gain) {
    return [gain](const std::vector<float>& audio, std::size_t) {
        double sum = 0;
        // Starts at 64 to skip the context, so only the chunk's own samples count.
        for (std::size_t i = 64; i < audio.size(); ++i) sum += std::fabs(audio[i]);
        const double mean = audio.size() > 64 ? sum / static_cast<double>(audio.size() - 64) : 0.0;
        // Mean magnitude times gain, clamped to 0..1. For example, a gain of 40 and a mean of 0.01
        // give 0.4.
        return static_cast<float>(std::clamp(mean * gain, 0.0, 1.0));
    };
}

}  // namespace vadtest

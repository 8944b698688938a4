/*
 * Builds the substitute Parakeet Unified models as C++ closures, registers them in the shared
 * substitute registry under names made from the prefix, and writes model folders whose entries
 * refer to those names. The preprocessor and encoder closures share one State with the owning
 * object through a shared_ptr, so call counts and recorded audio lengths stay readable wherever
 * the folder is loaded. The destructor removes the four registrations again.
 */
#include "tests/Support/SubstituteUnified.h"

#include <mutex>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/ModelDescription.h"
#include "Platform/Testing/SubstituteModels.h"
#include "tests/Support/SubstituteBodies.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace platform::ml;

// The counters are atomic so concurrent predictions can bump them without the mutex; only the
// growing audioLengths vector needs the lock.
struct SubstituteUnified::State {
    std::mutex mutex;
    std::atomic<int> preprocessorCalls{0}, encoderCalls{0};
    std::vector<int> audioLengths;
};

SubstituteUnified::SubstituteUnified(std::string prefix) : prefix_(std::move(prefix)), state_(std::make_shared<State>()) {
    // The predict closures capture a copy of the shared pointer, so they keep the State alive on
    // their own.
    auto state = state_;
    SubstituteModel pre;
    pre.description.inputs = {multiArrayFeature("audio_signal", {1, -1}),
                              multiArrayFeature("audio_length", {1}, MultiArrayDataType::int32)};
    pre.description.outputs = {multiArrayFeature("mel", {1, 1, -1}),
                               multiArrayFeature("mel_length", {1}, MultiArrayDataType::int32)};
    pre.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        state->preprocessorCalls++;
        const MultiArray audio = arrayOf(in, "audio_signal");
        const int length = static_cast<int>(arrayOf(in, "audio_length").value(std::size_t{0}));
        {
            std::lock_guard lock(state->mutex);
            state->audioLengths.push_back(length);
        }
        // The frame count comes from the buffer size while mel_length comes from audio_length, so
        // a padded buffer can yield more frames than are valid: a 3000-sample buffer with
        // audio_length 1281 gives 3 frames and mel_length 2. Rounding up keeps t × 1280 inside the
        // buffer for every t.
        const std::size_t frames = (audio.shape()[1] + 1279) / 1280;
        MultiArray mel({1, 1, frames}, MultiArrayDataType::float32);
        for (std::size_t t = 0; t < frames; ++t) mel.data<float>()[t] = audio.data<float>()[t * 1280];
        return FeatureMap{{"mel", mel}, {"mel_length", int32Value((length + 1279) / 1280)}};
    };
    SubstituteModel enc;
    enc.description.inputs = {multiArrayFeature("mel", {1, 1, -1}),
                              multiArrayFeature("mel_length", {1}, MultiArrayDataType::int32)};
    enc.description.outputs = {multiArrayFeature("encoder", {1, 3, -1}),
                               multiArrayFeature("encoder_length", {1}, MultiArrayDataType::int32)};
    enc.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        state->encoderCalls++;
        const MultiArray mel = arrayOf(in, "mel");
        const std::size_t frames = mel.shape()[2];
        MultiArray encoded({1, 3, frames}, MultiArrayDataType::float32);
        // In the row-major [1, 3, T] layout, index t is channel 0 of frame t; the other two
        // channels are not written.
        for (std::size_t t = 0; t < frames; ++t) encoded.data<float>()[t] = mel.data<float>()[t];
        return FeatureMap{{"encoder", encoded}, {"encoder_length", arrayOf(in, "mel_length")}};
    };
    SubstituteModel dec;
    dec.description.inputs = {multiArrayFeature("targets", {1, 1}, MultiArrayDataType::int32),
                              multiArrayFeature("target_length", {1}, MultiArrayDataType::int32),
                              multiArrayFeature("h_in", {2, 1, 640}), multiArrayFeature("c_in", {2, 1, 640})};
    dec.description.outputs = {multiArrayFeature("decoder", {1, 4, 1}), multiArrayFeature("h_out", {2, 1, 640}),
                               multiArrayFeature("c_out", {2, 1, 640})};
    dec.predict = [](const FeatureProvider& in, const StateBuffers*) {
        MultiArray out({1, 4, 1}, MultiArrayDataType::float32);
        // Element 0 carries the target token so the joint can read back the last token; the states
        // come back as unchanged clones.
        out.setValue(std::size_t{0}, arrayOf(in, "targets").value(std::size_t{0}));
        return FeatureMap{{"decoder", out}, {"h_out", arrayOf(in, "h_in").clone()}, {"c_out", arrayOf(in, "c_in").clone()}};
    };
    SubstituteModel joint;
    joint.description.inputs = {multiArrayFeature("encoder_step", {1, 3, 1}), multiArrayFeature("decoder_step", {1, 4, 1})};
    joint.description.outputs = {multiArrayFeature("token_id", {1}, MultiArrayDataType::int32),
                                 multiArrayFeature("token_prob", {1})};
    joint.predict = [](const FeatureProvider& in, const StateBuffers*) {
        // Rounding inverts the w / 10000 encoding, so a frame value of 0.0007 gives word 7. The
        // blank 1024 is emitted for silence (word 0) or when the word equals the last token, so a
        // word is emitted once and the next step on the same frame gives the blank.
        const int word = static_cast<int>(arrayOf(in, "encoder_step").value(std::size_t{0}) * 10000.0 + 0.5);
        const int last = static_cast<int>(arrayOf(in, "decoder_step").value(std::size_t{0}));
        MultiArray prob({1}, MultiArrayDataType::float32);
        prob.setValue(std::size_t{0}, 0.5);
        return FeatureMap{{"token_id", int32Value(word == 0 || word == last ? 1024 : word)}, {"token_prob", prob}};
    };
    auto& registry = SubstituteModelRegistry::shared();
    registry.add(prefix_ + "UniPre", std::move(pre));
    registry.add(prefix_ + "UniEnc", std::move(enc));
    registry.add(prefix_ + "UniDec", std::move(dec));
    registry.add(prefix_ + "UniJoint", std::move(joint));
}

SubstituteUnified::~SubstituteUnified() {
    auto& registry = SubstituteModelRegistry::shared();
    for (const char* name : {"UniPre", "UniEnc", "UniDec", "UniJoint"}) registry.remove(prefix_ + name);
}

void SubstituteUnified::writeFolder(const fs::path& folder, const std::vector<std::string>& skip) const {
    auto wanted = [&](const std::string& name) { return std::find(skip.begin(), skip.end(), name) == skip.end(); };
    // All four encoder file names map to the same UniEnc model, so whichever encoder variant the
    // loader picks behaves alike; `skip` is matched against these file names.
    const std::pair<const char*, const char*> models[] = {
        {"parakeet_unified_preprocessor.mlmodelc", "UniPre"},
        {"parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc", "UniEnc"},
        {"parakeet_unified_encoder_streaming_70_13_13.mlmodelc", "UniEnc"},
        {"parakeet_unified_encoder_int8.mlmodelc", "UniEnc"},
        {"parakeet_unified_encoder.mlmodelc", "UniEnc"},
        {"parakeet_unified_decoder.mlmodelc", "UniDec"},
        {"parakeet_unified_joint_decision_single_step.mlmodelc", "UniJoint"},
    };
    for (const auto& [file, model] : models)
        if (wanted(file)) writeSubstituteModel(folder / file, prefix_ + model);
    // Each numbered entry ends with a comma, which the closing blank entry turns into valid JSON.
    std::string json = "{";
    for (int id = 1; id <= 60; ++id) json += "\"" + std::to_string(id) + "\":\"\u2581w" + std::to_string(id) + "\",";
    json += "\"1024\":\"<blank>\"}";
    if (wanted("vocab.json")) writeFile(folder / "vocab.json", json);
    if (wanted("metadata.json")) writeFile(folder / "metadata.json", "{}");
}

int SubstituteUnified::preprocessorCalls() const { return state_->preprocessorCalls; }
int SubstituteUnified::encoderCalls() const { return state_->encoderCalls; }
// Returns a copy under the lock so callers never read the vector while a prediction appends to it.
std::vector<int> SubstituteUnified::audioLengths() const {
    std::lock_guard lock(state_->mutex);
    return state_->audioLengths;
}

}  // namespace testsupport

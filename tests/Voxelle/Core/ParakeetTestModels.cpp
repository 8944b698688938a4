/*
 * Registers four substitute models (preprocessor, encoder, decoder, joint) in the shared registry
 * under a name prefix. It writes their model folders and a vocabulary into the version 3 models
 * directory, and lets tests hold model loads at a gate. Every factory goes through
 * State::passGate, so a test can close the gate, wait with waitForLoadAtGate until a load is
 * blocked there, and then release it. Samples flow from the preprocessor (one mel value per
 * 1280-sample frame) to the encoder (which copies those values) to the joint, which turns a frame
 * value back into a token id. The decoder echoes the last token back to the joint, so a repeated
 * token becomes a blank.
 */
#include "tests/Voxelle/Core/ParakeetTestModels.h"

#include <chrono>
#include <fstream>
#include <functional>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelDescription.h"
#include "Platform/ML/SubstituteModels.h"
#include "Sonorin/ASR/Offline/AsrModels.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"

namespace parakeettest {

namespace fs = std::filesystem;
using namespace platform::ml;

// Shared by the four factories and this object through shared_ptr; `mutex` guards gateClosed,
// waiting and onEncoder, while the two counters are atomic and read without it.
struct ParakeetTestModels::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool gateClosed = false;
    int waiting = 0;
    // Counts every factory call, including those that passed an open gate at once.
    std::atomic<int> loads{0};
    std::atomic<int> encoderCalls{0};
    std::function<void()> onEncoder;  // guarded by `mutex`

    // Called by every model factory.
    void passGate() {
        // Counted before the lock is taken, so loads() already includes a load that is blocked at
        // the gate.
        loads++;
        std::unique_lock lock(mutex);
        ++waiting;
        // Wakes waitForLoadAtGate, which waits for a positive `waiting`; with the gate open the
        // load passes straight through and `waiting` drops back.
        changed.notify_all();
        changed.wait(lock, [&] { return !gateClosed; });
        --waiting;
    }
};

namespace {

// Token id the joint emits for a frame that carries no new word.
constexpr int kBlank = 8192;
// Samples per frame: recording() fills whole frames of this size and the preprocessor emits one
// mel value per frame.
constexpr std::size_t kFrame = 1280;
// Hidden size of the encoder output and of the joint's encoder_step input.
constexpr std::int64_t kHidden = 1024;

// Reads element 0 of the named multi-array and truncates it to int; used for lengths and token
// ids.
int firstInt(const FeatureProvider& in, const char* name) {
    return static_cast<int>(in.featureValue(name)->multiArrayValue()->value(0));
}

MultiArray intArray(int value) {
    MultiArray a({1}, MultiArrayDataType::int32);
    a.data<std::int32_t>()[0] = value;
    return a;
}

SubstituteModel preprocessor() {
    SubstituteModel m;
    m.description.inputs = {multiArrayFeature("audio_signal", {1, -1}),
                            multiArrayFeature("audio_length", {1}, MultiArrayDataType::int32)};
    m.description.outputs = {multiArrayFeature("mel", {1, 1, -1}),
                             multiArrayFeature("mel_length", {1}, MultiArrayDataType::int32)};
    // For n samples it emits ceil(n / 1280) values, each the first sample of its frame: 3840
    // samples give 3 values, and 3841 give 4.
    m.predict = [](const FeatureProvider& in, const StateBuffers*) {
        const MultiArray signal = *in.featureValue("audio_signal")->multiArrayValue();
        const std::size_t n = signal.shape()[1];
        const std::size_t frames = (n + kFrame - 1) / kFrame;
        MultiArray mel({1, 1, frames}, MultiArrayDataType::float32);
        for (std::size_t t = 0; t < frames; ++t) mel.data<float>()[t] = signal.data<float>()[t * kFrame];
        const int length = firstInt(in, "audio_length");
        // mel_length rounds audio_length up the same way, so 2560 becomes 2 and 2561 becomes 3.
        return FeatureMap{{"mel", mel}, {"mel_length", intArray((length + 1279) / 1280)}};
    };
    return m;
}

SubstituteModel encoder(std::shared_ptr<ParakeetTestModels::State> state) {
    SubstituteModel m;
    m.description.inputs = {multiArrayFeature("mel", {1, 1, -1}),
                            multiArrayFeature("mel_length", {1}, MultiArrayDataType::int32)};
    m.description.outputs = {multiArrayFeature("encoder", {1, -1, -1}),
                             multiArrayFeature("encoder_length", {1}, MultiArrayDataType::int32)};
    // Counts the call, then runs the hook copied out under the lock; running it outside the lock
    // lets the hook call setOnEncoder or closeGate without deadlocking on the same mutex.
    m.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        state->encoderCalls++;
        std::function<void()> hook;
        {
            std::lock_guard lock(state->mutex);
            hook = state->onEncoder;
        }
        if (hook) hook();
        const MultiArray mel = *in.featureValue("mel")->multiArrayValue();
        const std::size_t frames = mel.shape()[2];
        MultiArray out({1, static_cast<std::size_t>(kHidden), frames}, MultiArrayDataType::float32);
        // Only the first `frames` floats of the output are written, and they hold the mel values
        // in order.
        std::copy(mel.data<float>(), mel.data<float>() + frames, out.data<float>());
        return FeatureMap{{"encoder", out}, {"encoder_length", intArray(firstInt(in, "mel_length"))}};
    };
    return m;
}

SubstituteModel decoder() {
    SubstituteModel m;
    m.description.inputs = {multiArrayFeature("targets", {1, 1}, MultiArrayDataType::int32),
                            multiArrayFeature("target_length", {1}, MultiArrayDataType::int32),
                            multiArrayFeature("h_in", {-1, 1, 640}), multiArrayFeature("c_in", {-1, 1, 640})};
    m.description.outputs = {multiArrayFeature("decoder", {1, 640, 1}), multiArrayFeature("h_out", {-1, 1, 640}),
                             multiArrayFeature("c_out", {-1, 1, 640})};
    // Element 0 of the projection carries the input token, which the joint reads back as the last
    // emitted token; h and c pass through as clones.
    m.predict = [](const FeatureProvider& in, const StateBuffers*) {
        const int token = firstInt(in, "targets");
        MultiArray projection({1, 640, 1}, MultiArrayDataType::float32);
        projection.data<float>()[0] = static_cast<float>(token);
        MultiArray h = in.featureValue("h_in")->multiArrayValue()->clone();
        MultiArray c = in.featureValue("c_in")->multiArrayValue()->clone();
        return FeatureMap{{"decoder", projection}, {"h_out", h}, {"c_out", c}};
    };
    return m;
}

SubstituteModel joint() {
    SubstituteModel m;
    m.description.inputs = {multiArrayFeature("encoder_step", {1, kHidden, 1}),
                            multiArrayFeature("decoder_step", {1, 640, 1})};
    m.description.outputs = {multiArrayFeature("token_id", {1, 1, 1}, MultiArrayDataType::int32),
                             multiArrayFeature("token_prob", {1, 1, 1}),
                             multiArrayFeature("duration", {1, 1, 1}, MultiArrayDataType::int32)};
    m.predict = [](const FeatureProvider& in, const StateBuffers*) {
        const float frame = static_cast<float>(in.featureValue("encoder_step")->multiArrayValue()->value(0));
        const int last = static_cast<int>(in.featureValue("decoder_step")->multiArrayValue()->value(0));
        // Scales the frame value back to a word id and rounds it to the nearest integer: a frame
        // of 42 / 10000 gives about 42.0, and the + 0.5 keeps a result such as 41.9999 at 42.
        const int word = static_cast<int>(frame * 10000.0f + 0.5f);
        // Silence (word 0) and a word equal to the last emitted token both give kBlank.
        const int token = (word > 0 && word != last) ? word : kBlank;
        MultiArray id({1, 1, 1}, MultiArrayDataType::int32);
        id.data<std::int32_t>()[0] = token;
        MultiArray probability({1, 1, 1}, MultiArrayDataType::float32);
        // Probability and duration are fixed at 0.9 and 1 for every step, whatever the input.
        probability.data<float>()[0] = 0.9f;
        MultiArray duration({1, 1, 1}, MultiArrayDataType::int32);
        duration.data<std::int32_t>()[0] = 1;
        return FeatureMap{{"token_id", id}, {"token_prob", probability}, {"duration", duration}};
    };
    return m;
}

// Each load runs passGate first and then returns a copy of the captured model; the configuration
// is ignored.
SubstituteModelFactory gated(std::shared_ptr<ParakeetTestModels::State> state, SubstituteModel model) {
    return [state, model](const ModelConfiguration&) {
        state->passGate();
        return model;
    };
}

void writeModelFolder(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    // The folder's coremldata.bin holds the registry's compiled marker for `name`; directories are
    // created as needed, and an existing file is truncated.
    std::ofstream(folder / "coremldata.bin") << SubstituteModelRegistry::compiledMarker(name);
}

// Wraps s in double quotes and puts a backslash before each quote and each backslash: a"b becomes
// "a\"b".
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

ParakeetTestModels::ParakeetTestModels(std::string prefix)
    : prefix_(std::move(prefix)), state_(std::make_shared<State>()) {
    auto& registry = SubstituteModelRegistry::shared();
    registry.add(prefix_ + "Preprocessor", gated(state_, preprocessor()));
    registry.add(prefix_ + "Encoder", gated(state_, encoder(state_)));
    registry.add(prefix_ + "Decoder", gated(state_, decoder()));
    registry.add(prefix_ + "Joint", gated(state_, joint()));
}

ParakeetTestModels::~ParakeetTestModels() {
    // Opens the gate before removing the registrations, so no load is left blocked in passGate
    // once this object is gone.
    release();
    auto& registry = SubstituteModelRegistry::shared();
    for (const char* n : {"Preprocessor", "Encoder", "Decoder", "Joint"}) registry.remove(prefix_ + n);
}

fs::path ParakeetTestModels::folder() {
    return sonorin::MLModelConfigurationUtils::defaultModelsDirectory(sonorin::Repo::parakeetV3);
}

void ParakeetTestModels::writeModelsOnly() const {
    using namespace sonorin;
    const fs::path dir = folder();
    const auto v3 = AsrModelVersion::v3;
    writeModelFolder(dir / std::string(AsrModelFiles::preprocessor(v3)), prefix_ + "Preprocessor");
    // The encoder folder is the int8 variant; encoder() returns an optional that is dereferenced
    // here.
    writeModelFolder(dir / std::string(*AsrModelFiles::encoder(v3, ParakeetEncoderPrecision::int8)), prefix_ + "Encoder");
    writeModelFolder(dir / std::string(AsrModelFiles::decoder(v3)), prefix_ + "Decoder");
    writeModelFolder(dir / std::string(AsrModelFiles::joint(v3)), prefix_ + "Joint");
}

void ParakeetTestModels::write(const std::map<int, std::string>& vocabulary) const {
    writeModelsOnly();
    std::string json = "{";
    // std::map iterates by ascending id, so {2:"b", 1:"a"} is written as {"1":"a","2":"b"}; an
    // empty vocabulary gives {}.
    for (const auto& [id, piece] : vocabulary) {
        if (json.size() > 1) json += ",";
        json += quoted(std::to_string(id)) + ":" + quoted(piece);
    }
    json += "}";
    std::ofstream(folder() / std::string(sonorin::AsrModelFiles::vocabulary(sonorin::AsrModelVersion::v3))) << json;
}

// No notify is needed, because waiters in passGate only wait for the gate to open.
void ParakeetTestModels::closeGate() {
    std::lock_guard lock(state_->mutex);
    state_->gateClosed = true;
}

void ParakeetTestModels::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->gateClosed = false;
    }
    // Notifies after unlocking, so woken loads can take the mutex at once.
    state_->changed.notify_all();
}

bool ParakeetTestModels::waitForLoadAtGate() {
    std::unique_lock lock(state_->mutex);
    // Waits in real time, not on a test clock, and returns false if no load is waiting within 10
    // seconds.
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->waiting > 0; });
}

int ParakeetTestModels::loads() const { return state_->loads.load(); }
void ParakeetTestModels::setOnEncoder(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->onEncoder = std::move(hook);
}

int ParakeetTestModels::encoderCalls() const { return state_->encoderCalls.load(); }

std::vector<float> ParakeetTestModels::recording(const std::vector<int>& tokens, int frames) {
    // tokens.size() must not exceed frames, since token i writes frame i. Every sample of frame i
    // equals tokens[i] / 10000 (42 gives 0.0042), and the other frames stay 0.
    std::vector<float> samples(static_cast<std::size_t>(frames) * kFrame, 0.0f);
    for (std::size_t i = 0; i < tokens.size(); ++i)
        for (std::size_t s = 0; s < kFrame; ++s) samples[i * kFrame + s] = static_cast<float>(tokens[i]) / 10000.0f;
    return samples;
}

}  // namespace parakeettest

/*
 * Registers two substitute models, a mel stage and a CTC encoder, in the shared
 * SubstituteModelRegistry under melName() and encoderName() for as long as the SubstituteCtc
 * lives, and write() puts model folders referring to them on disk. Both bodies share one State
 * holding the Options and the logs of their calls. The mel body takes one audio sample per frame;
 * the encoder maps each frame value to a token with tokenOfValue and makes a row scoring
 * spokenLogit at that token or at blank. recording() fills each frame's samples with sampleValue
 * of its token, which the mel body reads back as that frame's value. The Options choose shapes,
 * element types and which outputs exist.
 */
#include "tests/Support/SubstituteCtc.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/ModelDescription.h"
#include "Platform/ML/MultiArray.h"
#include "Platform/Testing/SubstituteModels.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace platform::ml;

// Held by shared_ptr in both registered prediction closures as well as here; the two logs are
// appended and copied out under the mutex.
struct SubstituteCtc::State {
    Options options;
    mutable std::mutex mutex;
    std::vector<MelCall> melCalls;
    std::vector<int> encoderLengths;
};

namespace {

// The first element of a length input, truncated to int.
int firstInt(const FeatureProvider& in, const char* name) {
    auto v = in.featureValue(name);
    return static_cast<int>(v->multiArrayValue()->value(std::size_t{0}));
}

SubstituteModel melModel(std::shared_ptr<SubstituteCtc::State> state) {
    const auto& o = state->options;
    SubstituteModel m;
    const std::vector<std::int64_t> audioShape =
        o.audioTwoDimensions ? std::vector<std::int64_t>{1, SubstituteCtc::modelSamples}
                             : std::vector<std::int64_t>{SubstituteCtc::modelSamples};
    m.description.inputs = {
        multiArrayFeature("audio", audioShape, o.audioFloat16 ? MultiArrayDataType::float16 : MultiArrayDataType::float32),
        multiArrayFeature("audio_length", {1}, MultiArrayDataType::int32)};
    m.description.outputs = {multiArrayFeature("melspectrogram_features", {-1, -1, -1})};
    if (o.melLengthOutput)
        m.description.outputs.push_back(multiArrayFeature("mel_length", {1}, MultiArrayDataType::int32, true));
    m.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        const auto& o = state->options;
        const MultiArray audio = *in.featureValue("audio")->multiArrayValue();
        const int length = firstInt(in, "audio_length");
        {
            std::lock_guard lock(state->mutex);
            // Each call logs the audio length, the audio's shape and the name of its element type.
            state->melCalls.push_back({length, audio.shape(), std::string(name(audio.dataType()))});
        }
        const std::vector<float> samples = audio.toVector<float>();
        const std::size_t F = SubstituteCtc::modelFrames;
        // Always modelFrames frames whatever the audio length; the rank is 4 or 3 according to
        // melRank4.
        MultiArray mel(o.melRank4 ? Shape{1, 1, F, 1} : Shape{1, 1, F}, MultiArrayDataType::float32);
        float* out = mel.data<float>();
        for (std::size_t t = 0; t < F; ++t) {
            const std::size_t at = t * SubstituteCtc::frameSamples;
            // Frame t takes sample t * frameSamples; frames past the end of the audio read 0.
            out[t] = at < samples.size() ? samples[at] : 0.0f;
        }
        FeatureMap outputs{{"melspectrogram_features", mel}};
        if (o.melLengthOutput) {
            MultiArray count({1}, MultiArrayDataType::int32);
            // Rounds up: a length of 2 * frameSamples + 1 samples gives 3 frames.
            count.data<std::int32_t>()[0] = (length + SubstituteCtc::frameSamples - 1) / SubstituteCtc::frameSamples;
            outputs.emplace("mel_length", count);
        }
        return outputs;
    };
    return m;
}

SubstituteModel encoderModel(std::shared_ptr<SubstituteCtc::State> state) {
    const auto& o = state->options;
    SubstituteModel m;
    m.description.inputs = {multiArrayFeature("melspectrogram_features", {-1, -1, -1}),
                            multiArrayFeature("mel_length", {1}, MultiArrayDataType::int32),
                            multiArrayFeature("input_1", {1, 1, 1, 1}, MultiArrayDataType::float16)};
    // With a rank-4 mel output the encoder's first input is declared rank 4 to match.
    if (o.melRank4) m.description.inputs[0] = multiArrayFeature("melspectrogram_features", {-1, -1, -1, -1});
    const std::vector<std::int64_t> shape = o.rank4Output ? std::vector<std::int64_t>{1, -1, 1, -1}
                                                          : std::vector<std::int64_t>{1, -1, -1};
    if (o.output == SubstituteCtcOptions::Output::raw || o.output == SubstituteCtcOptions::Output::both)
        m.description.outputs.push_back(multiArrayFeature("ctc_head_raw_output", shape));
    if (o.output == SubstituteCtcOptions::Output::softmax || o.output == SubstituteCtcOptions::Output::both)
        m.description.outputs.push_back(multiArrayFeature("ctc_head_output", shape));
    m.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        const auto& o = state->options;
        const MultiArray mel = *in.featureValue("melspectrogram_features")->multiArrayValue();
        const int melLength = firstInt(in, "mel_length");
        {
            std::lock_guard lock(state->mutex);
            state->encoderLengths.push_back(melLength);
        }
        const std::vector<float> values = mel.toVector<float>();
        // The mel has one value per frame in either rank, so its element count is the frame count.
        const std::size_t F = values.size();
        const std::size_t C = static_cast<std::size_t>(o.classes);
        // The last class is the blank, the same index blankId() returns.
        const std::size_t blank = C - 1;
        // Raw scores and their softmax, frame-major.
        std::vector<float> raw(F * C, 0.0f);
        for (std::size_t t = 0; t < F; ++t) {
            // Frames at or past melLength get -1 and so score blank, as does any token outside 0
            // to blank - 1; with 5 classes, token 7 becomes class 4.
            const int token = static_cast<int>(t) < melLength ? SubstituteCtc::tokenOfValue(values[t]) : -1;
            const std::size_t hot = token >= 0 && static_cast<std::size_t>(token) < blank ? static_cast<std::size_t>(token) : blank;
            // Only the chosen class gets spokenLogit; every other class stays 0.
            raw[t * C + hot] = o.spokenLogit;
        }
        auto makeArray = [&](bool softmax) {
            // Rank 4 is class-major [1, C, 1, F]; otherwise frame-major [1, F, C].
            MultiArray a(o.rank4Output ? Shape{1, C, 1, F} : Shape{1, F, C}, MultiArrayDataType::float32);
            float* out = a.data<float>();
            for (std::size_t t = 0; t < F; ++t) {
                float sum = 0;
                if (softmax)
                    for (std::size_t c = 0; c < C; ++c) sum += std::exp(raw[t * C + c]);
                for (std::size_t c = 0; c < C; ++c) {
                    // With all raw scores 0 but one of spokenLogit, the chosen class gets
                    // exp(spokenLogit) / (exp(spokenLogit) + C - 1); with spokenLogit 0 and C = 3
                    // every class gets 1/3.
                    const float v = softmax ? std::exp(raw[t * C + c]) / sum : raw[t * C + c];
                    out[o.rank4Output ? c * F + t : t * C + c] = v;
                }
            }
            return a;
        };
        FeatureMap outputs;
        if (o.output == SubstituteCtcOptions::Output::raw || o.output == SubstituteCtcOptions::Output::both)
            outputs.emplace("ctc_head_raw_output", makeArray(false));
        if (o.output == SubstituteCtcOptions::Output::softmax || o.output == SubstituteCtcOptions::Output::both)
            outputs.emplace("ctc_head_output", makeArray(true));
        return outputs;
    };
    return m;
}

}  // namespace

SubstituteCtc::SubstituteCtc(std::string prefix, Options options)
    : prefix_(std::move(prefix)), state_(std::make_shared<State>()) {
    // Set before the models are made, since each reads its shapes from the options at
    // registration.
    state_->options = options;
    auto& registry = SubstituteModelRegistry::shared();
    registry.add(melName(), melModel(state_));
    registry.add(encoderName(), encoderModel(state_));
}

// Removing both names lets another SubstituteCtc with the same prefix register them again later.
SubstituteCtc::~SubstituteCtc() {
    auto& registry = SubstituteModelRegistry::shared();
    registry.remove(melName());
    registry.remove(encoderName());
}

int SubstituteCtc::blankId() const { return state_->options.classes - 1; }

void SubstituteCtc::write(const fs::path& folder, const std::optional<std::string>& vocabJson) const {
    writeSubstituteModel(folder / "MelSpectrogram.mlmodelc", melName());
    writeSubstituteModel(folder / "AudioEncoder.mlmodelc", encoderName());
    // vocab.json is written only when given, so a test can leave it out.
    if (vocabJson) writeFile(folder / "vocab.json", *vocabJson);
}

std::vector<SubstituteCtc::MelCall> SubstituteCtc::melCalls() const {
    std::lock_guard lock(state_->mutex);
    return state_->melCalls;
}

std::vector<int> SubstituteCtc::encoderLengths() const {
    std::lock_guard lock(state_->mutex);
    return state_->encoderLengths;
}

// Tokens past `frames` are dropped, and a negative token or a frame with no token stays silent:
// tokens {3, -1, 5} with 4 frames fill frames 0 and 2 and leave 1 and 3 at zero.
std::vector<float> SubstituteCtc::recording(const std::vector<int>& tokens, int frames) {
    std::vector<float> samples(static_cast<std::size_t>(frames) * frameSamples, 0.0f);
    for (std::size_t i = 0; i < tokens.size() && i < static_cast<std::size_t>(frames); ++i)
        if (tokens[i] >= 0)
            std::fill_n(samples.begin() + static_cast<long>(i * frameSamples), frameSamples, sampleValue(tokens[i]));
    return samples;
}

}  // namespace testsupport

/*
 * Implements the substitute end-of-utterance models as four C++ bodies registered under a prefix.
 * The encoder turns mel frames into one token id per encoder frame, and the decoder, joint and
 * fused bodies combine that id with the last fed token to choose blank, token or end of utterance.
 * All four bodies share one State through shared_ptr copies: atomic call counters, a body-time
 * total, and mutex-guarded options, cache lengths and decoder targets. Each body copies the
 * options once per call, so setOptions only changes calls that start afterwards. The destructor
 * removes the same four registered names.
 */
#include "tests/Support/SubstituteEou.h"

#include <algorithm>
#include <cmath>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/ModelDescription.h"
#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/Shared/AudioLogMel.h"
#include "tests/Support/SubstituteBodies.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace platform::ml;

// Counters and the time total are atomics so bodies on different threads can bump them without the
// lock; the mutex guards only the options and the two recorded vectors.
struct SubstituteEou::State {
    std::mutex mutex;
    Options options;
    std::atomic<int> encoderCalls{0};
    std::atomic<int> decoderCalls{0};
    std::atomic<int> jointCalls{0};
    std::atomic<int> fusedCalls{0};
    std::atomic<long long> bodyNanos{0};
    std::vector<int> cacheLengths;
    std::vector<int> targets;

    // Returns a copy taken under the lock, so a body works with one consistent set of options even
    // if setOptions replaces them while the body runs.
    Options snapshot() {
        std::lock_guard lock(mutex);
        return options;
    }
};

namespace {

// Centre frequency of mel band b of the 128-band 0-8000 Hz filterbank, moved to the
// nearest FFT bin of a 512-point transform.
double bandCentre(int band) {
    const float lo = sonorin::AudioMelSpectrogram::hzToMel(0.0f), hi = sonorin::AudioMelSpectrogram::hzToMel(8000.0f);
    // Splitting the mel range into 129 equal steps leaves 128 interior centres, with band b at
    // step b + 1.
    const float m = lo + ((hi - lo) * static_cast<float>(band + 1)) / 129.0f;
    const double hz = sonorin::AudioMelSpectrogram::melToHz(m);
    // 31.25 Hz is 16000 / 512, the bin width of a 512-point transform at the 16 kHz rate that
    // tone() uses; for example, 1010 Hz is 32.32 bins, which rounds to 32 bins, or 1000 Hz.
    return std::round(hz / 31.25) * 31.25;
}

// Decides the joint output from the frame's token and the last token fed to the decoder. For
// example, frame 5 after 3 gives 5, frame 5 after 5 gives the blank, and silence after 5 gives the
// end of utterance.
int eouJoint(int frameToken, int lastToken, bool eouOnEverySilence) {
    // Silence gives the blank only while the last fed token is still the blank and the option is
    // off; after any other fed token, including an earlier end of utterance, it gives the end of
    // utterance.
    if (frameToken == 0)
        return lastToken == SubstituteEou::blank && !eouOnEverySilence ? SubstituteEou::blank : SubstituteEou::eou;
    // A token equal to the last fed one is not emitted again, so a word held over several frames
    // yields one token.
    if (frameToken == lastToken) return SubstituteEou::blank;
    return frameToken;
}

}  // namespace

SubstituteEou::SubstituteEou(std::string prefix, Options options)
    : prefix_(std::move(prefix)), state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    // Each body captures its own copy of this shared_ptr, so the State lives as long as any
    // registered body does.
    auto state = state_;

    SubstituteModel encoder;
    encoder.description.inputs = {multiArrayFeature("audio_signal", {1, 128, -1}),
                                  multiArrayFeature("audio_length", {1}, MultiArrayDataType::int32),
                                  multiArrayFeature("pre_cache", {1, 128, -1}),
                                  multiArrayFeature("cache_last_channel", {17, 1, 70, 512}),
                                  multiArrayFeature("cache_last_time", {17, 1, 512, 8}),
                                  multiArrayFeature("cache_last_channel_len", {1}, MultiArrayDataType::int32)};
    encoder.description.outputs = {multiArrayFeature("encoded_output", {1, -1, -1}, MultiArrayDataType::float32, true),
                                   multiArrayFeature("new_pre_cache", {1, 128, -1}, MultiArrayDataType::float32, true),
                                   multiArrayFeature("new_cache_last_channel", {17, 1, 70, 512}, MultiArrayDataType::float32, true),
                                   multiArrayFeature("new_cache_last_time", {17, 1, 512, 8}, MultiArrayDataType::float32, true),
                                   multiArrayFeature("new_cache_last_channel_len", {1}, MultiArrayDataType::int32, true)};
    encoder.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        // The call number is incremented before the hook runs, so the hook sees 1 on the first
        // call; a throwing hook leaves the count raised.
        const int call = ++state->encoderCalls;
        const Options options = state->snapshot();
        if (options.onEncode) options.onEncode(call);
        // The timer starts after the hook, so time spent in the hook is not counted in
        // bodySeconds.
        const BodyTimer timer{state->bodyNanos};
        const MultiArray mel = arrayOf(in, "audio_signal");
        const MultiArray len = arrayOf(in, "cache_last_channel_len");
        {
            std::lock_guard lock(state->mutex);
            state->cacheLengths.push_back(static_cast<int>(len.value(std::size_t{0})));
        }
        // The third dimension of "audio_signal" is the mel frame count. With 17 frames and 4 mel
        // frames per encoder frame, t = (17 + 3) / 4 = 5.
        const std::size_t frames = mel.shape()[2];
        const std::size_t width = static_cast<std::size_t>(options.melFramesPerEncoderFrame);
        const std::size_t t = (frames + width - 1) / width;
        const std::size_t d = static_cast<std::size_t>(options.encoderWidth);
        MultiArray encoded({1, d, t}, MultiArrayDataType::float32);
        const float* m = mel.data<float>();
        for (std::size_t j = 0; j < t; ++j) {
            // Probes the middle mel frame of each encoder frame, clamped to the last frame. With
            // 17 frames and width 4, the probes are 2, 6, 10 and 14, and j = 4 gives min(16, 18) =
            // 16.
            const std::size_t probe = std::min(frames - 1, j * width + width / 2);
            // Writing data index j into shape {1, d, t} fills channel 0 of time step j. The column
            // pointer starts at band 0 of frame `probe`, and a stride of `frames` steps from one
            // band to the next.
            encoded.data<float>()[j] = static_cast<float>(tokenOfMelColumn(m + probe, frames));
        }
        // By default each cache comes back as plusOne of its input, so tests can see that the
        // caller fed the previous outputs back in; passCachesThrough returns the input array
        // itself.
        auto echo = [&](const char* name) {
            return options.passCachesThrough ? arrayOf(in, name) : plusOne(arrayOf(in, name));
        };
        FeatureMap out{{"encoded_output", encoded},
                       {"new_pre_cache", echo("pre_cache")},
                       {"new_cache_last_channel", echo("cache_last_channel")},
                       {"new_cache_last_time", echo("cache_last_time")},
                       {"new_cache_last_channel_len", echo("cache_last_channel_len")}};
        // Outputs are removed after being built, so a test can leave out any named output,
        // including the encoded frames.
        for (const auto& name : options.omitOutputs) out.erase(name);
        return out;
    };

    SubstituteModel decoder;
    decoder.description.inputs = {multiArrayFeature("targets", {1, 1}, MultiArrayDataType::int32),
                                  multiArrayFeature("target_length", {1}, MultiArrayDataType::int32),
                                  multiArrayFeature("h_in", {1, 1, 640}), multiArrayFeature("c_in", {1, 1, 640})};
    decoder.description.outputs = {multiArrayFeature("decoder", {1, 4, 1}), multiArrayFeature("h_out", {1, 1, 640}),
                                   multiArrayFeature("c_out", {1, 1, 640})};
    // The decoder records each target and puts the token in element 0 of "decoder". The joint
    // reads that element back as the last fed token.
    decoder.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        state->decoderCalls++;
        const BodyTimer timer{state->bodyNanos};
        const int token = static_cast<int>(arrayOf(in, "targets").value(std::size_t{0}));
        {
            std::lock_guard lock(state->mutex);
            state->targets.push_back(token);
        }
        MultiArray step({1, 4, 1}, MultiArrayDataType::float32);
        step.data<float>()[0] = static_cast<float>(token);
        // The state inputs are cloned so the caller's arrays are not changed. Element 0 of h
        // counts decoder steps, and element 0 of c holds the last token.
        MultiArray h = arrayOf(in, "h_in").clone();
        MultiArray c = arrayOf(in, "c_in").clone();
        h.setValue(std::size_t{0}, h.value(std::size_t{0}) + 1);
        c.setValue(std::size_t{0}, token);
        return FeatureMap{{"decoder", step}, {"h_out", h}, {"c_out", c}};
    };

    SubstituteModel jointModel;
    jointModel.description.inputs = {multiArrayFeature("encoder_step", {1, -1, 1}),
                                     multiArrayFeature("decoder_step", {1, 4, 1})};
    jointModel.description.outputs = {multiArrayFeature("token_id", {1}, MultiArrayDataType::int32)};
    jointModel.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        const int call = ++state->jointCalls;
        const Options options = state->snapshot();
        if (options.onJoint) options.onJoint(call);
        const BodyTimer timer{state->bodyNanos};
        const int frameToken = static_cast<int>(arrayOf(in, "encoder_step").value(std::size_t{0}));
        // Element 0 of "decoder_step" is the token the decoder wrote there, so the joint compares
        // against the last fed token without keeping state of its own.
        const int last = static_cast<int>(arrayOf(in, "decoder_step").value(std::size_t{0}));
        return FeatureMap{{"token_id", int32Value(eouJoint(frameToken, last, options.eouOnEverySilence))}};
    };

    SubstituteModel fused;
    fused.description.inputs = {multiArrayFeature("targets", {1, 1}, MultiArrayDataType::int32),
                                multiArrayFeature("h_in", {1, 1, 640}), multiArrayFeature("c_in", {1, 1, 640}),
                                multiArrayFeature("encoder_step", {1, -1, 1})};
    fused.description.outputs = {multiArrayFeature("token_id", {1}, MultiArrayDataType::int32),
                                 multiArrayFeature("h_out", {1, 1, 640}), multiArrayFeature("c_out", {1, 1, 640})};
    // Does the decoder and the joint in one call and compares the frame token with the fed
    // "targets" directly. It counts in fusedCalls but shares the onJoint hook.
    fused.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        const int call = ++state->fusedCalls;
        const Options options = state->snapshot();
        if (options.onJoint) options.onJoint(call);
        const BodyTimer timer{state->bodyNanos};
        const int token = static_cast<int>(arrayOf(in, "targets").value(std::size_t{0}));
        {
            // The fused path also records its targets, so decoderTargets lists fed tokens
            // whichever path the caller uses.
            std::lock_guard lock(state->mutex);
            state->targets.push_back(token);
        }
        const int frameToken = static_cast<int>(arrayOf(in, "encoder_step").value(std::size_t{0}));
        MultiArray h = arrayOf(in, "h_in").clone();
        MultiArray c = arrayOf(in, "c_in").clone();
        h.setValue(std::size_t{0}, h.value(std::size_t{0}) + 1);
        c.setValue(std::size_t{0}, token);
        return FeatureMap{{"token_id", int32Value(eouJoint(frameToken, token, options.eouOnEverySilence))}, {"h_out", h}, {"c_out", c}};
    };

    // The names are the prefix plus fixed suffixes, which writeFolder and the destructor repeat,
    // so different prefixes keep several instances apart in the shared registry.
    auto& registry = SubstituteModelRegistry::shared();
    registry.add(prefix_ + "EouEncoder", std::move(encoder));
    registry.add(prefix_ + "EouDecoder", std::move(decoder));
    registry.add(prefix_ + "EouJoint", std::move(jointModel));
    registry.add(prefix_ + "EouFused", std::move(fused));
}

SubstituteEou::~SubstituteEou() {
    auto& registry = SubstituteModelRegistry::shared();
    for (const char* name : {"EouEncoder", "EouDecoder", "EouJoint", "EouFused"}) registry.remove(prefix_ + name);
}

// Each folder names one registered body by prefix, so loading the folder runs that body. The fused
// model is written only on request.
void SubstituteEou::writeFolder(const fs::path& folder, bool withFused, const std::optional<std::string>& vocabJson) const {
    writeSubstituteModel(folder / "streaming_encoder.mlmodelc", prefix_ + "EouEncoder");
    writeSubstituteModel(folder / "decoder.mlmodelc", prefix_ + "EouDecoder");
    writeSubstituteModel(folder / "joint_decision.mlmodelc", prefix_ + "EouJoint");
    if (withFused) writeSubstituteModel(folder / "decoder_joint_decision_fused.mlmodelc", prefix_ + "EouFused");
    std::string json = "{";
    // Builds the default vocabulary: ids 1 to 60 map to "▁w<id>", each entry followed by a comma,
    // then 1024 and 1026 close the object.
    for (int id = 1; id <= 60; ++id) json += "\"" + std::to_string(id) + "\":\"\u2581w" + std::to_string(id) + "\",";
    json += "\"1024\":\"<EOU>\",\"1026\":\"<blank>\"}";
    // A given vocabJson replaces the whole default text rather than being merged into it.
    writeFile(folder / "vocab.json", vocabJson.value_or(json));
}

std::vector<float> SubstituteEou::tone(int token, int samples) {
    std::vector<float> out(static_cast<std::size_t>(samples), 0.0f);
    // Token 0 and negative tokens give silence, which is all zeros of the requested length.
    if (token <= 0) return out;
    // Token k sounds at the centre of band 20 + 3k; for example, token 1 uses band 23.
    // tokenOfMelColumn maps that band back to k.
    const double f = bandCentre(20 + 3 * token);
    for (int i = 0; i < samples; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * f * i / 16000.0));
    return out;
}

// Concatenates one tone slot per token, giving tokens.size() × slotSamples samples; an empty list
// gives an empty recording.
std::vector<float> SubstituteEou::recording(const std::vector<int>& tokens, int slotSamples) {
    std::vector<float> out;
    out.reserve(tokens.size() * static_cast<std::size_t>(slotSamples));
    for (int token : tokens) {
        auto t = tone(token, slotSamples);
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

// Finds the loudest of 128 bands, reading band b at column[b × stride], and maps it back to a
// token.
int SubstituteEou::tokenOfMelColumn(const float* column, std::size_t stride) {
    int best = 0;
    float bestValue = column[0];
    for (int b = 1; b < 128; ++b) {
        const float v = column[static_cast<std::size_t>(b) * stride];
        // The strict comparison keeps the lower band on ties.
        if (v > bestValue) {
            bestValue = v;
            best = b;
        }
    }
    // A peak below −5 counts as silence.
    if (bestValue < -5.0f) return 0;
    // Inverts band = 20 + 3k with rounding, so bands 22, 23 and 24 all give token 1, and bands 21
    // and below give 0.
    const int token = static_cast<int>(std::lround((best - 20) / 3.0));
    return token >= 1 ? token : 0;
}

int SubstituteEou::encoderCalls() const { return state_->encoderCalls; }
int SubstituteEou::decoderCalls() const { return state_->decoderCalls; }
int SubstituteEou::jointCalls() const { return state_->jointCalls; }
int SubstituteEou::fusedCalls() const { return state_->fusedCalls; }
// Returns a copy taken under the lock, so the caller can read it while the encoder keeps
// appending.
std::vector<int> SubstituteEou::cacheLengths() const {
    std::lock_guard lock(state_->mutex);
    return state_->cacheLengths;
}
std::vector<int> SubstituteEou::decoderTargets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}
// Replaces the whole option set. A body that has already taken its snapshot finishes with the old
// options.
void SubstituteEou::setOptions(Options options) {
    std::lock_guard lock(state_->mutex);
    state_->options = std::move(options);
}
// bodyNanos holds the summed time of all four bodies in nanoseconds.
double SubstituteEou::bodySeconds() const { return static_cast<double>(state_->bodyNanos.load()) / 1e9; }

}  // namespace testsupport

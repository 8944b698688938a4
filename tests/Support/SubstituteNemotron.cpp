/*
 * Builds five substitute model bodies in C++ (preprocessor, cache-aware encoder, decoder, joint
 * and fused decoder-joint) and registers them in the shared substitute registry under names
 * prefixed by `prefix_`. All five bodies capture one shared `State`, which counts calls, sums body
 * CPU time and records each encoder call's "cache_len" and mel window. `writeFolder` then writes
 * files that point at those registered names, and the destructor unregisters them. Options may
 * change between calls through `setOptions`; every body reads them through `snapshot()`.
 */
#include "tests/Support/SubstituteNemotron.h"

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/ModelDescription.h"
#include "Platform/Testing/SubstituteModels.h"
#include "tests/Support/SubstituteBodies.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace platform::ml;

namespace {
// kVocab is 65 because the metadata's 64 word tokens sit at ids 0..63 and the blank at id 64.
// kTotal is 121 because the 9 pre-encode cache columns come before the 112 columns of a 1120 ms
// chunk.
constexpr std::int64_t kBins = 2, kPre = 9, kTotal = 121, kDim = 4, kHidden = 4, kVocab = 65;

// Builds a one-hot-style logits tensor with a single peak of 5.0. The peak is the blank when the
// frame is silent (word 0) or repeats the last token. For example, frameWord 7 with last 7 peaks
// at 64, while frameWord 7 with last 3 peaks at 7.
MultiArray logitsFor(int frameWord, int last, bool half) {
    MultiArray logits({1, 1, 1, static_cast<std::size_t>(kVocab)}, half ? MultiArrayDataType::float16 : MultiArrayDataType::float32);
    const int peak = (frameWord == 0 || frameWord == last) ? SubstituteNemotron::blank : frameWord;
    logits.setValue(static_cast<std::size_t>(peak), 5.0);
    return logits;
}
}  // namespace

// `mutex` guards `options`, `cacheLengths` and `windows`. The counters and `bodyNanos` are atomic
// so the bodies can update them without the lock.
struct SubstituteNemotron::State {
    std::mutex mutex;
    Options options;
    std::atomic<int> encoderCalls{0}, decoderCalls{0}, jointCalls{0}, fusedCalls{0};
    std::atomic<long long> bodyNanos{0};
    std::vector<int> cacheLengths;
    std::vector<std::vector<float>> windows;
    // Returns a copy of the options, so a body can use them after the lock is released even if
    // `setOptions` runs meanwhile.
    Options snapshot() {
        std::lock_guard lock(mutex);
        return options;
    }
};

SubstituteNemotron::SubstituteNemotron(std::string prefix, Options options)
    : prefix_(std::move(prefix)), state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    // Each lambda captures this shared_ptr copy, so the bodies keep the state alive as long as the
    // registry holds them.
    auto state = state_;

    SubstituteModel pre;
    pre.description.inputs = {multiArrayFeature("audio", {1, -1}), multiArrayFeature("audio_length", {1}, MultiArrayDataType::int32)};
    pre.description.outputs = {multiArrayFeature("mel", {1, kBins, -1})};
    pre.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        const BodyTimer timer{state->bodyNanos};
        const MultiArray audio = arrayOf(in, "audio");
        const std::size_t n = audio.shape()[1];
        // One mel column per 160 samples, rounded down. For example, 17920 samples (1120 ms at 16
        // kHz) give 112 columns, and a trailing partial hop is dropped.
        const std::size_t m = n / 160;
        MultiArray mel({1, static_cast<std::size_t>(kBins), m}, MultiArrayDataType::float32);
        const float* s = audio.data<float>();
        // Only bin 0 (the first m elements of the {1, 2, m} layout) is written. Column j takes
        // sample j × 160.
        for (std::size_t j = 0; j < m; ++j) mel.data<float>()[j] = s[j * 160];
        return FeatureMap{{"mel", mel}};
    };

    SubstituteModel enc;
    enc.description.inputs = {multiArrayFeature("mel", {1, kBins, kTotal}),
                              multiArrayFeature("mel_length", {1}, MultiArrayDataType::int32),
                              multiArrayFeature("cache_channel", {1, 2, 3, 4}), multiArrayFeature("cache_time", {1, 2, 4, 2}),
                              multiArrayFeature("cache_len", {1}, MultiArrayDataType::int32)};
    enc.description.outputs = {multiArrayFeature("encoded", {1, kDim, -1}, MultiArrayDataType::float32, true),
                               multiArrayFeature("cache_channel_out", {1, 2, 3, 4}, MultiArrayDataType::float32, true),
                               multiArrayFeature("cache_time_out", {1, 2, 4, 2}, MultiArrayDataType::float32, true),
                               multiArrayFeature("cache_len_out", {1}, MultiArrayDataType::int32, true)};
    enc.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        state->encoderCalls++;
        const BodyTimer timer{state->bodyNanos};
        // The snapshot is taken before the recording lock below, because `snapshot()` locks the
        // same mutex.
        const Options options = state->snapshot();
        const MultiArray mel = arrayOf(in, "mel");
        const float* w = mel.data<float>();
        {
            std::lock_guard lock(state->mutex);
            state->cacheLengths.push_back(static_cast<int>(arrayOf(in, "cache_len").value(std::size_t{0})));
            // The first kTotal floats of the {1, 2, 121} input are bin 0 of every window column.
            // That is what `melWindows()` reports.
            state->windows.emplace_back(w, w + kTotal);
        }
        // (121 − 9) / 8 gives 14 encoder frames, one per 8 mel columns after the pre-encode cache.
        const std::size_t frames = static_cast<std::size_t>(kTotal - kPre) / 8;
        MultiArray encoded({1, static_cast<std::size_t>(kDim), frames}, MultiArrayDataType::float32);
        // Encoder frame j reads the middle column of its 8-column group: column 13 for j = 0 and
        // column 117 for j = 13. Because a word spans 1280 samples, or 8 mel columns, this column
        // falls inside word j. The value goes into channel 0 of the {1, 4, 14} layout.
        for (std::size_t j = 0; j < frames; ++j) encoded.data<float>()[j] = w[kPre + 8 * j + 4];
        FeatureMap out{{"encoded", encoded},
                       {"cache_channel_out", plusOne(arrayOf(in, "cache_channel"))},
                       {"cache_time_out", plusOne(arrayOf(in, "cache_time"))},
                       {"cache_len_out", plusOne(arrayOf(in, "cache_len"))}};
        // Outputs are removed only after the full map is built, so a test can drop any named
        // output, such as "cache_len_out", to exercise the caller's handling of a missing output.
        for (const auto& name : options.omitEncoderOutputs) out.erase(name);
        return out;
    };

    // Input list shared by the bare decoder and the fused model. The fused model appends "encoder"
    // to it.
    auto stateInputs = [] {
        return std::vector<FeatureDescription>{multiArrayFeature("token", {1, 1}, MultiArrayDataType::int32),
                                               multiArrayFeature("token_length", {1}, MultiArrayDataType::int32),
                                               multiArrayFeature("h_in", {1, 1, kHidden}),
                                               multiArrayFeature("c_in", {1, 1, kHidden})};
    };
    // Produces the next LSTM-like state. h[0] counts the steps taken and c[0] holds the token just
    // fed in. Clones keep the caller's input arrays unchanged.
    auto step = [](const FeatureProvider& in, int token) {
        MultiArray h = arrayOf(in, "h_in").clone();
        MultiArray c = arrayOf(in, "c_in").clone();
        h.setValue(std::size_t{0}, h.value(std::size_t{0}) + 1);
        c.setValue(std::size_t{0}, token);
        return std::pair{h, c};
    };

    SubstituteModel dec;
    dec.description.inputs = stateInputs();
    dec.description.outputs = {multiArrayFeature("decoder_out", {1, kHidden, 2}), multiArrayFeature("h_out", {1, 1, kHidden}),
                               multiArrayFeature("c_out", {1, 1, kHidden})};
    dec.predict = [state, step](const FeatureProvider& in, const StateBuffers*) {
        // Pre-increment gives `onDecode` a 1-based call number. The count has already risen even
        // if the callback throws.
        const int call = ++state->decoderCalls;
        const Options options = state->snapshot();
        // The callback runs before the timer starts, so its time is not counted in `bodySeconds`.
        if (options.onDecode) options.onDecode(call);
        const BodyTimer timer{state->bodyNanos};
        const int token = static_cast<int>(arrayOf(in, "token").value(std::size_t{0}));
        MultiArray out({1, static_cast<std::size_t>(kHidden), 2}, MultiArrayDataType::float32);
        // The joint later reads element 0 of its "decoder" input as the last token. A caller that
        // slices step 1 instead would feed −7 and never match a word.
        out.setValue({0, 0, 0}, token);  // step 0 carries the token; step 1 is noise
        out.setValue({0, 0, 1}, -7);
        auto [h, c] = step(in, token);
        return FeatureMap{{"decoder_out", out}, {"h_out", h}, {"c_out", c}};
    };

    SubstituteModel joint;
    joint.description.inputs = {multiArrayFeature("encoder", {1, kDim, 1}), multiArrayFeature("decoder", {1, kHidden, 1})};
    joint.description.outputs = {multiArrayFeature("logits", {1, 1, 1, kVocab})};
    joint.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        state->jointCalls++;
        const BodyTimer timer{state->bodyNanos};
        const Options options = state->snapshot();
        // Element 0 of the projected encoder frame carries the word value. `wordOf` turns it back
        // into a token id.
        const int word = wordOf(arrayOf(in, "encoder").value(std::size_t{0}));
        const int last = static_cast<int>(arrayOf(in, "decoder").value(std::size_t{0}));
        return FeatureMap{{"logits", logitsFor(word, last, options.float16Logits)}};
    };

    SubstituteModel fused;
    fused.description.inputs = stateInputs();
    fused.description.inputs.push_back(multiArrayFeature("encoder", {1, kDim, 1}));
    fused.description.outputs = {multiArrayFeature("logits", {1, 1, 1, kVocab}), multiArrayFeature("h_out", {1, 1, kHidden}),
                                 multiArrayFeature("c_out", {1, 1, kHidden})};
    // Applies the same rule as joint(decoder(token)) in one call, comparing the frame's word
    // directly with the token fed in. It has its own counter and fires `onDecode` with its own
    // 1-based numbering.
    fused.predict = [state, step](const FeatureProvider& in, const StateBuffers*) {
        const int call = ++state->fusedCalls;
        const Options options = state->snapshot();
        if (options.onDecode) options.onDecode(call);
        const BodyTimer timer{state->bodyNanos};
        const int token = static_cast<int>(arrayOf(in, "token").value(std::size_t{0}));
        const int word = wordOf(arrayOf(in, "encoder").value(std::size_t{0}));
        auto [h, c] = step(in, token);
        return FeatureMap{{"logits", logitsFor(word, token, options.float16Logits)}, {"h_out", h}, {"c_out", c}};
    };

    // Names are qualified by `prefix_`, and the destructor removes exactly these five names.
    auto& registry = SubstituteModelRegistry::shared();
    registry.add(prefix_ + "NemoPre", std::move(pre));
    registry.add(prefix_ + "NemoEnc", std::move(enc));
    registry.add(prefix_ + "NemoDec", std::move(dec));
    registry.add(prefix_ + "NemoJoint", std::move(joint));
    registry.add(prefix_ + "NemoFused", std::move(fused));
}

SubstituteNemotron::~SubstituteNemotron() {
    auto& registry = SubstituteModelRegistry::shared();
    for (const char* name : {"NemoPre", "NemoEnc", "NemoDec", "NemoJoint", "NemoFused"}) registry.remove(prefix_ + name);
}

std::string SubstituteNemotron::metadataJson() {
    // These values must agree with the constants above: 2 mel features, 9 + 112 = 121 total
    // frames, blank 64 within kVocab 65, encoder and decoder width 4, and the same cache shapes
    // the encoder declares.
    return R"({"sample_rate":16000,"mel_features":2,"chunk_mel_frames":112,"chunk_ms":1120,"pre_encode_cache":9,)"
           R"("total_mel_frames":121,"vocab_size":64,"blank_idx":64,"encoder_dim":4,"decoder_hidden":4,)"
           R"("decoder_layers":1,"cache_channel_shape":[1,2,3,4],"cache_time_shape":[1,2,4,2]})";
}

void SubstituteNemotron::writeFolder(const fs::path& folder, bool withFused, bool withMetadata) const {
    writeSubstituteModel(folder / "preprocessor.mlmodelc", prefix_ + "NemoPre");
    // The encoder goes in the "encoder" subfolder under the int8 file name, while the other models
    // sit at the folder's top level.
    writeSubstituteModel(folder / "encoder/encoder_int8.mlmodelc", prefix_ + "NemoEnc");
    writeSubstituteModel(folder / "decoder.mlmodelc", prefix_ + "NemoDec");
    writeSubstituteModel(folder / "joint.mlmodelc", prefix_ + "NemoJoint");
    if (withFused) writeSubstituteModel(folder / "decoder_joint.mlmodelc", prefix_ + "NemoFused");
    std::string json = "{";
    for (int id = 0; id < 64; ++id) json += std::string(id ? "," : "") + "\"" + std::to_string(id) + "\":\"\u2581w" + std::to_string(id) + "\"";
    writeFile(folder / "tokenizer.json", json + "}");
    // With `withMetadata` false, the folder lacks "metadata.json", so a loader sees a set without
    // its metadata.
    if (withMetadata) writeFile(folder / "metadata.json", metadataJson());
}

void SubstituteNemotron::setOptions(Options options) {
    std::lock_guard lock(state_->mutex);
    state_->options = std::move(options);
}
int SubstituteNemotron::encoderCalls() const { return state_->encoderCalls; }
int SubstituteNemotron::decoderCalls() const { return state_->decoderCalls; }
int SubstituteNemotron::jointCalls() const { return state_->jointCalls; }
int SubstituteNemotron::fusedCalls() const { return state_->fusedCalls; }
// Returns a copy taken under the lock, so the caller may read it while encoder calls keep
// appending.
std::vector<int> SubstituteNemotron::cacheLengths() const {
    std::lock_guard lock(state_->mutex);
    return state_->cacheLengths;
}
std::vector<std::vector<float>> SubstituteNemotron::melWindows() const {
    std::lock_guard lock(state_->mutex);
    return state_->windows;
}
// Converts the summed nanoseconds from every body and thread into seconds.
double SubstituteNemotron::bodySeconds() const { return static_cast<double>(state_->bodyNanos.load()) / 1e9; }

}  // namespace testsupport

/*
 * Implements a substitute multilingual streaming transducer as C++ bodies registered under a
 * prefix: a preprocessor, an encoder with explicit caches or with a stateful cache, a bare decoder
 * and joint, three fused decoder-joint variants and a batched joint. All bodies share one State
 * through shared_ptr copies, holding call counters, the thread CPU time spent in bodies, the
 * encoder's cache values and mutex-guarded options. Words travel as numbers: the preprocessor
 * copies samples into mel row 0, the encoder reads the middle frame of each 8-frame window, and
 * the joint side emits that word unless it is silence or repeats the decoder's token, which gives
 * the blank 20. writeFolder writes the files of one decoding path, and the destructor removes all
 * nine names.
 */
#include "tests/Support/SubstituteMultilingual.h"

#include <chrono>
#include <ctime>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/ModelDescription.h"
#include "Platform/Testing/SubstituteModels.h"
#include "tests/Support/SubstituteBodies.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace platform::ml;

// Only the options and cacheValues need the mutex; the counters and the time total are atomics.
struct SubstituteMultilingual::State {
    Geometry geometry;
    std::atomic<long long> bodyNanos{0};
    std::mutex mutex;
    Options options;
    std::atomic<int> preprocessorCalls{0}, encoderCalls{0}, decodeCalls{0}, batchedCalls{0};
    std::vector<int> cacheValues;
    Options snapshot() {
        std::lock_guard lock(mutex);
        return options;
    }
};

namespace {

// The logits have 21 classes (0 to 20), and the last one is the blank, matching "vocab_size":20 in
// metadataJson.
constexpr int kBlank = 20;

// CPU time of the calling thread: the bodies run on the thread that predicts, so work
// and body times stay comparable on a busy machine.
long long nowNanos() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Times the body and does the configured busy work.
struct Body {
    std::atomic<long long>& total;
    // This default member initialiser runs before the constructor body, so the busy loop's time is
    // counted in the total.
    long long start = nowNanos();
    Body(std::atomic<long long>& t, long long work) : total(t) {
        // The volatile variable forces every loop step to be carried out, so `work` iterations
        // really cost time.
        volatile double x = 1.0;
        for (long long i = 0; i < work; ++i) x = x * 1.0000001 + 1e-9;
    }
    ~Body() { total += nowNanos() - start; }
};

// One-hot style logits with 3.0 at the chosen class. For example, word 7 after token 7, or silence
// (word 0), puts it at index 20.
MultiArray logits(int frameWord, int token) {
    MultiArray l({1, 1, 1, 21}, MultiArrayDataType::float32);
    l.setValue(std::size_t((frameWord == 0 || frameWord == token) ? kBlank : frameWord), 3.0);
    return l;
}
// The same rule as logits, returned as an id for the argmax variants and the batched joint.
int decision(int frameWord, int token) { return (frameWord == 0 || frameWord == token) ? kBlank : frameWord; }
std::vector<FeatureDescription> decoderInputs() {
    return {multiArrayFeature("token", {1, 1}, MultiArrayDataType::int32),
            multiArrayFeature("token_length", {1}, MultiArrayDataType::int32), multiArrayFeature("h_in", {1, 1, 4}),
            multiArrayFeature("c_in", {1, 1, 4})};
}
// Clones the caller's state. Element 0 of h counts decode steps, and element 0 of c holds the fed
// token.
std::pair<MultiArray, MultiArray> nextState(const FeatureProvider& in, int token) {
    MultiArray h = arrayOf(in, "h_in").clone();
    MultiArray c = arrayOf(in, "c_in").clone();
    h.setValue(std::size_t{0}, h.value(std::size_t{0}) + 1);
    c.setValue(std::size_t{0}, token);
    return {h, c};
}

}  // namespace

SubstituteMultilingual::SubstituteMultilingual(std::string prefix, Geometry geometry)
    : prefix_(std::move(prefix)), state_(std::make_shared<State>()) {
    state_->geometry = geometry;
    auto state = state_;
    const auto frames = static_cast<std::size_t>(geometry.framesPerChunk);
    const auto k = static_cast<std::int64_t>(geometry.batchK);
    // Two pre-encode cache frames plus 8 mel frames per encoder frame; with framesPerChunk 3 that
    // makes 26, which metadataJson reports as total_mel_frames.
    const std::int64_t total = 2 + 8 * geometry.framesPerChunk;
    // Shared by the decoder and all fused variants, so decodeCalls counts decode steps on every
    // path. The bare joint and the batched joint do not call it.
    auto decodeHook = [state] {
        const int call = ++state->decodeCalls;
        const Options options = state->snapshot();
        if (options.onDecode) options.onDecode(call);
    };

    SubstituteModel pre;
    pre.description.inputs = {multiArrayFeature("audio", {1, -1}), multiArrayFeature("audio_length", {1}, MultiArrayDataType::int32)};
    pre.description.outputs = {multiArrayFeature("mel", {1, 2, -1})};
    pre.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        state->preprocessorCalls++;
        const Body body(state->bodyNanos, 0);
        const MultiArray audio = arrayOf(in, "audio");
        // Integer division drops any remainder; 480 samples give 3 frames taken from samples 0,
        // 160 and 320, written into mel row 0 only.
        const std::size_t frames = audio.shape()[1] / 160;
        MultiArray mel({1, 2, frames}, MultiArrayDataType::float32);
        for (std::size_t j = 0; j < frames; ++j) mel.data<float>()[j] = audio.data<float>()[j * 160];
        return FeatureMap{{"mel", mel}};
    };

    auto encoderBody = [state, frames](const FeatureProvider& in, int cacheValue) {
        state->encoderCalls++;
        // The busy work uses encoderWork from its own snapshot, and the outputs use a second
        // snapshot taken afterwards.
        const Body body(state->bodyNanos, state->snapshot().encoderWork);
        {
            std::lock_guard lock(state->mutex);
            // Records the cache value each call received: the "cache_len" input for the plain
            // encoder, or the state value before its increment for the stateful one.
            state->cacheValues.push_back(cacheValue);
        }
        const Options options = state->snapshot();
        const MultiArray mel = arrayOf(in, "mel");
        MultiArray encoded({1, 4, frames}, MultiArrayDataType::float32);
        MultiArray proj({1, frames, 640}, options.float16EncoderProj ? MultiArrayDataType::float16 : MultiArrayDataType::float32);
        for (std::size_t j = 0; j < frames; ++j) {
            // Skips the 2 cache frames and reads frame 4 of encoder frame j's 8-frame window; for
            // j = 1 that is mel frame 14.
            const double v = mel.value({0, 0, 2 + 8 * j + 4});
            encoded.setValue({0, 0, j}, v);
            // encoder_proj carries wordOf of the value in element 0 of each frame, which the
            // encoder_proj fused variant and the batched joint read as a word directly.
            proj.setValue({0, j, 0}, wordOf(v));
        }
        return FeatureMap{{"encoded", encoded}, {"encoder_proj", proj}, {"cache_len_out", plusOne(arrayOf(in, "cache_len"))}};
    };
    SubstituteModel enc;
    enc.description.inputs = {multiArrayFeature("mel", {1, 2, total}), multiArrayFeature("mel_length", {1}, MultiArrayDataType::int32),
                              multiArrayFeature("cache_channel", {1, 2}), multiArrayFeature("cache_time", {1, 3}),
                              multiArrayFeature("cache_len", {1}, MultiArrayDataType::int32),
                              multiArrayFeature("prompt_id", {1}, MultiArrayDataType::int32)};
    enc.description.outputs = {multiArrayFeature("encoded", {1, 4, static_cast<std::int64_t>(frames)}),
                               multiArrayFeature("encoder_proj", {1, static_cast<std::int64_t>(frames), 640}),
                               multiArrayFeature("cache_channel_out", {1, 2}), multiArrayFeature("cache_time_out", {1, 3}),
                               multiArrayFeature("cache_len_out", {1}, MultiArrayDataType::int32)};
    enc.predict = [encoderBody](const FeatureProvider& in, const StateBuffers*) {
        // The plain encoder takes its cache value from "cache_len" and returns every cache input
        // as plusOne of itself.
        FeatureMap out = encoderBody(in, static_cast<int>(arrayOf(in, "cache_len").value(std::size_t{0})));
        out.emplace("cache_channel_out", plusOne(arrayOf(in, "cache_channel")));
        out.emplace("cache_time_out", plusOne(arrayOf(in, "cache_time")));
        return out;
    };
    SubstituteModel stateful;
    stateful.description.inputs = {multiArrayFeature("mel", {1, 2, total}), multiArrayFeature("mel_length", {1}, MultiArrayDataType::int32),
                                   multiArrayFeature("cache_len", {1}, MultiArrayDataType::int32),
                                   multiArrayFeature("prompt_id", {1}, MultiArrayDataType::int32)};
    stateful.description.outputs = {multiArrayFeature("encoded", {1, 4, static_cast<std::int64_t>(frames)}),
                                     multiArrayFeature("encoder_proj", {1, static_cast<std::int64_t>(frames), 640}),
                                     multiArrayFeature("cache_len_out", {1}, MultiArrayDataType::int32)};
    stateful.description.states = {StateDescription{"cache", MultiArrayConstraint{{1, 2}, MultiArrayDataType::float32, {}, {}}}};
    stateful.predict = [encoderBody](const FeatureProvider& in, const StateBuffers* buffers) {
        // The stateful encoder reads element 0 of its "cache" state, increments it in place and
        // passes the old value on, so successive calls record consecutive values.
        const MultiArray& cache = buffers->at("cache");
        const int value = static_cast<int>(cache.value(std::size_t{0}));
        cache.setValue(std::size_t{0}, value + 1);
        return encoderBody(in, value);
    };

    SubstituteModel dec;
    dec.description.inputs = decoderInputs();
    dec.description.outputs = {multiArrayFeature("decoder_out", {1, 640, 1}), multiArrayFeature("h_out", {1, 1, 4}),
                               multiArrayFeature("c_out", {1, 1, 4})};
    dec.predict = [decodeHook, state](const FeatureProvider& in, const StateBuffers*) {
        decodeHook();
        const Body body(state->bodyNanos, state->snapshot().workPerCall);
        const int token = static_cast<int>(arrayOf(in, "token").value(std::size_t{0}));
        MultiArray out({1, 640, 1}, MultiArrayDataType::float32);
        out.setValue(std::size_t{0}, token);
        auto [h, c] = nextState(in, token);
        return FeatureMap{{"decoder_out", out}, {"h_out", h}, {"c_out", c}};
    };
    SubstituteModel joint;
    joint.description.inputs = {multiArrayFeature("encoder", {1, 4, 1}), multiArrayFeature("decoder", {1, -1, 1})};
    joint.description.outputs = {multiArrayFeature("logits", {1, 1, 1, 21})};
    joint.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        const Body body(state->bodyNanos, state->snapshot().workPerCall);
        // The joint takes its word from wordOf of encoder element 0 and its token from element 0
        // of the decoder output.
        return FeatureMap{{"logits", logits(wordOf(arrayOf(in, "encoder").value(std::size_t{0})),
                                            static_cast<int>(arrayOf(in, "decoder").value(std::size_t{0})))}};
    };
    auto fused = [decodeHook, state](const char* encoderInput, bool argmax) {
        SubstituteModel m;
        m.description.inputs = decoderInputs();
        // The "encoder" variants read the [1, 4, 1] encoder frame and apply wordOf. The others
        // read encoder_proj, whose element 0 already holds the word and is cast directly.
        m.description.inputs.push_back(std::string(encoderInput) == "encoder" ? multiArrayFeature("encoder", {1, 4, 1})
                                                                               : multiArrayFeature("encoder_proj", {1, 1, 640}));
        // argmax selects a single "token_id" output in place of the 21 logits.
        m.description.outputs = {argmax ? multiArrayFeature("token_id", {1}, MultiArrayDataType::int32)
                                        : multiArrayFeature("logits", {1, 1, 1, 21}),
                                 multiArrayFeature("h_out", {1, 1, 4}), multiArrayFeature("c_out", {1, 1, 4})};
        const std::string input = encoderInput;
        m.predict = [decodeHook, state, input, argmax](const FeatureProvider& in, const StateBuffers*) {
            decodeHook();
            const Body body(state->bodyNanos, state->snapshot().workPerCall);
            const int token = static_cast<int>(arrayOf(in, "token").value(std::size_t{0}));
            const double v = arrayOf(in, input.c_str()).value(std::size_t{0});
            const int word = input == "encoder" ? wordOf(v) : static_cast<int>(v);
            auto [h, c] = nextState(in, token);
            FeatureMap out{{"h_out", h}, {"c_out", c}};
            if (argmax) {
                MultiArray id({1}, MultiArrayDataType::int32);
                // The decision follows the same silence and repeat rule as the joint, so all paths
                // emit the same tokens.
                id.setValue(std::size_t{0}, decision(word, token));
                out.emplace("token_id", id);
            } else {
                out.emplace("logits", logits(word, token));
            }
            return out;
        };
        return m;
    };
    SubstituteModel batched;
    batched.description.inputs = {multiArrayFeature("encoder_proj", {1, k, 640}), multiArrayFeature("decoder", {1, -1, 1})};
    batched.description.outputs = {multiArrayFeature("logits", {1, k, 1, 21})};
    // Scores k encoder_proj rows against one decoder token in a single call, one-hot per row. It
    // counts batchedCalls and not decodeCalls.
    batched.predict = [state, k](const FeatureProvider& in, const StateBuffers*) {
        state->batchedCalls++;
        const Body body(state->bodyNanos, state->snapshot().workPerCall);
        const MultiArray proj = arrayOf(in, "encoder_proj");
        const int token = static_cast<int>(arrayOf(in, "decoder").value(std::size_t{0}));
        MultiArray out({1, static_cast<std::size_t>(k), 1, 21}, MultiArrayDataType::float32);
        for (std::size_t i = 0; i < static_cast<std::size_t>(k); ++i)
            out.setValue({0, i, 0, static_cast<std::size_t>(decision(static_cast<int>(proj.value({0, i, 0})), token))}, 3.0);
        return FeatureMap{{"logits", out}};
    };
    auto& registry = SubstituteModelRegistry::shared();
    registry.add(prefix_ + "MlBatched", std::move(batched));
    registry.add(prefix_ + "MlPre", std::move(pre));
    registry.add(prefix_ + "MlEnc", std::move(enc));
    registry.add(prefix_ + "MlStateful", std::move(stateful));
    registry.add(prefix_ + "MlDec", std::move(dec));
    registry.add(prefix_ + "MlJoint", std::move(joint));
    // MlB1 gives logits from "encoder", MlB2 gives an argmax id from "encoder", and MlB3 gives
    // logits from "encoder_proj".
    registry.add(prefix_ + "MlB1", fused("encoder", false));
    registry.add(prefix_ + "MlB2", fused("encoder", true));
    registry.add(prefix_ + "MlB3", fused("encoder_proj", false));
}

SubstituteMultilingual::~SubstituteMultilingual() {
    auto& registry = SubstituteModelRegistry::shared();
    for (const char* name : {"MlPre", "MlEnc", "MlStateful", "MlDec", "MlJoint", "MlB1", "MlB2", "MlB3", "MlBatched"})
        registry.remove(prefix_ + name);
}

std::string SubstituteMultilingual::metadataJson() const {
    // With framesPerChunk 2, chunk_mel_frames is 16 and total_mel_frames is 18, matching the
    // encoder's declared "mel" width.
    const int melFrames = 8 * state_->geometry.framesPerChunk;
    return R"({"mel_features":2,"chunk_mel_frames":)" + std::to_string(melFrames) +
           R"(,"pre_encode_cache":2,"total_mel_frames":)" + std::to_string(melFrames + 2) +
           R"(,"vocab_size":20,"encoder_dim":4,"decoder_hidden":4,"decoder_layers":1,"cache_channel_shape":[1,2],)"
           R"("cache_time_shape":[1,3],"num_prompts":8,"default_prompt_id":5,"prompt_dictionary":{"en":1,"de":2},)"
           R"("lang_tag_token_ids":[18,19]})";
}

double SubstituteMultilingual::bodySeconds() const { return static_cast<double>(state_->bodyNanos.load()) / 1e9; }

void SubstituteMultilingual::writeFolder(const fs::path& folder, Path path, bool statefulEncoder) const {
    writeSubstituteModel(folder / "preprocessor.mlmodelc", prefix_ + "MlPre");
    // The encoder folder keeps one name whichever variant it holds, so the caller can only tell
    // the two apart through their descriptions.
    writeSubstituteModel(folder / "encoder.mlmodelc", prefix_ + (statefulEncoder ? "MlStateful" : "MlEnc"));
    switch (path) {
    case Path::bare:
        writeSubstituteModel(folder / "decoder.mlmodelc", prefix_ + "MlDec");
        writeSubstituteModel(folder / "joint.mlmodelc", prefix_ + "MlJoint");
        break;
    case Path::b1: writeSubstituteModel(folder / "decoder_joint.mlmodelc", prefix_ + "MlB1"); break;
    case Path::b2: writeSubstituteModel(folder / "decoder_joint_argmax.mlmodelc", prefix_ + "MlB2"); break;
    case Path::b3: writeSubstituteModel(folder / "decoder_joint_noencproj.mlmodelc", prefix_ + "MlB3"); break;
    }
    writeFile(folder / "metadata.json", metadataJson());
    std::string vocab = "{";
    // Ids 1 to 17 map to "▁w<id>", then 18 and 19 are the language tags listed in
    // lang_tag_token_ids; the blank 20 has no entry.
    for (int id = 1; id <= 17; ++id) vocab += "\"" + std::to_string(id) + "\":\"\u2581w" + std::to_string(id) + "\",";
    writeFile(folder / "tokenizer.json", vocab + R"("18":"<de>","19":"<en>"})");
}

void SubstituteMultilingual::writeBatchedJoint(const fs::path& folder) const {
    writeSubstituteModel(folder / "joint_noencproj_batched.mlmodelc", prefix_ + "MlBatched");
}

int SubstituteMultilingual::batchedCalls() const { return state_->batchedCalls; }

// Replaces all options under the lock. A body that has already taken its snapshot keeps the old
// values.
void SubstituteMultilingual::setOptions(Options options) {
    std::lock_guard lock(state_->mutex);
    state_->options = std::move(options);
}
int SubstituteMultilingual::preprocessorCalls() const { return state_->preprocessorCalls; }
int SubstituteMultilingual::encoderCalls() const { return state_->encoderCalls; }
int SubstituteMultilingual::decodeCalls() const { return state_->decodeCalls; }
// Returns a copy under the lock while encoder bodies may still be appending.
std::vector<int> SubstituteMultilingual::cacheValues() const {
    std::lock_guard lock(state_->mutex);
    return state_->cacheValues;
}

}  // namespace testsupport

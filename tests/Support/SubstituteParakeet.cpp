/*
 * Builds the substitute Parakeet models (preprocessor, encoder, decoder, joint) as C++ bodies,
 * each registered under an instance-specific name and wrapped in a factory that passes a load
 * gate. All bodies share one `State` through a shared_ptr. It counts calls and loads, tracks the
 * peak number of encoders running at once, sums body CPU time and holds the gate and the encode
 * hook. Repository files point at those names, so `writeRepository` and `load` (via a per-instance
 * scratch folder) let real loading code reach the bodies. A test can `closeGate`,
 * `waitForLoadAtGate` and then `release` to hold loads mid-flight. The free helpers build
 * recordings in which each word is a constant value over one 1280-sample frame, plus joint rules
 * that read the word back.
 */
#include "tests/Support/SubstituteParakeet.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelDescription.h"
#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "tests/Support/SubstituteBodies.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace platform::ml;

namespace {
// Blank id used by the default joint rule.
constexpr int kV3Blank = 8192;
// Samples per spoken word and per encoder frame.
constexpr std::size_t kFrame = 1280;
}  // namespace

struct SubstituteParakeet::State {
    Options options;
    std::atomic<int> encoderCalls{0};
    std::atomic<int> decoderCalls{0};
    std::atomic<int> jointCalls{0};
    std::atomic<long long> bodyNanos{0};
    std::atomic<int> activeEncoders{0};
    std::atomic<int> peakEncoders{0};
    // Incremented on every factory call, including loads still blocked at the gate.
    std::atomic<int> loads{0};

    std::mutex mutex;
    std::condition_variable changed;
    bool gateClosed = false;
    int waiting = 0;
    // `onEncode` can be replaced while encoders run, so it is read and written only under `mutex`,
    // unlike `options`.
    std::function<void(const std::vector<float>&)> onEncode;  // guarded by `mutex`

    // Returns a copy so the hook runs without the lock held. A hook may therefore call
    // `setOnEncode` without deadlocking.
    std::function<void(const std::vector<float>&)> encodeHook() {
        std::lock_guard lock(mutex);
        return onEncode;
    }

    // Called by every model factory.
    void passGate() {
        // Counted before blocking, so `loads()` includes loads that are held at a closed gate.
        loads++;
        std::unique_lock lock(mutex);
        ++waiting;
        // Wakes `waitForLoadAtGate`, which waits for `waiting` to become positive.
        changed.notify_all();
        changed.wait(lock, [&] { return !gateClosed; });
        --waiting;
    }
};

namespace {

// Reads element 0 of the named array as an int, for example a length or a token id.
int firstInt(const FeatureProvider& in, const char* name) {
    auto v = in.featureValue(name);
    return static_cast<int>(v->multiArrayValue()->value(0));
}

SubstituteModel preprocessor(std::shared_ptr<SubstituteParakeet::State> state) {
    SubstituteModel m;
    m.description.inputs = {multiArrayFeature("audio_signal", {1, -1}),
                            multiArrayFeature("audio_length", {1}, MultiArrayDataType::int32)};
    // A fused preprocessor emits "encoder" directly, so the set works without a separate encoder
    // model.
    const bool fused = state->options.fusedPreprocessor;
    if (fused) {
        m.description.outputs = {multiArrayFeature("encoder", {1, -1, -1}),
                                 multiArrayFeature("encoder_length", {1}, MultiArrayDataType::int32)};
    } else {
        m.description.outputs = {multiArrayFeature("mel", {1, 1, -1}),
                                 multiArrayFeature("mel_length", {1}, MultiArrayDataType::int32)};
    }
    m.predict = [state, fused](const FeatureProvider& in, const StateBuffers*) {
        const BodyTimer timer{state->bodyNanos};
        const MultiArray signal = *in.featureValue("audio_signal")->multiArrayValue();
        const int length = firstInt(in, "audio_length");
        const std::size_t n = signal.shape()[1];
        if (state->options.onPreprocess) state->options.onPreprocess(length, n);
        // Frames are rounded up: 2561 samples give 3 frames, the last read at sample 2560.
        const std::size_t frames = (n + 1279) / 1280;
        const float* samples = signal.data<float>();
        std::vector<float> values(frames);
        for (std::size_t t = 0; t < frames; ++t)
            values[t] = state->options.frameIndexContent ? static_cast<float>(t) : samples[t * 1280];
        MultiArray count({1}, MultiArrayDataType::int32);
        // The reported count comes from "audio_length", not from the array width. A padded signal
        // can therefore yield more frames than this count.
        count.data<std::int32_t>()[0] = (length + 1279) / 1280;
        FeatureMap out;
        if (fused) {
            const std::size_t h = static_cast<std::size_t>(state->options.hiddenSize);
            MultiArray encoder({1, h, frames}, MultiArrayDataType::float32);
            // Fills channel 0 of the {1, h, frames} layout, one value per frame.
            for (std::size_t t = 0; t < frames; ++t) encoder.data<float>()[t] = values[t];
            out.emplace("encoder", encoder);
            out.emplace("encoder_length", count);
        } else {
            MultiArray mel({1, 1, frames}, MultiArrayDataType::float32);
            std::copy(values.begin(), values.end(), mel.data<float>());
            out.emplace("mel", mel);
            out.emplace("mel_length", count);
        }
        return out;
    };
    return m;
}

SubstituteModel encoder(std::shared_ptr<SubstituteParakeet::State> state) {
    SubstituteModel m;
    m.description.inputs = {multiArrayFeature("mel", {1, 1, -1}),
                            multiArrayFeature("mel_length", {1}, MultiArrayDataType::int32)};
    if (state->options.encoderExtraInput) m.description.inputs.push_back(multiArrayFeature(*state->options.encoderExtraInput, {1}));
    m.description.outputs = {multiArrayFeature("encoder", {1, -1, -1}),
                             multiArrayFeature("encoder_length", {1}, MultiArrayDataType::int32)};
    m.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        state->encoderCalls++;
        const BodyTimer timer{state->bodyNanos};
        // Scoped guard that counts this call as active for its lifetime. It raises `peakEncoders`
        // to the current count: on failure `compare_exchange_weak` reloads `peak`, and the loop
        // ends once the stored peak is at least `now`.
        struct Active {
            SubstituteParakeet::State& s;
            explicit Active(SubstituteParakeet::State& state) : s(state) {
                const int now = ++s.activeEncoders;
                int peak = s.peakEncoders.load();
                while (now > peak && !s.peakEncoders.compare_exchange_weak(peak, now)) {
                }
            }
            ~Active() { --s.activeEncoders; }
        } const active(*state);
        const MultiArray mel = *in.featureValue("mel")->multiArrayValue();
        const std::size_t frames = mel.shape()[2];
        std::vector<float> values(mel.data<float>(), mel.data<float>() + frames);
        // The hook receives one value per mel frame, taken from the single mel row.
        if (const auto hook = state->encodeHook()) hook(values);
        if (state->options.encoderWork > 0) {
            // The volatile store keeps the compiler from removing the busy loop.
            volatile double sink = 0;
            double x = 1.0;
            for (long long i = 0; i < state->options.encoderWork; ++i) x = x * 1.0000001 + 1e-9;
            sink = x;
            (void)sink;
        }
        const std::size_t h = static_cast<std::size_t>(state->options.hiddenSize);
        FeatureMap out;
        // Time-major output puts frame t at t × h (channel 0 of row t). Channel-major output puts
        // the frames in the first `frames` elements (channel 0 across time).
        if (state->options.encoderTimeMajor) {
            MultiArray encoder({1, frames, h}, MultiArrayDataType::float32);
            for (std::size_t t = 0; t < frames; ++t) encoder.data<float>()[t * h] = values[t];
            out.emplace("encoder", encoder);
        } else {
            MultiArray encoder({1, h, frames}, MultiArrayDataType::float32);
            std::copy(values.begin(), values.end(), encoder.data<float>());
            out.emplace("encoder", encoder);
        }
        MultiArray length({1}, MultiArrayDataType::int32);
        // Passes "mel_length" through unchanged, so the encoder length matches the preprocessor's
        // rounded-up frame count.
        length.data<std::int32_t>()[0] = firstInt(in, "mel_length");
        out.emplace("encoder_length", length);
        return out;
    };
    return m;
}

SubstituteModel decoder(std::shared_ptr<SubstituteParakeet::State> state) {
    SubstituteModel m;
    m.description.inputs = {multiArrayFeature("targets", {1, 1}, MultiArrayDataType::int32),
                            multiArrayFeature("target_length", {1}, MultiArrayDataType::int32),
                            multiArrayFeature("h_in", {-1, 1, 640}), multiArrayFeature("c_in", {-1, 1, 640})};
    m.description.outputs = {multiArrayFeature("decoder", {1, 640, 1}), multiArrayFeature("h_out", {-1, 1, 640}),
                             multiArrayFeature("c_out", {-1, 1, 640})};
    m.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        state->decoderCalls++;
        const BodyTimer timer{state->bodyNanos};
        const int token = firstInt(in, "targets");
        MultiArray projection({1, 640, 1}, MultiArrayDataType::float32);
        // The joint reads element 0 of this projection as the last token.
        projection.data<float>()[0] = static_cast<float>(token);
        MultiArray h = in.featureValue("h_in")->multiArrayValue()->clone();
        MultiArray c = in.featureValue("c_in")->multiArrayValue()->clone();
        // As in the Nemotron decoder, h[0] counts steps and c[0] holds the token fed in. The
        // leading layer dimension is whatever the caller passes.
        h.setValue(0, h.value(0) + 1);
        c.setValue(0, token);
        return FeatureMap{{"decoder", projection}, {"h_out", h}, {"c_out", c}};
    };
    return m;
}

SubstituteModel joint(std::shared_ptr<SubstituteParakeet::State> state) {
    SubstituteModel m;
    const auto h = static_cast<std::int64_t>(state->options.hiddenSize);
    m.description.inputs = {multiArrayFeature("encoder_step", {1, h, 1}), multiArrayFeature("decoder_step", {1, 640, 1})};
    m.description.outputs = {multiArrayFeature("token_id", {1, 1, 1}, MultiArrayDataType::int32),
                             multiArrayFeature("token_prob", {1, 1, 1}),
                             multiArrayFeature("duration", {1, 1, 1}, MultiArrayDataType::int32)};
    if (state->options.jointDeclaresTopK) {
        m.description.outputs.push_back(multiArrayFeature("top_k_ids", {-1}, MultiArrayDataType::int32, true));
        m.description.outputs.push_back(multiArrayFeature("top_k_logits", {-1}, MultiArrayDataType::float32, true));
    }
    m.predict = [state](const FeatureProvider& in, const StateBuffers*) {
        state->jointCalls++;
        const BodyTimer timer{state->bodyNanos};
        const float frame = static_cast<float>(in.featureValue("encoder_step")->multiArrayValue()->value(0));
        const int last = static_cast<int>(in.featureValue("decoder_step")->multiArrayValue()->value(0));
        // The configured rule decides the token, probability and duration bin from the frame value
        // and the last token.
        const JointOutput o = state->options.joint(frame, last);
        MultiArray token({1, 1, 1}, MultiArrayDataType::int32);
        token.data<std::int32_t>()[0] = o.token;
        MultiArray probability({1, 1, 1}, MultiArrayDataType::float32);
        probability.data<float>()[0] = o.probability;
        MultiArray duration({1, 1, 1}, MultiArrayDataType::int32);
        duration.data<std::int32_t>()[0] = o.durationBin;
        FeatureMap out{{"token_id", token}, {"token_prob", probability}, {"duration", duration}};
        // Top-k outputs are added whenever the rule returns them, whether or not
        // `jointDeclaresTopK` declared them.
        if (o.topKIds) {
            MultiArray ids({o.topKIds->size()}, MultiArrayDataType::int32);
            for (std::size_t i = 0; i < o.topKIds->size(); ++i) ids.data<std::int32_t>()[i] = (*o.topKIds)[i];
            out.emplace("top_k_ids", ids);
        }
        if (o.topKLogits) {
            MultiArray logits({o.topKLogits->size()}, MultiArrayDataType::float32);
            std::copy(o.topKLogits->begin(), o.topKLogits->end(), logits.data<float>());
            out.emplace("top_k_logits", logits);
        }
        return out;
    };
    return m;
}

// Every load passes the gate; the models have no named functions.
SubstituteModelFactory gated(std::shared_ptr<SubstituteParakeet::State> state, SubstituteModel model) {
    // Each load first waits at the gate. A configuration naming a model function then fails with
    // functionNotFound.
    return [state, model = std::move(model)](const ModelConfiguration& configuration) {
        state->passGate();
        if (configuration.functionName) throw ModelError(ModelError::Kind::functionNotFound, *configuration.functionName);
        return model;
    };
}

std::string vocabularyJson(const sonorin::Vocabulary& vocabulary, bool asList) {
    auto quoted = [](const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            // Only the double quote and the backslash are escaped.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    // Sorting by id makes the output order independent of the vocabulary's own order.
    const std::map<int, std::string> sorted(vocabulary.begin(), vocabulary.end());
    std::string json;
    if (asList) {
        // In list form, the position is the id and gaps become empty strings: {0:"a", 2:"b"} gives
        // ["a","","b"]. Negative ids are not written, and an empty vocabulary gives [].
        const int maxId = sorted.empty() ? -1 : sorted.rbegin()->first;
        json = "[";
        for (int id = 0; id <= maxId; ++id) {
            if (id) json += ",";
            auto it = sorted.find(id);
            json += quoted(it == sorted.end() ? std::string() : it->second);
        }
        return json + "]";
    }
    json = "{";
    for (const auto& [id, piece] : sorted) {
        // A comma is added before every entry except the first, since only "{" is present at that
        // point.
        if (json.size() > 1) json += ",";
        json += quoted(std::to_string(id)) + ":" + quoted(piece);
    }
    return json + "}";
}

}  // namespace

JointRule wordJoint(int blankId) {
    return [blankId](float frameValue, int lastToken) {
        const int word = wordOfFrameValue(frameValue);
        // Treats token ids as rising with time, so a word at or below the last emitted id counts
        // as already spoken. With last 5, word 3 gives the blank; with last blank, word 3 gives 3.
        const bool saidAlready = lastToken != blankId && word <= lastToken;
        if (word > 0 && !saidAlready) return JointOutput{word, 0.9f, 1, std::nullopt, std::nullopt};
        return JointOutput{blankId, 1.0f, 1, std::nullopt, std::nullopt};
    };
}

JointRule wordChangeJoint(int blankId) {
    return [blankId](float frameValue, int lastToken) {
        const int word = wordOfFrameValue(frameValue);
        // Emits a word whenever it differs from the last token. A word repeated on consecutive
        // frames yields the blank after its first frame.
        return JointOutput{(word > 0 && word != lastToken) ? word : blankId, 0.9f, 1, std::nullopt, std::nullopt};
    };
}

SubstituteParakeet::SubstituteParakeet(std::string prefix, Options options)
    : prefix_(std::move(prefix)), state_(std::make_shared<State>()) {
    // Without a rule, the joint defaults to `wordChangeJoint` with the v3 blank.
    if (!options.joint) options.joint = wordChangeJoint(kV3Blank);
    // Copied before `options` is moved into the state; reading it after the move would see a
    // moved-from value.
    state_->onEncode = options.onEncode;
    state_->options = std::move(options);
    auto& registry = SubstituteModelRegistry::shared();
    registry.add(preprocessorName(), gated(state_, preprocessor(state_)));
    registry.add(encoderName(), gated(state_, encoder(state_)));
    registry.add(decoderName(), gated(state_, decoder(state_)));
    registry.add(jointName(), gated(state_, joint(state_)));
    static std::atomic<int> counter{0};
    // Process id plus a per-process counter keep each instance's scratch folder apart.
    scratch_ = fs::temp_directory_path() /
               ("voxelle-substitute-parakeet-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

SubstituteParakeet::~SubstituteParakeet() {
    // Opens the gate first so no load stays blocked on this state while the models are removed.
    release();
    auto& registry = SubstituteModelRegistry::shared();
    registry.remove(preprocessorName());
    registry.remove(encoderName());
    registry.remove(decoderName());
    registry.remove(jointName());
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(scratch_, ec);
}

void SubstituteParakeet::writeRepository(const fs::path& repositoryFolder, sonorin::AsrModelVersion version,
                                         sonorin::ParakeetEncoderPrecision precision,
                                         const std::optional<sonorin::Vocabulary>& vocabulary, bool asList) const {
    using namespace sonorin;
    writeSubstituteModel(repositoryFolder / std::string(AsrModelFiles::preprocessor(version)), preprocessorName());
    // The encoder file is written only when `AsrModelFiles` gives one for this version and
    // precision.
    if (auto encoderFile = AsrModelFiles::encoder(version, precision))
        writeSubstituteModel(repositoryFolder / std::string(*encoderFile), encoderName());
    writeSubstituteModel(repositoryFolder / std::string(AsrModelFiles::decoder(version)), decoderName());
    writeSubstituteModel(repositoryFolder / std::string(AsrModelFiles::joint(version)), jointName());
    // The vocabulary file is written only when a vocabulary is given, in list or object form.
    if (vocabulary)
        writeFile(repositoryFolder / std::string(AsrModelFiles::vocabulary(version)), vocabularyJson(*vocabulary, asList));
}

sonorin::AsrModels SubstituteParakeet::load(sonorin::AsrModelVersion version, sonorin::Vocabulary vocabulary) const {
    using namespace sonorin;
    const fs::path folder = scratch_ / std::string(name(version));
    // Each version gets its own subfolder of the scratch folder. Every `Model::load` below passes
    // the gate, so a closed gate blocks this call.
    writeRepository(folder, version);
    AsrModels models;
    models.version = version;
    models.preprocessor = Model::load(folder / std::string(AsrModelFiles::preprocessor(version)));
    // Loads the int8 encoder only when the version has an encoder file.
    if (auto encoderFile = AsrModelFiles::encoder(version, ParakeetEncoderPrecision::int8))
        models.encoder = Model::load(folder / std::string(*encoderFile));
    models.decoder = Model::load(folder / std::string(AsrModelFiles::decoder(version)));
    models.joint = Model::load(folder / std::string(AsrModelFiles::joint(version)));
    models.vocabulary = std::move(vocabulary);
    return models;
}

fs::path SubstituteParakeet::folder() {
    return sonorin::MLModelConfigurationUtils::defaultModelsDirectory(sonorin::Repo::parakeetV3);
}

// Writes the v3 models into the default models folder without a vocabulary file.
void SubstituteParakeet::writeModelsOnly() const { writeRepository(folder(), sonorin::AsrModelVersion::v3); }

void SubstituteParakeet::write(const std::map<int, std::string>& vocabulary) const {
    writeRepository(folder(), sonorin::AsrModelVersion::v3, sonorin::ParakeetEncoderPrecision::int8,
                    sonorin::Vocabulary(vocabulary.begin(), vocabulary.end()));
}

void SubstituteParakeet::closeGate() {
    std::lock_guard lock(state_->mutex);
    // No notify is needed, since waiters at the gate only wait for it to open.
    state_->gateClosed = true;
}

void SubstituteParakeet::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->gateClosed = false;
    }
    // Notifies after the lock is released, waking every load held at the gate.
    state_->changed.notify_all();
}

bool SubstituteParakeet::waitForLoadAtGate() {
    std::unique_lock lock(state_->mutex);
    // Returns true once any load is waiting at the gate, or false after 10 seconds with none.
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->waiting > 0; });
}

int SubstituteParakeet::loads() const { return state_->loads.load(); }

void SubstituteParakeet::setOnEncode(std::function<void(const std::vector<float>& frames)> hook) {
    std::lock_guard lock(state_->mutex);
    state_->onEncode = std::move(hook);
}

int SubstituteParakeet::encoderCalls() const { return state_->encoderCalls.load(); }
int SubstituteParakeet::decoderCalls() const { return state_->decoderCalls.load(); }
int SubstituteParakeet::jointCalls() const { return state_->jointCalls.load(); }
int SubstituteParakeet::peakConcurrentEncoders() const { return state_->peakEncoders.load(); }
double SubstituteParakeet::bodySeconds() const { return static_cast<double>(state_->bodyNanos.load()) * 1e-9; }

std::vector<float> SubstituteParakeet::recording(const std::vector<int>& tokens, int frames) {
    std::vector<int> at(tokens.size());
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = static_cast<int>(i);
    // Token i is spoken in frame i. The multiplication is done in long long so large frame counts
    // cannot overflow int. For example, tokens {5, 7} over 4 frames give 5120 samples: 5's value
    // in 0..1279, 7's in 1280..2559 and silence after.
    return wordRecording(static_cast<long long>(frames) * static_cast<long long>(kFrame), at, tokens);
}

sonorin::Vocabulary wordVocabulary(int first, int last) {
    sonorin::Vocabulary v;
    // Covers ids first..last inclusive, and is empty when first > last.
    for (int id = first; id <= last; ++id) v[id] = "\u2581w" + std::to_string(id);
    return v;
}

// `tokens` must have at least as many entries as `frames`. Each listed frame index gets its
// token's sample value over 1280 samples, and all other samples are 0.
std::vector<float> wordRecording(long long totalSamples, const std::vector<int>& frames, const std::vector<int>& tokens) {
    std::vector<float> samples(static_cast<std::size_t>(totalSamples), 0.0f);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const long long begin = static_cast<long long>(frames[i]) * static_cast<long long>(kFrame);
        // Clips the last word at `totalSamples`. A frame starting at or beyond the end writes
        // nothing.
        const long long end = std::min(begin + static_cast<long long>(kFrame), totalSamples);
        for (long long s = begin; s < end; ++s) samples[static_cast<std::size_t>(s)] = wordSampleValue(tokens[i]);
    }
    return samples;
}

}  // namespace testsupport

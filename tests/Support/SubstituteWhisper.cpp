/*
 * Provides a substitute Whisper model set: a mel model that computes a real log-mel spectrogram
 * with FFTW, an encoder that copies mel features into its embedding output, and a text decoder
 * whose logits come from a table keyed by (cache position, input token). Each instance registers
 * its three models under names made unique by a global counter, holds the scoped registrations in
 * its State, and writes model folders pointing at those names. The closures reach the State
 * through weak pointers and record call counts and each decoder call's masks.
 * writeWhisperTokenizer writes a matching small BPE tokenizer.
 */
#include "tests/Support/SubstituteWhisper.h"

#include <fftw3.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "Platform/ML/Float16/Float16.h"
#include "tests/Support/SubstituteModels.h"

namespace testsupport {

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

// 30 s of 16 kHz audio, a 400-point FFT with a 160-sample hop giving 3000 frames of 80 mel bands;
// kBins = 201 real-FFT bins.
constexpr int kSamples = 480000, kFft = 400, kHop = 160, kMels = 80, kFrames = 3000, kBins = kFft / 2 + 1;

// Slaney mel scale: linear (66.7 Hz per mel) below 1000 Hz, logarithmic above; melToHz is its
// exact inverse, so the filter edges round-trip.
double hzToMel(double f) {
    const double fsp = 200.0 / 3, minLogHz = 1000.0, minLogMel = minLogHz / fsp, logstep = std::log(6.4) / 27.0;
    return f >= minLogHz ? minLogMel + std::log(f / minLogHz) / logstep : f / fsp;
}

double melToHz(double m) {
    const double fsp = 200.0 / 3, minLogHz = 1000.0, minLogMel = minLogHz / fsp, logstep = std::log(6.4) / 27.0;
    return m >= minLogMel ? minLogHz * std::exp(logstep * (m - minLogMel)) : fsp * m;
}

// Built once on first use as an 80 × 201 row-major matrix of triangular filters whose edges are
// evenly spaced in mel from 0 to 8000 Hz; enorm scales each triangle by 2 over its width in Hz so
// every band has equal area.
const std::vector<float>& melFilters() {
    static const std::vector<float> filters = [] {
        std::vector<double> fft(kBins), mel(kMels + 2);
        for (int i = 0; i < kBins; ++i) fft[i] = 8000.0 * i / (kBins - 1);
        double top = hzToMel(8000.0);
        for (int i = 0; i < kMels + 2; ++i) mel[i] = melToHz(top * i / (kMels + 1));
        std::vector<float> w(kMels * kBins);
        for (int m = 0; m < kMels; ++m) {
            double enorm = 2.0 / (mel[m + 2] - mel[m]);
            for (int b = 0; b < kBins; ++b) {
                double lower = -(mel[m] - fft[b]) / (mel[m + 1] - mel[m]);
                double upper = (mel[m + 2] - fft[b]) / (mel[m + 2] - mel[m + 1]);
                w[m * kBins + b] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
            }
        }
        return w;
    }();
    return filters;
}

// FFTW's planner, allocation and destroy routines must not run on several threads at once while
// executing a plan may, so only those steps are serialised across concurrent mel predictions.
std::mutex& fftwMutex() {
    static std::mutex m;
    return m;
}

// Numbers instances so several substitutes can be registered at once without name clashes.
std::atomic<int> nextId{0};

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

ml::MultiArray half(std::vector<std::size_t> shape) { return ml::MultiArray(std::move(shape), ml::MultiArrayDataType::float16); }

}  // namespace

std::vector<float> whisperLogMel(const std::vector<float>& samples) {
    std::vector<float> padded(kSamples + kFft);
    // Samples are copied to offset 200 and cut or zero-filled to exactly 480000; the loop below
    // fills the two 200-sample margins by reflecting around the first and last sample without
    // repeating the edge sample.
    for (int i = 0; i < kSamples; ++i) padded[i + kFft / 2] = i < static_cast<int>(samples.size()) ? samples[i] : 0.0f;
    auto at = [&](int i) { return i < static_cast<int>(samples.size()) ? samples[i] : 0.0f; };
    for (int i = 0; i < kFft / 2; ++i) {
        padded[kFft / 2 - 1 - i] = at(i + 1);
        // The right margin reflects around sample 479999 of the 480000-sample window, so a short
        // input reflects zeros.
        padded[kFft / 2 + kSamples + i] = at(kSamples - 2 - i);
    }
    std::vector<float> window(kFft);
    for (int i = 0; i < kFft; ++i) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / kFft));
    float* in;
    fftwf_complex* out;
    fftwf_plan plan;
    {
        std::lock_guard lock(fftwMutex());
        in = fftwf_alloc_real(kFft);
        out = fftwf_alloc_complex(kBins);
        plan = fftwf_plan_dft_r2c_1d(kFft, in, out, FFTW_ESTIMATE);
    }
    const auto& filters = melFilters();
    std::vector<float> mel(kMels * kFrames);
    std::vector<float> power(kBins);
    float maxLog = -std::numeric_limits<float>::infinity();
    for (int f = 0; f < kFrames; ++f) {
        // Frame f covers padded[f × 160, f × 160 + 400); the last frame starts at 479840 and ends
        // inside the 480400-sample buffer.
        for (int i = 0; i < kFft; ++i) in[i] = padded[f * kHop + i] * window[i];
        fftwf_execute(plan);
        for (int b = 0; b < kBins; ++b) power[b] = out[b][0] * out[b][0] + out[b][1] * out[b][1];
        for (int m = 0; m < kMels; ++m) {
            float sum = 0;
            for (int b = 0; b < kBins; ++b) sum += filters[m * kBins + b] * power[b];
            // Power below 1e-10 is clamped before log10 so silence gives -10 rather than -inf.
            float v = std::log10(std::max(sum, 1e-10f));
            // Stored band-major (m × 3000 + f) to match the [1, 80, 1, 3000] output.
            mel[m * kFrames + f] = v;
            maxLog = std::max(maxLog, v);
        }
    }
    {
        std::lock_guard lock(fftwMutex());
        fftwf_destroy_plan(plan);
        fftwf_free(in);
        fftwf_free(out);
    }
    // Values are floored at 8 below the loudest band, then shifted and scaled: a maximum of 2 maps
    // to 1.5 and anything at or below -6 maps to -0.5.
    for (auto& v : mel) v = (std::max(v, maxLog - 8.0f) + 4.0f) / 4.0f;
    return mel;
}

// The mutex guards the call counters and the decoder call log, which the closures write and the
// accessors copy.
struct SubstituteWhisper::State {
    SubstituteWhisperOptions options;
    mutable std::mutex mutex;
    std::vector<DecoderCall> calls;
    int melCalls = 0;
    int encoderCalls = 0;
    std::vector<std::unique_ptr<ScopedSubstituteModel>> registrations;
};

SubstituteWhisper::SubstituteWhisper(SubstituteWhisperOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    int id = nextId++;
    melName_ = "whisper-mel-" + std::to_string(id);
    encoderName_ = "whisper-encoder-" + std::to_string(id);
    decoderName_ = "whisper-decoder-" + std::to_string(id);
    const auto& o = state_->options;
    // The closures hold only a weak pointer, so they never extend the State's life; once it is
    // gone the mel and encoder models stop counting and the decoder throws.
    std::weak_ptr<State> weak = state_;

    ml::SubstituteModel mel;
    mel.description.inputs = {ml::multiArrayFeature("audio", {kSamples})};
    mel.description.outputs = {
        ml::multiArrayFeature("melspectrogram_features", {1, kMels, 1, kFrames}, ml::MultiArrayDataType::float16)};
    mel.predict = [weak](const ml::FeatureProvider& inputs, const ml::StateBuffers*) {
        auto audio = inputs.featureValue("audio")->multiArrayValue()->toVector<float>();
        auto values = whisperLogMel(audio);
        auto out = half({1, kMels, 1, kFrames});
        std::vector<ml::Float16> h(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) h[i] = ml::Float16(values[i]);
        out.assign(std::span<const ml::Float16>(h));
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mutex);
            ++s->melCalls;
        }
        return ml::FeatureMap{{"melspectrogram_features", out}};
    };

    ml::SubstituteModel encoder;
    encoder.description.inputs = {
        ml::multiArrayFeature("melspectrogram_features", {1, kMels, 1, kFrames}, ml::MultiArrayDataType::float16)};
    encoder.description.outputs = {ml::multiArrayFeature("encoder_output_embeds", {1, o.encoderEmbed, 1, o.window},
                                                         ml::MultiArrayDataType::float16)};
    encoder.predict = [weak, embed = o.encoderEmbed, window = o.window, onEncode = o.onEncode](const ml::FeatureProvider& inputs,
                                                                                               const ml::StateBuffers*) {
        // The hook runs before the features are read, so a test can delay or throw from the
        // encoder before any work is done.
        if (onEncode) onEncode();
        const ml::MultiArray features = *inputs.featureValue("melspectrogram_features")->multiArrayValue();
        auto out = half({1, static_cast<std::size_t>(embed), 1, static_cast<std::size_t>(window)});
        // Channel c takes mel band c mod 80, so embeddings wider than 80 repeat bands; window
        // frames beyond 3000 are left unset.
        for (int c = 0; c < embed; ++c)
            for (int w = 0; w < window && w < kFrames; ++w)
                out.setValue({0, static_cast<std::size_t>(c), 0, static_cast<std::size_t>(w)},
                             features.value({0, static_cast<std::size_t>(c % kMels), 0, static_cast<std::size_t>(w)}));
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mutex);
            ++s->encoderCalls;
        }
        return ml::FeatureMap{{"encoder_output_embeds", out}};
    };

    ml::SubstituteModel decoder;
    auto S = static_cast<std::int64_t>(o.maxSequence), E = static_cast<std::int64_t>(o.kvEmbed);
    std::vector<std::int64_t> logitsShape = {1, 1, o.vocabulary};
    if (o.logitsShape) logitsShape.assign(o.logitsShape->begin(), o.logitsShape->end());
    decoder.description.inputs = {
        ml::multiArrayFeature("input_ids", {1}, ml::MultiArrayDataType::int32),
        ml::multiArrayFeature("cache_length", {1}, ml::MultiArrayDataType::int32),
        ml::multiArrayFeature("key_cache", {1, E, 1, S}, ml::MultiArrayDataType::float16),
        ml::multiArrayFeature("value_cache", {1, E, 1, S}, ml::MultiArrayDataType::float16),
        ml::multiArrayFeature("kv_cache_update_mask", {1, S}, ml::MultiArrayDataType::int32),
        ml::multiArrayFeature("encoder_output_embeds", {1, o.encoderEmbed, 1, o.window}, ml::MultiArrayDataType::float16),
        ml::multiArrayFeature("decoder_key_padding_mask", {1, S}, ml::MultiArrayDataType::float16)};
    decoder.description.outputs = {
        ml::multiArrayFeature("logits", logitsShape, ml::MultiArrayDataType::float16),
        ml::multiArrayFeature("key_cache_updates", {1, E, 1, 1}, ml::MultiArrayDataType::float16),
        ml::multiArrayFeature("value_cache_updates", {1, E, 1, 1}, ml::MultiArrayDataType::float16)};
    if (o.alignment)
        decoder.description.outputs.push_back(
            ml::multiArrayFeature("alignment_heads_weights", {1, o.window}, ml::MultiArrayDataType::float16));
    decoder.predict = [weak, logitsShape](const ml::FeatureProvider& inputs, const ml::StateBuffers*) {
        auto s = weak.lock();
        if (!s) throw std::runtime_error("substitute decoder released");
        const auto& o = s->options;
        int id = static_cast<int>(inputs.featureValue("input_ids")->multiArrayValue()->value(std::size_t{0}));
        int position = static_cast<int>(inputs.featureValue("cache_length")->multiArrayValue()->value(std::size_t{0}));
        DecoderCall call{id, position, {}, {}};
        const ml::MultiArray padding = *inputs.featureValue("decoder_key_padding_mask")->multiArrayValue();
        const ml::MultiArray update = *inputs.featureValue("kv_cache_update_mask")->multiArrayValue();
        for (std::size_t i = 0; i < padding.count(); ++i) call.paddingMask.push_back(static_cast<float>(padding.value(i)));
        for (std::size_t i = 0; i < update.count(); ++i) call.updateMask.push_back(static_cast<int>(update.value(i)));
        LogitsRow row;
        {
            std::lock_guard lock(s->mutex);
            s->calls.push_back(std::move(call));
            // The call is logged and the table consulted under one lock; (position, id) pairs
            // missing from the table use the fallback row.
            auto it = o.table.find({position, id});
            row = it != o.table.end() ? it->second : o.fallback;
        }
        std::vector<std::size_t> shape(logitsShape.begin(), logitsShape.end());
        auto logits = half(shape);
        // Every logit starts at constantLogits when set, else row.rest; only for a 3-dimensional
        // shape are row.scores written, by flat index: with shape {1, 1, V} and scores {{7, 2.0}},
        // element 7 becomes 2.0, and ids outside [0, count) are ignored.
        std::vector<ml::Float16> values(logits.count(), ml::Float16(o.constantLogits.value_or(row.rest)));
        if (!o.constantLogits && shape.size() == 3)
            for (const auto& [token, score] : row.scores)
                if (token >= 0 && static_cast<std::size_t>(token) < values.size()) values[token] = ml::Float16(score);
        logits.assign(std::span<const ml::Float16>(values));
        auto E = static_cast<std::size_t>(o.kvEmbed);
        auto keys = half({1, E, 1, 1});
        auto vals = half({1, E, 1, 1});
        // Key updates are position + 1 and value updates its negative, which lets a test match
        // each cache slot to the step that wrote it and tell keys from values.
        keys.fill(position + 1);
        vals.fill(-(position + 1));
        ml::FeatureMap out{{"logits", logits}, {"key_cache_updates", keys}, {"value_cache_updates", vals}};
        if (o.alignment) {
            auto weights = half({1, static_cast<std::size_t>(o.window)});
            weights.fill((position + 1) / 1024.0);
            out["alignment_heads_weights"] = weights;
        }
        return out;
    };

    state_->registrations.push_back(std::make_unique<ScopedSubstituteModel>(melName_, std::move(mel)));
    state_->registrations.push_back(std::make_unique<ScopedSubstituteModel>(encoderName_, std::move(encoder)));
    state_->registrations.push_back(std::make_unique<ScopedSubstituteModel>(decoderName_, std::move(decoder)));
}

SubstituteWhisper::~SubstituteWhisper() = default;

// Writes only the three model entries; the tokenizer files come from writeWhisperTokenizer.
fs::path SubstituteWhisper::writeModelFolder(const fs::path& folder) const {
    writeSubstituteModel(folder / "MelSpectrogram.mlmodelc", melName_);
    writeSubstituteModel(folder / "AudioEncoder.mlmodelc", encoderName_);
    writeSubstituteModel(folder / "TextDecoder.mlmodelc", decoderName_);
    return folder;
}

std::vector<DecoderCall> SubstituteWhisper::decoderCalls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

void SubstituteWhisper::clearCalls() {
    std::lock_guard lock(state_->mutex);
    state_->calls.clear();
}

int SubstituteWhisper::melCalls() const {
    std::lock_guard lock(state_->mutex);
    return state_->melCalls;
}

int SubstituteWhisper::encoderCalls() const {
    std::lock_guard lock(state_->mutex);
    return state_->encoderCalls;
}

void writeWhisperTokenizer(const fs::path& folder, bool multilingual) {
    // Non-multilingual ids sit one below the multilingual ones for every token passed through
    // id(); the language tokens are written only in multilingual mode and keep fixed ids.
    int shift = multilingual ? 0 : -1;
    auto id = [&](int multilingualId) { return std::to_string(multilingualId + shift); };
    std::string added = "[";
    auto add = [&](const std::string& content, const std::string& tokenId) {
        if (added.size() > 1) added += ",";
        added += "{\"id\":" + tokenId + ",\"content\":\"" + content + "\",\"special\":true}";
    };
    add("<|endoftext|>", id(50257));
    add("<|startoftranscript|>", id(50258));
    if (multilingual) {
        add("<|en|>", "50259");
        add("<|zh|>", "50260");
        add("<|de|>", "50261");
        add("<|es|>", "50262");
        add("<|ja|>", "50266");
        add("<|xx|>", "50300");
    }
    add("<|translate|>", id(50358));
    add("<|transcribe|>", id(50359));
    add("<|startoflm|>", id(50360));
    add("<|startofprev|>", id(50361));
    add("<|notimestamps|>", id(50363));
    // Timestamp tokens from 0.00 to 0.40 in 0.02 s steps take 21 consecutive ids starting at
    // 50364, shifted like the others.
    for (int i = 0; i <= 20; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "<|%.2f|>", i * 0.02);
        add(text, id(50364 + i));
    }
    added += "]";
    // A small byte-level BPE vocabulary and merge list; the merges build the multi-character
    // vocabulary entries step by step so tokenizer tests can exercise merging.
    std::string vocab = R"({"!":0,",":11,"s":82,"\u0120":220,"\u0120Hello":2425,"\u0120world":1002,"\u0120there":456,
      "\u00e3\u0123":1000,"\u0135":1001,"H":39,"e":68,"l":75,"o":78,"w":86,"r":81,"d":67,"t":83,"h":71,
      "\u0120H":3001,"\u0120He":3002,"\u0120Hel":3003,"\u0120Hell":3004,"\u0120w":3005,"\u0120wo":3006,
      "\u0120wor":3007,"\u0120worl":3008,"\u0120t":3009,"\u0120th":3010,"\u0120the":3011,"\u0120ther":3012,
      "\u00e3":3013,"\u0123":3014})";
    std::string merges = R"(["\u0120 H","\u0120H e","\u0120He l","\u0120Hel l","\u0120Hell o","\u0120 w","\u0120w o",
      "\u0120wo r","\u0120wor l","\u0120worl d","\u0120 t","\u0120t h","\u0120th e","\u0120the r","\u0120ther e",
      "\u00e3 \u0123"])";
    std::string json = "{\"added_tokens\":" + added +
                       ",\"pre_tokenizer\":{\"type\":\"ByteLevel\",\"add_prefix_space\":false},"
                       "\"decoder\":{\"type\":\"ByteLevel\"},\"model\":{\"type\":\"BPE\",\"vocab\":" +
                       vocab + ",\"merges\":" + merges + "}}";
    writeFile(folder / "tokenizer.json", json);
    writeFile(folder / "tokenizer_config.json",
              R"({"tokenizer_class":"WhisperTokenizer","bos_token":"<|endoftext|>","eos_token":"<|endoftext|>","unk_token":"<|endoftext|>"})");
}

}  // namespace testsupport

/*
 * Provides the PocketTTS test fixtures. It has encoders that turn floats, integers and tensor
 * lists into pack file bytes, and substitute conditioning, flow, flow-decoder, Mimi decoder, Mimi
 * encoder and stateful models. writePack lays out a language pack whose model folders point at
 * those substitutes. The substitutes compute simple, predictable outputs from their inputs and
 * write marker rows into the cache arrays they receive. They record what they were given in the
 * shared Script from script(), which tests reset and read. writePack calls registerModels, which
 * adds the six substitutes once per process.
 */
#include "tests/Sonorin/TTS/PocketTTS/PocketTtsFixtures.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/ModelDescription.h"
#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsInternal.h"
#include "tests/Support/TempHome.h"

namespace pockettest {

#include "tests/Sonorin/TTS/Frontend/SpmFixture.inc"

namespace fs = std::filesystem;
using namespace platform::ml;

// Copies the floats in host byte order, 4 bytes each. memcpy is skipped for an empty vector, whose
// data() may be null.
std::string floatBytes(const std::vector<float>& values) {
    std::string out(values.size() * 4, '\0');
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// The eight bytes of value in host byte order. They serve both as safetensors header lengths and
// as I64 tensor data.
std::string int64Bytes(std::int64_t value) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &value, 8);
    return out;
}

// Joins the length prefix, the header text and the data section without checks, so tests can build
// malformed files by hand. The prefix counts only the header; for example, "[1]" gives a length of
// 3.
std::string safetensorsRaw(const std::string& header, const std::string& data) {
    std::string out = int64Bytes(static_cast<std::int64_t>(header.size()));
    return out + header + data;
}

// ordered_json keeps insertion order, so __metadata__ comes first and the tensors follow in the
// given order. Offsets count from the start of the data section and the tensors lie back to back.
// Tensors of 8192 and 8 bytes therefore get [0, 8192] and [8192, 8200].
std::string safetensors(const std::vector<Tensor>& tensors) {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    header["__metadata__"] = {{"format", "pt"}};
    std::string data;
    for (const auto& t : tensors) {
        header[t.name] = {{"dtype", t.dtype},
                          {"shape", t.shape},
                          {"data_offsets", {data.size(), data.size() + t.bytes.size()}}};
        data += t.bytes;
    }
    return safetensorsRaw(header.dump(), data);
}

// Builds a cache tensor and then an I64 offset tensor for each layer. A [2, 1, seqLen, 16, 64]
// cache holds seqLen × 2048 floats: the first half are key rows, the second value rows. Each value
// adds layer/1000 so layers differ; for example, layer 2 with key 0.5 stores 0.502.
std::vector<Tensor> voiceTensors(int layers, int seqLen, std::int64_t offset, float key, float value) {
    std::vector<Tensor> out;
    for (int l = 0; l < layers; ++l) {
        std::vector<float> cache(static_cast<std::size_t>(seqLen) * 2048);
        const std::size_t half = cache.size() / 2;
        for (std::size_t i = 0; i < cache.size(); ++i) cache[i] = (i < half ? key : value) + static_cast<float>(l) / 1000;
        const std::string prefix = "transformer.layers." + std::to_string(l) + ".self_attn/";
        out.push_back({prefix + "cache", "F32", {2, 1, seqLen, 16, 64}, floatBytes(cache)});
        out.push_back({prefix + "offset", "I64", {1}, int64Bytes(offset)});
    }
    return out;
}

std::string tokenizerModel() {
    return std::string(reinterpret_cast<const char*>(kSmallUnigramModel), sizeof(kSmallUnigramModel));
}

// Parsed once on first use and shared by every test afterwards.
const sonorin::SentencePieceTokenizer& tokenizer() {
    static const sonorin::SentencePieceTokenizer t(tokenizerModel());
    return t;
}

// Restores every setting and record to its default under the mutex. The Script is process-wide, so
// a test that skips this sees earlier tests' calls.
void Script::reset() {
    std::lock_guard lock(mutex);
    layers = 6;
    splitCond = false;
    echoCaches = false;
    eosLogit = [](int) { return -10.0f; };
    onFlowStep = nullptr;
    stateNewPosition = true;
    stateEos = true;
    statePositions.clear();
    validLens.clear();
    conditionedRows.clear();
    firstSequenceValues.clear();
    bosEmbGiven.clear();
    flowPositions.clear();
    noises.clear();
    condCalls = flowCalls = decoderCalls = mimiCalls = encoderCalls = 0;
    stepPosition = 0;
}

// The single Script that substitute models write to and tests read.
Script& script() {
    static Script s;
    return s;
}

namespace {

// kRow is the number of floats in one cache row (16 × 64) and kRows the number of rows per cache.
// kFlowMarker is the first value of a row written by a flow step, so later calls can count steps.
constexpr std::size_t kRow = 1024;
constexpr std::size_t kRows = 512;
constexpr float kFlowMarker = 777.0f;

// Fetches a required multi-array input, throwing with its name so the test failure says which
// input was missing.
MultiArray arrayIn(const FeatureProvider& inputs, const std::string& name) {
    auto v = inputs.featureValue(name);
    if (!v || !v->multiArrayValue()) throw std::runtime_error("substitute: missing input " + name);
    return *v->multiArrayValue();
}

// Tells whether an optional input was supplied as a multi-array.
bool has(const FeatureProvider& inputs, const std::string& name) {
    auto v = inputs.featureValue(name);
    return v && v->multiArrayValue();
}

MultiArray scalar(float v) {
    MultiArray a({1}, MultiArrayDataType::float32);
    *a.data<float>() = v;
    return a;
}

// Layer i's cache output names: combined "new_cache_<2i+1>_kv" (or "_v" beside it in the
// split layout's ane names).
struct Names {
    std::string cache, vCache, position;
};
// cacheLayerIndex maps 2i+1 back to i, so layer 2's new_cache_5_kv sorts as layer 2. The split
// names carry the layer number directly.
Names outputNames(int i, bool split) {
    if (split) return {"new_k_cache" + std::to_string(i), "new_v_cache" + std::to_string(i),
                       "new_position" + std::to_string(i)};
    return {"new_cache_" + std::to_string(2 * i + 1) + "_kv", "", "new_pos_" + std::to_string(i)};
}

// The inputs use the names advanceCaches and the models read back: k_cache<i> and v_cache<i>, or
// cache<i>, plus position<i>.
void addCacheFeatures(ModelDescription& d, int layers, bool split) {
    for (int i = 0; i < layers; ++i) {
        const auto n = std::to_string(i);
        if (split) {
            d.inputs.push_back(multiArrayFeature("k_cache" + n, {1, 512, 16, 64}));
            d.inputs.push_back(multiArrayFeature("v_cache" + n, {1, 512, 16, 64}));
        } else {
            d.inputs.push_back(multiArrayFeature("cache" + n, {2, 1, 512, 16, 64}));
        }
        d.inputs.push_back(multiArrayFeature("position" + n, {1}));
    }
    // Listed last layer first, positions before caches, so that discovery must sort.
    for (int i = layers - 1; i >= 0; --i) {
        const auto names = outputNames(i, split);
        d.outputs.push_back(multiArrayFeature(names.position, {1}));
        if (split) {
            d.outputs.push_back(multiArrayFeature(names.cache, {1, 512, 16, 64}));
            d.outputs.push_back(multiArrayFeature(names.vCache, {1, 512, 16, 64}));
        } else {
            d.outputs.push_back(multiArrayFeature(names.cache, {2, 1, 512, 16, 64}));
        }
    }
}

// Writes rows [position, position + n) of every layer (keys = rows, values = -rows) into
// copies of the cache inputs; `rows` null marks flow rows instead.
FeatureMap advanceCaches(const FeatureProvider& inputs, int layers, bool split, const float* rows, std::size_t n) {
    // Each layer starts at its own position input and reports position + n. For example, position
    // 4 with n 2 fills rows 4 and 5 and reports 6.
    FeatureMap out;
    for (int i = 0; i < layers; ++i) {
        const auto num = std::to_string(i);
        const auto names = outputNames(i, split);
        const float position = arrayIn(inputs, "position" + num).data<float>()[0];
        // With echoCaches set, caches come back as given while positions still advance by n, so no
        // rows are written, flow markers included.
        if (script().echoCaches) {
            if (split) {
                out[names.cache] = arrayIn(inputs, "k_cache" + num);
                out[names.vCache] = arrayIn(inputs, "v_cache" + num);
            } else {
                out[names.cache] = arrayIn(inputs, "cache" + num);
            }
            out[names.position] = scalar(position + static_cast<float>(n));
            continue;
        }
        // Written in place and handed back: the caller's arrays are the model's to update,
        // so a voice cache that is not copied per chunk shows up as rows of earlier chunks.
        MultiArray keys = split ? arrayIn(inputs, "k_cache" + num) : arrayIn(inputs, "cache" + num);
        MultiArray values = split ? arrayIn(inputs, "v_cache" + num) : keys;
        float* k = keys.data<float>();
        // In the combined layout one array holds the keys and then the values, so the values start
        // kRows × kRow floats in.
        float* v = split ? values.data<float>() : k + kRows * kRow;
        for (std::size_t r = 0; r < n; ++r) {
            const auto row = static_cast<std::size_t>(position) + r;
            // A write at row 512 or beyond throws, so a caller that runs past the cache fails the
            // test.
            if (row >= kRows) throw std::runtime_error("substitute: cache row " + std::to_string(row) + " out of range");
            for (std::size_t j = 0; j < kRow; ++j) {
                // A flow row is kFlowMarker followed by zeros. Each value entry is the negated
                // key.
                const float x = rows ? rows[r * kRow + j] : (j == 0 ? kFlowMarker : 0.0f);
                k[row * kRow + j] = x;
                v[row * kRow + j] = -x;
            }
        }
        out[names.cache] = keys;
        if (split) out[names.vCache] = values;
        out[names.position] = scalar(position + static_cast<float>(n));
    }
    return out;
}

SubstituteModel condModel() {
    // layers and split are read when the model is built and captured by predict, so later Script
    // changes do not reach a model that is already loaded.
    const int layers = script().layers;
    const bool split = script().splitCond;
    SubstituteModel m;
    m.description.inputs.push_back(multiArrayFeature("conditioning", {1, -1, 1024}));
    // conditioning is [1, -1, 1024], so any row count is accepted; valid_len is optional.
    m.description.inputs.push_back(multiArrayFeature("valid_len", {1}, MultiArrayDataType::float32, true));
    addCacheFeatures(m.description, layers, split);
    // A cache-like output of another length is not a cache.
    m.description.outputs.push_back(multiArrayFeature("new_cache_99_short", {2, 1, 256, 16, 64}));
    m.predict = [layers, split](const FeatureProvider& inputs, const StateBuffers*) {
        auto& s = script();
        ++s.condCalls;
        const MultiArray conditioning = arrayIn(inputs, "conditioning");
        std::size_t n = conditioning.shape()[1];
        // When valid_len is given, only that many rows count, not the array's length, and the
        // count goes into validLens. conditionedRows then gets the first value of each counted
        // row.
        if (has(inputs, "valid_len")) {
            n = static_cast<std::size_t>(arrayIn(inputs, "valid_len").data<float>()[0]);
            std::lock_guard lock(s.mutex);
            s.validLens.push_back(static_cast<int>(n));
        }
        const float* rows = conditioning.data<float>();
        {
            std::lock_guard lock(s.mutex);
            for (std::size_t r = 0; r < n; ++r) s.conditionedRows.push_back(rows[r * kRow]);
        }
        FeatureMap out = advanceCaches(inputs, layers, split, rows, n);
        out["new_cache_99_short"] = MultiArray({2, 1, 256, 16, 64}, MultiArrayDataType::float32);
        return out;
    };
    return m;
}

SubstituteModel flowModel() {
    const int layers = script().layers;
    const bool split = script().splitCond;
    SubstituteModel m;
    m.description.inputs.push_back(multiArrayFeature("sequence", {1, 1, 32}));
    m.description.inputs.push_back(multiArrayFeature("bos_emb", {32}, MultiArrayDataType::float32, true));
    addCacheFeatures(m.description, layers, split);
    const std::string transformerName = split ? "transformer_out" : "hidden_state";
    const std::string eosName = split ? "is_eos" : "stop_logit";
    m.description.outputs.push_back(multiArrayFeature(eosName, {1, 1, 1}));
    m.description.outputs.push_back(multiArrayFeature(transformerName, {1, 1, 1024}));
    m.predict = [layers, split, transformerName, eosName](const FeatureProvider& inputs, const StateBuffers*) {
        auto& s = script();
        ++s.flowCalls;
        // The step within the chunk: the flow rows already in layer 0's cache.
        int step = 0;
        // Layer 0's position bounds the scan. Under echoCaches no marker is ever written, so step
        // stays 0.
        const float position = arrayIn(inputs, "position0").data<float>()[0];
        if (!s.echoCaches) {
            const float* keys = (split ? arrayIn(inputs, "k_cache0") : arrayIn(inputs, "cache0")).data<float>();
            for (std::size_t r = 0; r < static_cast<std::size_t>(position) && r < kRows; ++r)
                if (keys[r * kRow] == kFlowMarker) ++step;
        }
        {
            std::lock_guard lock(s.mutex);
            // Each call records its first sequence value, whether bos_emb was given, and its
            // starting position.
            s.firstSequenceValues.push_back(arrayIn(inputs, "sequence").data<float>()[0]);
            s.bosEmbGiven.push_back(has(inputs, "bos_emb"));
            s.flowPositions.push_back(static_cast<int>(position));
        }
        s.stepPosition = static_cast<int>(position);
        // onFlowStep runs before any output is built, so a test can act at a chosen step.
        if (s.onFlowStep) s.onFlowStep(step);
        // Each flow step writes one marker row.
        FeatureMap out = advanceCaches(inputs, layers, split, nullptr, 1);
        MultiArray hidden({1, 1, 1024}, MultiArrayDataType::float32);
        // The hidden state encodes step and column, so step 2, column 0 gives 0.02.
        for (std::size_t j = 0; j < kRow; ++j)
            hidden.data<float>()[j] = 0.01f * static_cast<float>(step) + 0.0001f * static_cast<float>(j);
        out[transformerName] = hidden;
        MultiArray eos({1, 1, 1}, MultiArrayDataType::float32);
        // The eos logit comes from the Script's eosLogit for this step.
        eos.data<float>()[0] = s.eosLogit(step);
        out[eosName] = eos;
        return out;
    };
    return m;
}

SubstituteModel flowDecoder() {
    SubstituteModel m;
    m.description.inputs.push_back(multiArrayFeature("transformer_out", {1, 1024}));
    m.description.inputs.push_back(multiArrayFeature("latent_init", {1, 32}));
    m.description.outputs.push_back(multiArrayFeature("latent_final", {1, 32}));
    // The latent is the noise plus the first 32 transformer values, so both the flow output and
    // the noise used show through. Each noise vector is recorded.
    m.predict = [](const FeatureProvider& inputs, const StateBuffers*) {
        auto& s = script();
        ++s.decoderCalls;
        const float* t = arrayIn(inputs, "transformer_out").data<float>();
        const float* noise = arrayIn(inputs, "latent_init").data<float>();
        {
            std::lock_guard lock(s.mutex);
            s.noises.emplace_back(noise, noise + 32);
        }
        MultiArray latent({1, 32}, MultiArrayDataType::float32);
        for (int i = 0; i < 32; ++i) latent.data<float>()[i] = noise[i] + t[i];
        FeatureMap out;
        out["latent_final"] = latent;
        return out;
    };
    return m;
}

SubstituteModel mimiDecoder() {
    SubstituteModel m;
    m.description.inputs.push_back(multiArrayFeature("latent", {1, 32}));
    m.description.inputs.push_back(multiArrayFeature("attn0_cache", {1, 8}));
    m.description.inputs.push_back(multiArrayFeature("conv0_prev", {1, 4}));
    m.description.inputs.push_back(multiArrayFeature("conv0_first", {1, 4}));
    m.description.outputs.push_back(multiArrayFeature("state_out_11", {1, 4}));
    m.description.outputs.push_back(multiArrayFeature("frame_pcm", {1, 1, 1920}));
    m.description.outputs.push_back(multiArrayFeature("attn0_cache", {1, 8}));
    m.description.outputs.push_back(multiArrayFeature("state_out_3", {1, 4}));
    m.predict = [](const FeatureProvider& inputs, const StateBuffers*) {
        ++script().mimiCalls;
        const float* latent = arrayIn(inputs, "latent").data<float>();
        // Inputs are cloned before being changed, so the caller's arrays stay as given.
        // attn0_cache's first value counts frames: it rises by 1 per call, so a state not carried
        // from frame to frame shows up as a repeated counter.
        MultiArray attn = arrayIn(inputs, "attn0_cache").clone();
        const float counter = attn.data<float>()[0];
        attn.data<float>()[0] = counter + 1;
        // conv0_prev comes back as state_out_3 raised by 1, and conv0_first as state_out_11 raised
        // by 2. A swapped pairing of the two [1, 4] states therefore shows in their values.
        MultiArray prev = arrayIn(inputs, "conv0_prev").clone();
        prev.data<float>()[0] += 1;
        MultiArray first = arrayIn(inputs, "conv0_first").clone();
        first.data<float>()[0] += 2;
        MultiArray audio({1, 1, 1920}, MultiArrayDataType::float32);
        // Each sample is 0.001 × counter + 0.01 × latent[i mod 32]. With the counter at 5 from
        // mimi_init_state and a zero latent, every sample is 0.005.
        for (std::size_t i = 0; i < 1920; ++i)
            audio.data<float>()[i] = 0.001f * counter + 0.01f * latent[i % 32];
        FeatureMap out;
        out["frame_pcm"] = audio;
        out["attn0_cache"] = attn;
        out["state_out_3"] = prev;
        out["state_out_11"] = first;
        return out;
    };
    return m;
}

SubstituteModel mimiEncoder() {
    SubstituteModel m;
    // The input is 240000 samples, read as 125 frames of 1920. Each output row is its frame's mean
    // plus kEncoderStep × column, so a constant input of 0.2 gives rows starting at 0.2.
    m.description.inputs.push_back(multiArrayFeature("audio", {1, 1, 240000}));
    m.description.outputs.push_back(multiArrayFeature("conditioning", {1, 125, 1024}));
    m.predict = [](const FeatureProvider& inputs, const StateBuffers*) {
        ++script().encoderCalls;
        const float* audio = arrayIn(inputs, "audio").data<float>();
        MultiArray out({1, 125, 1024}, MultiArrayDataType::float32);
        for (std::size_t f = 0; f < 125; ++f) {
            double sum = 0;
            for (std::size_t i = 0; i < 1920; ++i) sum += audio[f * 1920 + i];
            const auto mean = static_cast<float>(sum / 1920);
            for (std::size_t j = 0; j < 1024; ++j)
                out.data<float>()[f * 1024 + j] = mean + kEncoderStep * static_cast<float>(j);
        }
        FeatureMap features;
        features["conditioning"] = out;
        return features;
    };
    return m;
}

// A stateful model that keeps float16 key and value caches per layer in state buffers instead of
// cache inputs. Conditioning and generation share one predict and are told apart by whether
// conditioning is given. When stateNewPosition or stateEos is false, the new_position or is_eos
// output is left out.
SubstituteModel stateModel() {
    const int layers = script().layers;
    const bool newPosition = script().stateNewPosition;
    const bool withEos = script().stateEos;
    SubstituteModel m;
    auto& d = m.description;
    d.inputs.push_back(multiArrayFeature("conditioning", {1, 256, 1024}, MultiArrayDataType::float32, true));
    d.inputs.push_back(multiArrayFeature("valid_len", {1}, MultiArrayDataType::float32, true));
    d.inputs.push_back(multiArrayFeature("position", {1}));
    d.inputs.push_back(multiArrayFeature("sequence", {1, 1, 32}, MultiArrayDataType::float32, true));
    d.inputs.push_back(multiArrayFeature("latent_init", {1, 32}, MultiArrayDataType::float32, true));
    d.outputs.push_back(multiArrayFeature("new_position", {1}, MultiArrayDataType::float32, true));
    d.outputs.push_back(multiArrayFeature("latent_final", {1, 32}, MultiArrayDataType::float32, true));
    d.outputs.push_back(multiArrayFeature("is_eos", {1, 1, 1}, MultiArrayDataType::float32, true));
    for (int i = 0; i < layers; ++i)
        for (const char* kind : {"k_cache", "v_cache"})
            d.states.push_back({kind + std::to_string(i), MultiArrayConstraint{{1, 512, 16, 64}, MultiArrayDataType::float16, {}, {}}});
    m.predict = [newPosition, withEos](const FeatureProvider& inputs, const StateBuffers* state) {
        auto& s = script();
        const float position = arrayIn(inputs, "position").data<float>()[0];
        {
            std::lock_guard lock(s.mutex);
            s.statePositions.push_back(position);
        }
        FeatureMap out;
        if (has(inputs, "conditioning")) {
            const auto n = static_cast<std::size_t>(arrayIn(inputs, "valid_len").data<float>()[0]);
            {
                std::lock_guard lock(s.mutex);
                s.validLens.push_back(static_cast<int>(n));
            }
            const float* rows = arrayIn(inputs, "conditioning").data<float>();
            const MultiArray& keys = state->at("k_cache0");
            for (std::size_t r = 0; r < n; ++r)
                keys.setValue(static_cast<std::size_t>(position) * kRow + r * kRow, rows[r * kRow]);
            if (newPosition) out["new_position"] = scalar(position + static_cast<float>(n));
            return out;
        }
        ++s.flowCalls;
        const float* noise = arrayIn(inputs, "latent_init").data<float>();
        {
            std::lock_guard lock(s.mutex);
            s.noises.emplace_back(noise, noise + 32);
            s.firstSequenceValues.push_back(arrayIn(inputs, "sequence").data<float>()[0]);
        }
        // The step: rows written by generate so far (marked in v_cache0).
        const MultiArray& values = state->at("v_cache0");
        int step = 0;
        // Rows below position that are marked 1.0 in v_cache0 count as earlier steps. The current
        // row is then marked, unless position is past the cache.
        for (std::size_t r = 0; r < static_cast<std::size_t>(position) && r < kRows; ++r)
            if (values.value(r * kRow) == 1.0) ++step;
        if (static_cast<std::size_t>(position) < kRows) values.setValue(static_cast<std::size_t>(position) * kRow, 1.0);
        s.stepPosition = static_cast<int>(position);
        MultiArray latent({1, 32}, MultiArrayDataType::float32);
        // latent = noise + 0.01 × step, so step 3 adds 0.03.
        for (int i = 0; i < 32; ++i) latent.data<float>()[i] = noise[i] + 0.01f * static_cast<float>(step);
        out["latent_final"] = latent;
        if (withEos) {
            MultiArray eos({1, 1, 1}, MultiArrayDataType::float32);
            eos.data<float>()[0] = s.eosLogit(step);
            out["is_eos"] = eos;
        }
        return out;
    };
    return m;
}

}  // namespace

void registerModels() {
    // call_once makes the repeated calls from fixtures and writePack switch to the substitute
    // backend and register each model only once per process.
    static std::once_flag once;
    std::call_once(once, [] {
        useSubstituteBackend();
        auto& registry = SubstituteModelRegistry::shared();
        registry.add("pocket_cond", [](const ModelConfiguration&) { return condModel(); });
        registry.add("pocket_flowlm", [](const ModelConfiguration&) { return flowModel(); });
        registry.add("pocket_flowdec", [](const ModelConfiguration&) { return flowDecoder(); });
        registry.add("pocket_mimi", [](const ModelConfiguration&) { return mimiDecoder(); });
        registry.add("pocket_mimi_encoder", [](const ModelConfiguration&) { return mimiEncoder(); });
        registry.add("pocket_state", [](const ModelConfiguration&) { return stateModel(); });
    });
}

std::vector<std::pair<std::string, std::string>> packFiles(const PackOptions& options) {
    std::vector<std::pair<std::string, std::string>> files;
    // Each model folder holds only coremldata.bin, containing the registry's compiled marker for a
    // substitute name. The cond and flow substitutes each appear under several folder names.
    auto model = [&](const std::string& folder, const std::string& name) {
        files.emplace_back(folder + "/coremldata.bin", SubstituteModelRegistry::compiledMarker(name));
    };
    model("cond_prefill.mlmodelc", "pocket_cond");
    model("cond_prefill_ane.mlmodelc", "pocket_cond");
    model("flowlm_step.mlmodelc", "pocket_flowlm");
    model("flowlm_stepv2.mlmodelc", "pocket_flowlm");
    model("flowlm_step_ane.mlmodelc", "pocket_flowlm");
    model("flow_decoder_fused.mlmodelc", "pocket_flowdec");
    model("mimi_decoder.mlmodelc", "pocket_mimi");
    std::vector<float> bos(32);
    // bos entry i is 0.5 + i/64, so entry 1 is 0.515625.
    for (int i = 0; i < 32; ++i) bos[static_cast<std::size_t>(i)] = 0.5f + static_cast<float>(i) / 64;
    files.emplace_back("constants_bin/bos_emb.bin", floatBytes(bos));
    const std::size_t vocab = tokenizer().pieces().size();
    std::vector<float> table(vocab * 1024);
    // Row r, column j holds 0.001 × r + 1e-6 × j, with one 1024-float row per tokenizer piece.
    for (std::size_t r = 0; r < vocab; ++r)
        for (std::size_t j = 0; j < 1024; ++j) table[r * 1024 + j] = 0.001f * static_cast<float>(r) + 1e-6f * static_cast<float>(j);
    files.emplace_back("constants_bin/text_embed_table.bin", floatBytes(table));
    files.emplace_back("constants_bin/tokenizer.model", tokenizerModel());
    if (options.bosBeforeVoice)
        files.emplace_back("constants_bin/bos_before_voice.bin", floatBytes(std::vector<float>(1024, -0.75f)));
    // alba's layers, rows and offset come from the options, so tests can vary them.
    files.emplace_back("constants_bin/alba.safetensors",
                       safetensors(voiceTensors(options.layers, options.voiceSeqLen, options.voiceOffset)));
    if (options.mimiInitState) {
        std::vector<float> attn(8, 0.0f);
        // attn0_cache starts at 5, so the Mimi decoder's frame counter begins at 5.
        attn[0] = 5.0f;
        files.emplace_back("constants_bin/mimi_init_state/attn0_cache.bin", floatBytes(attn));
        files.emplace_back("constants_bin/mimi_init_state/conv0_prev.bin", floatBytes({1, 2, 3}));  // wrong size
    }
    return files;
}

// Overwrites each pack file but deletes nothing, so tests call it to restore a pack after damaging
// or removing one file. Files it does not write, such as marius.safetensors, stay in place.
void writePack(const fs::path& languageRoot, const PackOptions& options) {
    registerModels();
    for (const auto& [path, content] : packFiles(options)) testsupport::writeFile(languageRoot / path, content);
}

}  // namespace pockettest

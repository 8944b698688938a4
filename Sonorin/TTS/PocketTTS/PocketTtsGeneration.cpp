// The key/value cache and its conditioning, and one frame's three predictions.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

#include "Platform/ML/Float16/Float16.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsInternal.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsSynthesizer.h"

namespace sonorin {

namespace fs = std::filesystem;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Cache arrays lay a row out as 16 × 64 floats while the snapshot copies step by kRowWidth per
// row, so the two have to agree.
constexpr std::size_t kRows = PocketTtsConstants::kvCacheMaxLen;
constexpr std::size_t kRowWidth = PocketTtsConstants::transformerDim;

// A one-element float32 array, used both for layer positions and for a prefill block's valid_len.
MultiArray positionArray(float value) {
    MultiArray array({1}, MultiArrayDataType::float32);
    *array.data<float>() = value;
    return array;
}

// A zero-filled float32 cache array whose pages the system zeroes on first touch: a
// chunk's fresh cache costs nothing for the rows no model call reaches.
// (Fresh anonymous mappings: the allocator's calloc clears recycled heap memory byte by
// byte once large blocks have been freed.)
MultiArray zeroedCache(platform::ml::Shape shape) {
    // Element count is the product of the dimensions: {2, 1, kRows, 16, 64} gives 2 × kRows × 1024
    // floats.
    std::size_t count = 1;
    for (auto d : shape) count *= d;
    const std::size_t bytes = count * sizeof(float);
    // Anonymous private pages come zero-filled from the system; a failed mapping is reported as
    // bad_alloc like a failed allocation.
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    auto strides = platform::ml::rowMajorStrides(shape);
    // The deleter keeps the byte count because munmap needs the mapping's length.
    return MultiArray(data, std::move(shape), MultiArrayDataType::float32, std::move(strides),
                      [bytes](void* p) { ::munmap(p, bytes); });
}

// A copy of a contiguous array into fresh storage that is written once (no zero fill).
MultiArray rawCopy(const MultiArray& source) {
    // Strided or empty arrays go through clone; only a contiguous array is known to occupy exactly
    // count × element size bytes.
    if (!source.isContiguous() || source.count() == 0) return source.clone();
    const std::size_t bytes = source.count() * platform::ml::elementSize(source.dataType());
    // Left uninitialised on purpose, since the memcpy below overwrites every byte.
    void* data = std::malloc(bytes);
    if (!data) throw std::bad_alloc();
    std::memcpy(data, source.dataPointer(), bytes);
    return MultiArray(data, source.shape(), source.dataType(), source.strides(), [](void* p) { std::free(p); });
}

// The returned pointer points into `holder`, so it stays valid only until the next call with the
// same holder; callers copy what they need first.
const MultiArray* outputArray(const FeatureProvider& output, std::string_view name,
                              std::optional<platform::ml::FeatureValue>& holder) {
    holder = output.featureValue(name);
    return holder ? holder->multiArrayValue() : nullptr;
}

}  // namespace

// Split caches give each layer separate key and value arrays of {1, kRows, 16, 64}; otherwise one
// {2, 1, kRows, 16, 64} array holds keys in its first slice and values in its second. Every layer
// starts at position 0.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCacheState(int layers, bool splitKV) {
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (int i = 0; i < layers; ++i) {
        if (splitKV) {
            state.caches.push_back(zeroedCache({1, kRows, 16, 64}));
            state.vCaches->push_back(zeroedCache({1, kRows, 16, 64}));
        } else {
            state.caches.push_back(zeroedCache({2, 1, kRows, 16, 64}));
        }
        state.positions.push_back(positionArray(0));
    }
    return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::kvCacheStateFromSnapshot(
    const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV) {
    // Each snapshot layer has to map to exactly one model layer.
    if (static_cast<long long>(snapshot.layers.size()) != layers)
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layers));
    const std::int64_t s = snapshot.cacheSeqLen;
    // A longer snapshot could not fit the cache rows; a negative seqLen is treated below as zero
    // rows.
    if (s > static_cast<std::int64_t>(kRows))
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(s) +
                                               " exceeds model capacity " + std::to_string(kRows));
    const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(s, 0));
    KVCacheState state = emptyKVCacheState(layers, splitKV);
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto& layer = snapshot.layers[i];
        // A snapshot layer stores its `rows` key rows and then its `rows` value rows: with seqLen
        // 10 it holds 20 × kRowWidth floats, the first 10 × kRowWidth being keys.
        if (layer.cache.size() != rows * 2 * kRowWidth)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(layer.cache.size()) + " floats, expected " +
                                                   std::to_string(s * 2048));
        const std::size_t half = rows * kRowWidth;
        float* keys = state.caches[i].data<float>();
        // In the combined layout the values begin after all kRows key rows, at the second slice;
        // rows past the snapshot's stay zero.
        float* values = splitKV ? (*state.vCaches)[i].data<float>() : keys + kRows * kRowWidth;
        // With zero rows nothing is copied, and only the positions are set.
        if (half > 0) {
            std::memcpy(keys, layer.cache.data(), half * sizeof(float));
            std::memcpy(values, layer.cache.data() + half, half * sizeof(float));
        }
        *state.positions[i].data<float>() = static_cast<float>(layer.offset);
    }
    return state;
}

// Every array gets storage of its own, so steps run on the copy leave the source state as it was.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::cloneKVCacheState(const KVCacheState& state) {
    KVCacheState copy;
    copy.caches.reserve(state.caches.size());
    for (const auto& a : state.caches) copy.caches.push_back(rawCopy(a));
    if (state.vCaches) {
        copy.vCaches.emplace();
        for (const auto& a : *state.vCaches) copy.vCaches->push_back(rawCopy(a));
    }
    for (const auto& a : state.positions) copy.positions.push_back(rawCopy(a));
    return copy;
}

// Reads layer 0's position only; layers are advanced together by every call that updates the
// cache, so it stands for all of them.
int PocketTtsSynthesizer::cachePosition(const KVCacheState& state) {
    if (state.positions.empty()) return 0;
    return static_cast<int>(state.positions.front().value(std::size_t{0}));
}

// Requires `from` to hold at least offset + dim floats.
MultiArray PocketTtsSynthesizer::createConditioningToken(const std::vector<float>& from, std::size_t offset,
                                                         std::size_t dim) {
    MultiArray array({1, 1, dim}, MultiArrayDataType::float32);
    std::memcpy(array.data<float>(), from.data() + offset, dim * sizeof(float));
    return array;
}

// Inputs are named by layer index: layer 3 gives "k_cache3", "v_cache3" and "position3", or
// "cache3" and "position3" for a combined cache.
void PocketTtsSynthesizer::addCacheInputs(FeatureMap& inputs, const KVCacheState& state, int layers) {
    for (int i = 0; i < layers; ++i) {
        const auto index = static_cast<std::size_t>(i);
        const std::string n = std::to_string(i);
        if (state.vCaches) {
            inputs["k_cache" + n] = state.caches[index];
            inputs["v_cache" + n] = (*state.vCaches)[index];
        } else {
            inputs["cache" + n] = state.caches[index];
        }
        inputs["position" + n] = state.positions[index];
    }
}

// The layer count comes from cacheKeys; positionKeys, and vCacheKeys when present, are indexed the
// same way and must be at least as long.
void PocketTtsSynthesizer::extractCacheOutputs(const FeatureProvider& output, KVCacheState& state,
                                               const PocketTtsLayerKeys& layerKeys, const std::string& label) {
    std::optional<platform::ml::FeatureValue> holder;
    for (std::size_t i = 0; i < layerKeys.cacheKeys.size(); ++i) {
        const auto& cacheName = layerKeys.cacheKeys[i];
        const MultiArray* cache = outputArray(output, cacheName, holder);
        if (!cache) throw PocketTTSError::processingFailed("Missing " + label + " cache output: " + cacheName);
        // Taken out of `holder` before the position lookup below reuses it and would leave `cache`
        // dangling.
        MultiArray cacheArray = *cache;
        const auto& positionName = layerKeys.positionKeys[i];
        const MultiArray* position = outputArray(output, positionName, holder);
        if (!position) throw PocketTTSError::processingFailed("Missing " + label + " position output: " + positionName);
        state.caches[i] = std::move(cacheArray);
        state.positions[i] = *position;
        if (layerKeys.vCacheKeys) {
            const auto& vName = (*layerKeys.vCacheKeys)[i];
            const MultiArray* v = outputArray(output, vName, holder);
            if (!v) throw PocketTTSError::processingFailed("Missing " + label + " v-cache output: " + vName);
            // A named v-cache output must exist, but it is stored only when the state itself keeps
            // split caches.
            if (state.vCaches) (*state.vCaches)[i] = *v;
        }
    }
}

// Conditions `tokenCount` rows in calls of at most condPrefillMaxTokens rows each; with a block of
// 32, 70 rows go as 32, 32 and 6.
void PocketTtsSynthesizer::runCondPrefill(const std::vector<float>& flat, int tokenCount, KVCacheState& state,
                                          const Model& model, const PocketTtsLayerKeys& layerKeys) {
    if (tokenCount < 1) return;
    const int layers = static_cast<int>(layerKeys.cacheKeys.size());
    constexpr std::size_t block = PocketTtsConstants::condPrefillMaxTokens;
    std::size_t start = 0;
    const auto total = static_cast<std::size_t>(tokenCount);
    while (start < total) {
        const std::size_t n = std::min(total - start, block);
        // Each call gets a full-sized block; valid_len tells the model how many of its leading
        // rows are real.
        MultiArray conditioning({1, block, kRowWidth}, MultiArrayDataType::float32);
        const std::size_t from = start * kRowWidth;
        // Only what `flat` actually holds is copied: a block starting past its end copies nothing,
        // and a short tail copies just the rest.
        if (from < flat.size()) {
            const std::size_t count = std::min(flat.size() - from, n * kRowWidth);
            std::memcpy(conditioning.data<float>(), flat.data() + from, count * sizeof(float));
        }
        FeatureMap inputs;
        inputs["conditioning"] = conditioning;
        inputs["valid_len"] = positionArray(static_cast<float>(n));
        addCacheInputs(inputs, state, layers);
        const auto output = model.prediction(DictionaryFeatureProvider(std::move(inputs)));
        extractCacheOutputs(output, state, layerKeys, "cond_prefill");
        start += n;
    }
}

// One model call per conditioning row, reading kRowWidth floats of `source` from `offset`.
void PocketTtsSynthesizer::runCondStep(const std::vector<float>& source, std::size_t offset, KVCacheState& state,
                                       const Model& model, const PocketTtsLayerKeys& layerKeys) {
    FeatureMap inputs;
    inputs["conditioning"] = createConditioningToken(source, offset, kRowWidth);
    addCacheInputs(inputs, state, static_cast<int>(layerKeys.cacheKeys.size()));
    const auto output = model.prediction(DictionaryFeatureProvider(std::move(inputs)));
    extractCacheOutputs(output, state, layerKeys, "cond_step");
}

// The cache is started from the voice's snapshot when it has one, otherwise from an empty cache
// conditioned with the BOS row and the prompt rows; the text rows follow in both cases. `fast`
// needs the flag and the prefill model's keys.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(
    const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
    const std::optional<std::vector<float>>& bosBeforeVoice, const Model& model, const PocketTtsLayerKeys& layerKeys,
    const Model& prefillModel, const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
    const int layers = static_cast<int>(layerKeys.cacheKeys.size());
    const bool splitKV = layerKeys.vCacheKeys.has_value();
    const bool fast = useFastPrefill && prefillLayerKeys.has_value();
    KVCacheState state;
    if (voiceData.cacheSnapshot) {
        state = kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, splitKV);
    } else {
        state = emptyKVCacheState(layers, splitKV);
        // A prompt length below 1 conditions no voice rows and no BOS row, only the text.
        if (voiceData.promptLength >= 1) {
            if (!bosBeforeVoice) throw PocketTTSError::processingFailed(std::string(pockettts::clonedVoiceMessage));
            if (bosBeforeVoice->size() != kRowWidth)
                throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) +
                                                       " floats, expected 1024");
            pockettts::requirePromptFits(voiceData.promptLength);
            const auto promptValues = static_cast<std::size_t>(voiceData.promptLength) * kRowWidth;
            // The prompt may hold more floats than promptLength rows need; only the first
            // promptValues are used.
            if (voiceData.audioPrompt.size() < promptValues)
                throw PocketTTSError::processingFailed("voice prompt holds " +
                                                       std::to_string(voiceData.audioPrompt.size()) +
                                                       " floats, expected " + std::to_string(promptValues));
            if (fast) {
                // BOS first, then the prompt rows: promptLength + 1 rows in one flat run for the
                // prefill model.
                std::vector<float> flat(*bosBeforeVoice);
                flat.insert(flat.end(), voiceData.audioPrompt.begin(), voiceData.audioPrompt.begin() + promptValues);
                runCondPrefill(flat, static_cast<int>(voiceData.promptLength) + 1, state, prefillModel,
                               *prefillLayerKeys);
            } else {
                runCondStep(*bosBeforeVoice, 0, state, model, layerKeys);
                for (std::int64_t k = 0; k < voiceData.promptLength; ++k)
                    runCondStep(voiceData.audioPrompt, static_cast<std::size_t>(k) * kRowWidth, state, model,
                                layerKeys);
            }
        }
    }
    // Text rows are concatenated without padding, so each is expected to hold kRowWidth floats;
    // empty text falls to the loop below, which then does nothing.
    if (fast && !textEmbeddings.empty()) {
        std::vector<float> flat;
        flat.reserve(textEmbeddings.size() * kRowWidth);
        for (const auto& row : textEmbeddings) flat.insert(flat.end(), row.begin(), row.end());
        runCondPrefill(flat, static_cast<int>(textEmbeddings.size()), state, prefillModel, *prefillLayerKeys);
    } else {
        for (const auto& row : textEmbeddings) runCondStep(row, 0, state, model, layerKeys);
    }
    pockettts::synthesizerLogger().info("KV cache prefilled to position " + std::to_string(cachePosition(state)));
    return state;
}

PocketTtsSynthesizer::FlowStepResult PocketTtsSynthesizer::runFlowLMStep(const MultiArray& sequence,
                                                                         const MultiArray& bosEmb, KVCacheState& state,
                                                                         const Model& model,
                                                                         const PocketTtsLayerKeys& layerKeys) {
    // Both output names are checked before any model call, so a misconfigured pipeline throws
    // without touching the cache.
    if (!layerKeys.transformerOut || !layerKeys.eosLogit)
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    FeatureMap inputs;
    inputs["sequence"] = sequence;
    // Only combined-cache step models take bos_emb; split-cache ones are not given it.
    if (!layerKeys.vCacheKeys) inputs["bos_emb"] = bosEmb;
    addCacheInputs(inputs, state, static_cast<int>(layerKeys.cacheKeys.size()));
    const auto output = model.prediction(DictionaryFeatureProvider(std::move(inputs)));
    std::optional<platform::ml::FeatureValue> holder;
    const MultiArray* transformer = outputArray(output, *layerKeys.transformerOut, holder);
    if (!transformer) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    // The transformer output is copied into the result before the EOS lookup reuses `holder`.
    FlowStepResult result{*transformer, 0.0f};
    const MultiArray* eos = outputArray(output, *layerKeys.eosLogit, holder);
    if (!eos) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    result.eosLogit = static_cast<float>(eos->value(std::size_t{0}));
    // The cache is replaced only after both outputs were found, so a missing output leaves it as
    // it was.
    extractCacheOutputs(output, state, layerKeys, "flowlm_step");
    return result;
}

std::vector<float> PocketTtsSynthesizer::flowDecode(const MultiArray& transformerOut, float temperature,
                                                    const Model& model, SeededRNG& rng) {
    // Each call draws new noise scaled by `temperature`, so the sequence of draws from `rng` fixes
    // the latents.
    const auto noise = rng.noise(temperature);
    MultiArray latentInit({1, 32}, MultiArrayDataType::float32);
    // latent_init takes 32 floats; the copy is sized by the noise value itself.
    std::memcpy(latentInit.data<float>(), noise.data(), sizeof(noise));
    FeatureMap inputs;
    inputs["transformer_out"] = reshapeToFlat(transformerOut, kRowWidth);
    inputs["latent_init"] = latentInit;
    const auto output = model.prediction(DictionaryFeatureProvider(std::move(inputs)));
    std::string name = "latent_final";
    // A decoder without a "latent_final" output has its first name in featureNames' order taken
    // instead.
    if (!output.featureValue(name)) {
        const auto names = output.featureNames();
        name = names.empty() ? std::string() : *names.begin();
    }
    std::optional<platform::ml::FeatureValue> holder;
    const MultiArray* latent = outputArray(output, name, holder);
    if (!latent) throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    return readFloatArray(*latent, PocketTtsConstants::latentDim);
}

std::vector<float> PocketTtsSynthesizer::runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                                        const Model& model, const PocketTtsMimiKeys& mimiKeys) {
    FeatureMap inputs;
    MultiArray latentArray({1, 32}, MultiArrayDataType::float32);
    // Reads the first 32 floats of `latent`, which must hold at least that many.
    std::memcpy(latentArray.data<float>(), latent.data(), 32 * sizeof(float));
    inputs["latent"] = latentArray;
    // Every state tensor named in the mapping must already exist, so a missing one throws before
    // the model runs.
    for (const auto& [input, output] : mimiKeys.stateMapping) {
        const auto it = state.tensors.find(input);
        if (it == state.tensors.end())
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + input + "'");
        inputs[input] = it->second;
    }
    const auto result = model.prediction(DictionaryFeatureProvider(std::move(inputs)));
    std::optional<platform::ml::FeatureValue> holder;
    const MultiArray* audio = outputArray(result, mimiKeys.audioOutput, holder);
    if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    // Samples are copied out before the state lookups below reuse `holder`.
    std::vector<float> samples = readFloatArray(*audio, PocketTtsConstants::samplesPerFrame);
    for (const auto& [input, output] : mimiKeys.stateMapping) {
        const MultiArray* next = outputArray(result, output, holder);
        if (!next)
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + output + " (for " + input + ")");
        // Each output is stored under its input's name, so the next frame's call feeds it back in;
        // a throw partway leaves earlier tensors already replaced.
        state.tensors[input] = *next;
    }
    return samples;
}

PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const fs::path& from,
                                                                           const PocketTtsMimiKeys& mimiKeys) {
    // Initial state files sit under constants_bin/mimi_init_state, one "<name>.bin" per tensor.
    const fs::path folder = from / "constants_bin" / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : mimiKeys.stateShapes) {
        platform::ml::Shape dims;
        bool empty = false;
        for (auto d : shape) {
            // Negative or zero dimensions become 0, giving an empty array that is never read from
            // a file.
            dims.push_back(static_cast<std::size_t>(std::max<std::int64_t>(d, 0)));
            empty = empty || d <= 0;
        }
        MultiArray array(dims, MultiArrayDataType::float32);
        if (!empty) {
            const fs::path file = folder / (name + ".bin");
            std::error_code ec;
            if (fs::exists(file, ec)) {
                const std::string bytes = pockettts::readWholeFile(file);
                // A file is used only when its size matches exactly: shape {1, 512, 6} needs 1 ×
                // 512 × 6 × 4 = 12288 bytes; a missing or mis-sized file leaves the array as
                // constructed.
                if (bytes.size() == array.count() * sizeof(float))
                    std::memcpy(array.dataPointer(), bytes.data(), bytes.size());
            }
        }
        state.tensors.emplace(name, std::move(array));
    }
    return state;
}

// The first `dim` values of `array`, whatever its shape, as a {1, dim} float32 array.
MultiArray PocketTtsSynthesizer::reshapeToFlat(const MultiArray& array, std::size_t dim) {
    MultiArray flat({1, dim}, MultiArrayDataType::float32);
    const auto values = readFloatArray(array, dim);
    std::memcpy(flat.data<float>(), values.data(), dim * sizeof(float));
    return flat;
}

std::vector<float> PocketTtsSynthesizer::readFloatArray(const MultiArray& array, std::size_t count) {
    std::vector<float> out(count);
    // A zero count returns an empty vector without looking at the array.
    if (count == 0) return out;
    if (array.count() < count)
        throw PocketTTSError::processingFailed("model output holds " + std::to_string(array.count()) +
                                               " values, expected at least " + std::to_string(count));
    // Contiguous float32 is copied in one block; other types or layouts are read one element at a
    // time through value(i).
    if (array.dataType() == MultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(out.data(), array.dataPointer(), count * sizeof(float));
    } else {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(array.value(i));
    }
    return out;
}

}  // namespace sonorin

/*
 * Runs speech recognition end to end on a loaded encoder and decoder. Audio passes through the
 * shared mel front end, is fitted to 3500 frames and fed to the encoder. The encoder's hidden
 * states then drive a greedy decoder loop that holds the key/value caches outside the model,
 * feeding each step's returned caches back in at the next step. Long audio is cut into overlapping
 * windows whose token streams are joined at their longest common run. Ids become text through
 * vocab.json, with byte-fallback pieces reassembled as UTF-8, and every failure is thrown as a
 * CohereAsrError of a given kind.
 */
#include "Sonorin/ASR/Additional/CoherePipeline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "Platform/Core/Clock.h"
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelDescription.h"
#include "Sonorin/ASR/Additional/TextAndArrays.h"
#include "Sonorin/ASR/Offline/VocabularyFile.h"
#include "Sonorin/Shared/FileBounds.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

namespace fs = std::filesystem;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// One encoder pass takes 35 s of audio, which at 16 kHz and hop 160 is 3500 mel frames.
// kEncoderFrames is the output length that encoderValidFrames scales to.
constexpr int kMelFrames = 3500;
constexpr int kEncoderFrames = 438;
// kMasked is written at closed positions of the attention masks, where open positions are zero.
// kBanned overrides a logit so the argmax passes over it.
constexpr float kMasked = -10000.0f;
constexpr float kBanned = -1.0e9f;

// The logger is created on first use and then shared by every call.
const AppLogger& pipelineLogger() {
    static const AppLogger logger("CoherePipeline");
    return logger;
}

double secondsSince(platform::MonotonicTime start) {
    return platform::toSeconds(platform::Clock::system().now() - start);
}

// "+12", "-3", "7": a sign, then ASCII digits only, within 64 bits.
std::optional<std::int64_t> integerKey(std::string_view key) {
    // The leading '+' is dropped because from_chars rejects it. The digit check rejects forms that
    // from_chars would parse only partly. Values outside 64 bits fail the conversion and give
    // nullopt. For example, "+12" gives 12, while "1.5" and "-" give nullopt.
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    const std::string_view digits = !key.empty() && key.front() == '-' ? key.substr(1) : key;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

// Writes −10000 at positions from…to−1 of a [1, 1, 1, n] mask.
void mask(const MultiArray& array, std::size_t from, std::size_t to) {
    // An empty or reversed range writes nothing. float16 and float32 are filled straight in
    // storage. Other types go element by element through setValue with a four-part index.
    if (from >= to) return;
    switch (array.dataType()) {
        case MultiArrayDataType::float16: {
            const platform::ml::Float16 value(kMasked);
            auto* data = array.data<platform::ml::Float16>();
            std::fill(data + from, data + to, value);
            break;
        }
        case MultiArrayDataType::float32: {
            float* data = array.data<float>();
            std::fill(data + from, data + to, kMasked);
            break;
        }
        default:
            for (std::size_t j = from; j < to; ++j) array.setValue({0, 0, 0, j}, kMasked);
    }
}

// Caches and masks are built in this element type, which defaults to float16 when k_cache_0
// carries no array constraint.
MultiArrayDataType cacheType(const platform::ml::Model& decoder) {
    const auto* input = decoder.description().input("k_cache_0");
    if (input && input->type == platform::ml::FeatureType::multiArray && input->multiArrayConstraint)
        return input->multiArrayConstraint->dataType;
    return MultiArrayDataType::float16;
}

std::string decodeBytes(const std::string& bytes) {
    // UTF-8 with one U+FFFD per maximal invalid subpart.
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past exactly the bytes it consumed, so start..i is one well-formed
        // character, or one ill-formed run that gets the replacement.
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

}  // namespace

// ---- error ---------------------------------------------------------------------------------

CohereAsrError::CohereAsrError(Kind kind, const char* lead, std::string text)
    : std::runtime_error(lead + text), kind_(kind), text_(std::move(text)) {}
// Each factory fixes the kind and the prefix of what(), and keeps the unprefixed text in text_.
CohereAsrError CohereAsrError::modelNotFound(std::string text) {
    return CohereAsrError(Kind::modelNotFound, "Model not found: ", std::move(text));
}
CohereAsrError CohereAsrError::encodingFailed(std::string text) {
    return CohereAsrError(Kind::encodingFailed, "Encoding failed: ", std::move(text));
}
CohereAsrError CohereAsrError::decodingFailed(std::string text) {
    return CohereAsrError(Kind::decodingFailed, "Decoding failed: ", std::move(text));
}
CohereAsrError CohereAsrError::invalidInput(std::string text) {
    return CohereAsrError(Kind::invalidInput, "Invalid input: ", std::move(text));
}
CohereAsrError CohereAsrError::generationFailed(std::string text) {
    return CohereAsrError(Kind::generationFailed, "Generation failed: ", std::move(text));
}

// ---- variants and loading -------------------------------------------------------------------

std::string_view CoherePipeline::compiledFileName(DecoderVariant variant) {
    return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                         : "cohere_decoder_cache_external.mlmodelc";
}
// Only v2 gets the fixed-length self-attention mask; v1 gets one that grows by a position each
// step.
bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }
std::string_view CoherePipeline::name(DecoderVariant variant) { return variant == DecoderVariant::v2 ? "v2" : "v1"; }

CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel) : melExtractor_(std::move(mel)) {
    // runEncoder needs at least 128 rows from this front end.
    if (!melExtractor_) throw std::invalid_argument("CoherePipeline needs a mel front end");
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        platform::ml::ComputeUnits computeUnits) {
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDir / std::string(compiledFileName(decoderVariant));
    // The decoder's presence is checked before any model loads, so a missing variant is reported
    // as modelNotFound naming the variant.
    if (!vocabularyfile::existsAt(decoderPath))
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() + " (variant: " +
                                            std::string(name(decoderVariant)) + ").");
    pipelineLogger().info("Loading encoder from " + encoderPath.string());
    LoadedModels models;
    models.encoder = platform::ml::Model::load(encoderPath, configuration);
    pipelineLogger().info("Loading decoder from " + decoderPath.string());
    models.decoder = platform::ml::Model::load(decoderPath, configuration);
    // decodeCacheExternal passes every cache as an input, so a decoder without k_cache_0 is
    // refused at load.
    if (!models.decoder->description().input("k_cache_0"))
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    models.vocabulary = loadVocabulary(vocabDir);
    models.decoderVariant = decoderVariant;
    return models;
}

CoherePipeline::CohereVocabulary CoherePipeline::loadVocabulary(const fs::path& vocabDir) {
    const nlohmann::json json =
        platform::readBoundedJsonFile(vocabDir / "vocab.json", filebounds::vocabulary, filebounds::vocabularyJson);
    // Every value must be a string before any entry is taken. Non-integer keys are then skipped
    // silently. Keys that parse to the same id, such as "12" and "+12", keep whichever is iterated
    // later.
    bool valid = json.is_object();
    if (valid)
        for (const auto& [key, value] : json.items())
            if (!value.is_string()) valid = false;
    if (!valid) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    CohereVocabulary vocabulary;
    for (const auto& [key, value] : json.items())
        if (auto id = integerKey(key)) vocabulary[*id] = value.get<std::string>();
    pipelineLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

// ---- encoder and windows ----------------------------------------------------------------------

std::pair<std::vector<std::vector<float>>, int> CoherePipeline::paddedMel(std::span<const float> audio) const {
    CohereMelSpectrogram::Output mel = melExtractor_->compute(audio);
    auto padded = CohereMelSpectrogram::padOrTruncate(std::move(mel.mel), mel.validFrames, kMelFrames);
    // Zero valid frames means less than one hop of audio, so that case is rejected. Otherwise the
    // count is capped at 3500.
    if (padded.second < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");
    return padded;
}

CoherePipeline::EncoderOutput CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                         int featureLength, const platform::ml::Model& encoder) const {
    constexpr std::size_t rows = CohereAsrConfig::numMelBins;
    if (paddedMel.size() < rows)
        throw CohereAsrError::invalidInput("The encoder takes " + std::to_string(rows) + " mel rows, got " +
                                           std::to_string(paddedMel.size()));
    // The first 128 rows, each cut to its first 3500 frames, are copied row-major into a [1, 128,
    // 3500] float32 input. Any rows beyond 128 are ignored.
    MultiArray features({1, rows, static_cast<std::size_t>(kMelFrames)}, MultiArrayDataType::float32);
    float* data = features.data<float>();
    for (std::size_t r = 0; r < rows; ++r) {
        if (paddedMel[r].size() < static_cast<std::size_t>(kMelFrames))
            throw CohereAsrError::invalidInput("A mel row holds fewer than 3500 frames");
        std::copy_n(paddedMel[r].begin(), kMelFrames, data + r * kMelFrames);
    }
    MultiArray length({1}, MultiArrayDataType::int32);
    // feature_length gives the number of the 3500 columns that hold real audio.
    length.data<std::int32_t>()[0] = featureLength;
    const platform::ml::DictionaryFeatureProvider outputs =
        encoder.prediction(platform::ml::DictionaryFeatureProvider({{"input_features", features}, {"feature_length", length}}));
    const auto hidden = outputs.featureValue("hidden_states");
    if (!hidden || !hidden->multiArrayValue())
        throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    const MultiArray& array = *hidden->multiArrayValue();
    if (array.rank() < 2) throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has fewer than two dimensions");
    // Dimension 1 of hidden_states is taken as the encoder sequence length, which sizes the
    // cross-attention mask.
    const auto seqLen = static_cast<std::int64_t>(array.shape()[1]);
    return {array, encoderValidFrames(featureLength, seqLen, kMelFrames, kEncoderFrames)};
}

std::int64_t CoherePipeline::encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen,
                                                std::int64_t melFrames, std::int64_t encoderFrames) {
    // Valid mel frames are scaled to encoder frames and rounded up: 1000 mel frames give
    // ceil(1000·438/3500) = ceil(125.14) = 126. The result is then capped at the actual sequence
    // length and raised to at least 1.
    const double product = static_cast<double>(featureLength * encoderFrames);
    std::int64_t frames = melFrames > 0 ? static_cast<std::int64_t>(std::ceil(product / static_cast<double>(melFrames))) : 1;
    frames = std::min(frames, encoderSeqLen);
    return std::max<std::int64_t>(frames, 1);
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language, int maxNewTokens,
                                                               float repetitionPenalty, int noRepeatNgram) {
    // totalSeconds also covers mel extraction and text conversion, so it exceeds encoder time plus
    // decoder time.
    const auto start = platform::Clock::system().now();
    const auto [mel, featureLength] = paddedMel(audio);
    const auto encoderStart = platform::Clock::system().now();
    const EncoderOutput encoded = runEncoder(mel, featureLength, *models.encoder);
    const double encoderSeconds = secondsSince(encoderStart);
    const auto decoderStart = platform::Clock::system().now();
    std::vector<int> ids = decodeCacheExternal(encoded.hidden, encoded.encoderValidFrames, language, maxNewTokens,
                                               repetitionPenalty, noRepeatNgram, *models.decoder,
                                               usesStaticSelfMask(models.decoderVariant));
    const double decoderSeconds = secondsSince(decoderStart);
    TranscriptionResult result;
    result.text = convertTokensToText(ids, models.vocabulary);
    result.tokenIds = std::move(ids);
    result.encoderSeconds = encoderSeconds;
    result.decoderSeconds = decoderSeconds;
    result.totalSeconds = secondsSince(start);
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language, int maxNewTokens,
                                                                   float repetitionPenalty, int noRepeatNgram) {
    constexpr std::size_t window = CohereAsrConfig::maxSamples;
    // Windows of 35 s (560000 samples) with a 30 s hop overlap by 5 s. For example, 1,000,000
    // samples give [0, 560000) and [480000, 1000000). Audio that fits in one window takes the
    // single-pass path.
    constexpr std::size_t hop = 480000;
    if (audio.size() <= window)
        return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    const auto start = platform::Clock::system().now();
    TranscriptionResult result;
    std::vector<int> merged;
    for (std::size_t k = 0;; ++k) {
        const std::size_t from = k * hop;
        const std::size_t to = std::min(audio.size(), from + window);
        const auto [mel, featureLength] = paddedMel(audio.subspan(from, to - from));
        const auto encoderStart = platform::Clock::system().now();
        const EncoderOutput encoded = runEncoder(mel, featureLength, *models.encoder);
        result.encoderSeconds += secondsSince(encoderStart);
        const auto decoderStart = platform::Clock::system().now();
        const std::vector<int> ids = decodeCacheExternal(encoded.hidden, encoded.encoderValidFrames, language,
                                                         maxNewTokens, repetitionPenalty, noRepeatNgram,
                                                         *models.decoder, usesStaticSelfMask(models.decoderVariant));
        result.decoderSeconds += secondsSince(decoderStart);
        // Each window's tokens are joined to the running stream through their longest shared run
        // within 32 tokens of the seam, and at least 4 must match.
        merged = mergeTokenStreams(merged, ids, 32, 4);
        // The loop stops after the first window that reaches the end of the audio.
        if (from + window >= audio.size()) break;
    }
    result.text = convertTokensToText(merged, models.vocabulary);
    result.tokenIds = std::move(merged);
    result.totalSeconds = secondsSince(start);
    return result;
}

std::vector<int> CoherePipeline::mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                                   int windowTokens, int minMatch) {
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    const std::size_t w = windowTokens > 0 ? static_cast<std::size_t>(windowTokens) : 0;
    const std::size_t tailLength = std::min(w, prefix.size());
    const std::size_t headLength = std::min(w, suffix.size());
    std::vector<int> joined = prefix;
    if (tailLength == 0 || headLength == 0) {
        joined.insert(joined.end(), suffix.begin(), suffix.end());
        return joined;
    }
    const int* tail = prefix.data() + (prefix.size() - tailLength);
    const int* head = suffix.data();
    // This is a longest-common-run search over two rolling rows: current[j] is the length of the
    // run ending at tail[i−1] and head[j−1], and the first longest run found wins. With prefix …7
    // 8 9 10, suffix 8 9 10 11 12 and minMatch 3, the run ends at j = 3, so only 11 12 is
    // appended.
    std::vector<std::size_t> previous(headLength + 1, 0), current(headLength + 1, 0);
    std::size_t best = 0, bestEnd = 0;
    for (std::size_t i = 1; i <= tailLength; ++i) {
        for (std::size_t j = 1; j <= headLength; ++j) {
            current[j] = tail[i - 1] == head[j - 1] ? previous[j - 1] + 1 : 0;
            if (current[j] > best) {
                best = current[j];
                bestEnd = j;
            }
        }
        std::swap(previous, current);
    }
    // A run shorter than minMatch, including no run at all, means plain concatenation.
    if (static_cast<std::int64_t>(best) < minMatch) {
        joined.insert(joined.end(), suffix.begin(), suffix.end());
        return joined;
    }
    joined.insert(joined.end(), suffix.begin() + static_cast<std::ptrdiff_t>(bestEnd), suffix.end());
    return joined;
}

// ---- decoder loop ---------------------------------------------------------------------------

void CoherePipeline::zeroFill(const MultiArray& array) {
    // float16, float32 and int32 are cleared in raw storage, while other types are filled through
    // the generic path.
    switch (array.dataType()) {
        case MultiArrayDataType::float16:
        case MultiArrayDataType::float32:
        case MultiArrayDataType::int32:
            array.zeroStorage();
            break;
        default:
            array.fill(0.0);
    }
}

MultiArray CoherePipeline::buildCrossAttentionMask(std::int64_t encoderSeqLen, std::int64_t encoderValid,
                                                   MultiArrayDataType dtype) {
    const auto e = static_cast<std::size_t>(std::max<std::int64_t>(encoderSeqLen, 0));
    MultiArray array({1, 1, 1, e}, dtype);
    zeroFill(array);
    // The first valid positions stay open and the rest are masked. With length 438 and 126 valid,
    // positions 126–437 get −10000. valid is clamped to [0, length].
    const auto v = static_cast<std::size_t>(std::clamp<std::int64_t>(encoderValid, 0, encoderSeqLen < 0 ? 0 : encoderSeqLen));
    mask(array, v, e);
    return array;
}

MultiArray CoherePipeline::buildSelfAttentionMask(int step, bool useStatic, MultiArrayDataType dtype) {
    // The v1 mask is step + 1 zeros, growing each step. The v2 mask is always 108 long with
    // positions 0..step open, so step 9 opens 10.
    if (!useStatic) {
        MultiArray array({1, 1, 1, static_cast<std::size_t>(std::max(step, 0) + 1)}, dtype);
        zeroFill(array);
        return array;
    }
    constexpr std::size_t length = CohereAsrConfig::maxSeqLen;
    MultiArray array({1, 1, 1, length}, dtype);
    zeroFill(array);
    mask(array, std::min<std::size_t>(static_cast<std::size_t>(std::max(step, 0)) + 1, length), length);
    return array;
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const MultiArray& logits) {
    // Contiguous float32 data is copied straight from storage; any other layout or type goes
    // through toVector.
    if (logits.dataType() == MultiArrayDataType::float32 && logits.isContiguous()) {
        const float* data = logits.data<float>();
        return std::vector<float>(data, data + logits.count());
    }
    return logits.toVector<float>();
}

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history, float penalty) {
    // Each distinct in-range id in history is penalised once. Positive scores are divided and
    // negative ones multiplied, so a penalty above 1 lowers any non-zero score: 1.2 turns 6.0 into
    // 5.0 and −2.0 into −2.4.
    if (penalty == 1.0f || history.empty()) return;
    std::set<int> seen;
    for (int id : history) {
        if (id < 0 || static_cast<std::size_t>(id) >= scores.size() || !seen.insert(id).second) continue;
        float& s = scores[static_cast<std::size_t>(id)];
        s = s >= 0 ? s / penalty : s * penalty;
    }
}

void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, int n) {
    // The code bans any token that would repeat an n-gram already in history. n = 1 bans every
    // seen token, and n < 1 disables banning. With n = 3 and history 5 6 7 5 6, the trailing 5 6
    // matches at 0, so 7 is banned.
    if (n < 1 || history.size() + 1 < static_cast<std::size_t>(n)) return;
    auto ban = [&](int id) {
        if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) scores[static_cast<std::size_t>(id)] = kBanned;
    };
    if (n == 1) {
        for (int id : history) ban(id);
        return;
    }
    const std::size_t size = static_cast<std::size_t>(n);
    if (history.size() < size) return;
    const auto prefix = history.end() - static_cast<std::ptrdiff_t>(size - 1);
    for (std::size_t i = 0; i + size <= history.size(); ++i)
        if (std::equal(prefix, history.end(), history.begin() + static_cast<std::ptrdiff_t>(i)))
            ban(history[i + size - 1]);
}

std::vector<int> CoherePipeline::decodeCacheExternal(const MultiArray& encoderHidden, std::int64_t encoderValidFrames,
                                                     CohereAsrConfig::Language language, int maxNewTokens,
                                                     float repetitionPenalty, int noRepeatNgram,
                                                     const platform::ml::Model& decoder, bool useStaticSelfMask) {
    constexpr int layers = CohereAsrConfig::numDecoderLayers;
    // Caches start zeroed, with one key and one value array per layer shaped [1, heads, 108,
    // headDim] in the decoder's cache type.
    const MultiArrayDataType type = cacheType(decoder);
    const platform::ml::Shape cacheShape = {1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen,
                                            CohereAsrConfig::headDim};
    std::vector<MultiArray> keys, values;
    for (int i = 0; i < layers; ++i) {
        keys.emplace_back(cacheShape, type);
        values.emplace_back(cacheShape, type);
        zeroFill(keys.back());
        zeroFill(values.back());
    }
    if (encoderHidden.rank() < 2) throw CohereAsrError::decodingFailed("Encoder output has fewer than two dimensions");
    const MultiArray crossMask =
        buildCrossAttentionMask(static_cast<std::int64_t>(encoderHidden.shape()[1]), encoderValidFrames, type);

    // The prompt is fed one token per step, and the loop is capped at 108 positions. That caps
    // output at 108 − 10 + 1 = 99 tokens whatever maxNewTokens asks. A non-positive total returns
    // nothing.
    const std::vector<int> prompt = CohereAsrConfig::promptSequence(language);
    const int p = static_cast<int>(prompt.size());
    const int total = p + maxNewTokens;
    std::vector<int> generated;
    if (total <= 0) return generated;
    const int limit = std::min(total, CohereAsrConfig::maxSeqLen);

    std::vector<std::string> keyNames, valueNames, keyOutNames, valueOutNames;
    for (int i = 0; i < layers; ++i) {
        keyNames.push_back("k_cache_" + std::to_string(i));
        valueNames.push_back("v_cache_" + std::to_string(i));
        keyOutNames.push_back(keyNames.back() + "_out");
        valueOutNames.push_back(valueNames.back() + "_out");
    }

    std::vector<int> history;
    int next = 0;
    for (int s = 0; s < limit; ++s) {
        // Steps below p feed prompt tokens, and later steps feed the previous argmax. position_id
        // is the step index.
        const int fed = s < p ? prompt[static_cast<std::size_t>(s)] : next;
        platform::ml::FeatureMap inputs{{"input_id", additional::int32Scalar(fed, true)},
                                        {"position_id", additional::int32Scalar(s, true)},
                                        {"encoder_hidden_states", encoderHidden},
                                        {"cross_attention_mask", crossMask},
                                        {"attention_mask", buildSelfAttentionMask(s, useStaticSelfMask, type)}};
        for (int i = 0; i < layers; ++i) {
            inputs.emplace(keyNames[static_cast<std::size_t>(i)], keys[static_cast<std::size_t>(i)]);
            inputs.emplace(valueNames[static_cast<std::size_t>(i)], values[static_cast<std::size_t>(i)]);
        }
        const platform::ml::DictionaryFeatureProvider outputs =
            decoder.prediction(platform::ml::DictionaryFeatureProvider(std::move(inputs)));
        const auto logits = outputs.featureValue("logits");
        if (!logits || !logits->multiArrayValue()) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        std::vector<float> scores = copyLogitsFloat32(*logits->multiArrayValue());
        // History holds every fed token, prompt included, so the penalties also apply to prompt
        // tokens.
        applyRepetitionPenalty(scores, history, repetitionPenalty);
        applyNoRepeatNgram(scores, history, noRepeatNgram);
        // This is a greedy argmax where ties keep the lowest id. A row that is all NaN or all
        // −infinity yields id 0.
        int chosen = 0;
        float best = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < scores.size(); ++j)
            if (scores[j] > best) {
                best = scores[j];
                chosen = static_cast<int>(j);
            }
        history.push_back(fed);
        // The choice made after the last prompt token (s = p − 1) is the first generated token.
        // End-of-sequence returns before it is stored or any cache is replaced.
        if (s >= p - 1) {
            if (chosen == CohereAsrConfig::SpecialTokens::eosToken) return generated;
            generated.push_back(chosen);
        }
        // The returned caches replace the inputs for the next step, so every k_cache_i_out and
        // v_cache_i_out must be present.
        for (int i = 0; i < layers; ++i) {
            const auto k = outputs.featureValue(keyOutNames[static_cast<std::size_t>(i)]);
            const auto v = outputs.featureValue(valueOutNames[static_cast<std::size_t>(i)]);
            if (!k || !k->multiArrayValue() || !v || !v->multiArrayValue())
                throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(i));
            keys[static_cast<std::size_t>(i)] = *k->multiArrayValue();
            values[static_cast<std::size_t>(i)] = *v->multiArrayValue();
        }
        next = chosen;
    }
    return generated;
}

std::optional<std::uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
    // A byte-fallback piece is exactly "<0xHH>" with hex digits of either case, so "<0xe3>" gives
    // 227.
    if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece.back() != '>') return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int high = digit(piece[3]), low = digit(piece[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

std::string CoherePipeline::convertTokensToText(const std::vector<int>& ids, const CohereVocabulary& vocabulary) {
    if (ids.empty()) return "";
    std::string text, pending;
    auto flush = [&] {
        if (pending.empty()) return;
        text += decodeBytes(pending);
        pending.clear();
    };
    for (int id : ids) {
        // Ids 0–4 are skipped, and so are ids missing from the vocabulary, empty pieces and pieces
        // starting with "<|".
        if (id < 5) continue;
        const auto it = vocabulary.find(id);
        if (it == vocabulary.end() || it->second.empty()) continue;
        const std::string& piece = it->second;
        if (piece.rfind("<|", 0) == 0) continue;
        // Consecutive byte-fallback bytes collect in pending and are decoded together when an
        // ordinary piece or the end arrives, so a character split over several tokens reassembles.
        if (auto byte = parseByteFallback(piece)) {
            pending.push_back(static_cast<char>(*byte));
            continue;
        }
        flush();
        text += piece;
    }
    flush();
    return additional::trimHorizontalSpace(additional::wordBoundariesToSpaces(text));
}

}  // namespace sonorin

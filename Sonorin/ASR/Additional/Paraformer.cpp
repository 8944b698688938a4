/*
 * Turns 16 kHz samples into text with the Paraformer models in one pass with no decoding loop. The
 * preprocessor yields feature frames, the encoder runs over them padded to a length bucket, the
 * CIF model gives one weight per frame, integrate-and-fire folds the frames into one embedding per
 * token, and one decoder call scores every token, which decode turns into text by taking the best
 * score at each position. Frames are capped at decoderEncFrames and tokens at decoderMaxTokens,
 * and each transcription holds the manager's lock throughout.
 */
#include "Sonorin/ASR/Additional/Paraformer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/MultiArray.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/ASR/Additional/TextAndArrays.h"
#include "Sonorin/Shared/AudioConverter.h"

namespace sonorin {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// A function-local static, built on first use and shared by every call.
const AppLogger& paraformerLogger() {
    static const AppLogger instance("ParaformerManager");
    return instance;
}

MultiArray requireParaformerOutput(const platform::ml::FeatureProvider& outputs, const char* name, const char* model) {
    return additional::requireOutput(outputs, name, "Paraformer", model);
}

// The first `count` values of an array in row-major order, read through its strides and
// element type.
std::vector<float> leading(const MultiArray& array, std::size_t count, const std::string& what) {
    // Throws when the array holds fewer than `count` values; extra values are ignored.
    if (array.count() < count)
        throw ASRError::processingFailed(what + " holds " + std::to_string(array.count()) + " values, expected " +
                                         std::to_string(count));
    // Raw memory is copied only for contiguous float32; any other layout or element type is read
    // value by value and converted to float.
    if (array.dataType() == MultiArrayDataType::float32 && array.isContiguous()) {
        const float* data = array.data<float>();
        return std::vector<float>(data, data + count);
    }
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array.value(i));
    return values;
}

}  // namespace

// Returns the first entry of encoderBuckets that is at least `frames`; when none is, the result is
// 1800.
int ParaformerConfig::pickEncoderBucket(std::int64_t frames) {
    for (int bucket : encoderBuckets)
        if (bucket >= frames) return bucket;
    return 1800;
}

// Accumulates weights until they reach cifThreshold, then fires one embedding, the weighted sum of
// the rows since the last firing. The row that crosses the threshold is split: if the total passes
// the threshold by 0.2 on a row of weight 0.6, 0.4 of that row closes the current embedding and
// 0.2 opens the next, and the 0.2 stays in `acc`.
std::vector<std::vector<float>> ParaformerCif::integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                                std::span<const float> alphas) {
    std::vector<std::vector<float>> output;
    // 512 is used only with no rows, where it just sizes a `partial` that is never emitted.
    const std::size_t d = encRows.empty() ? 512 : encRows.front().size();
    // Extra weights beyond the row count are ignored.
    if (alphas.size() < encRows.size())
        throw std::invalid_argument("integrate-and-fire needs one weight per row: " + std::to_string(alphas.size()) +
                                    " weights for " + std::to_string(encRows.size()) + " rows");
    float acc = 0.0f;
    std::vector<float> partial(d, 0.0f);
    for (std::size_t i = 0; i < encRows.size(); ++i) {
        const std::vector<float>& row = encRows[i];
        // Rows longer than the first are read only up to its length.
        if (row.size() < d) throw std::invalid_argument("integrate-and-fire rows must be as long as the first");
        const float a = alphas[i];
        acc += a;
        if (acc < ParaformerConfig::cifThreshold) {
            for (std::size_t k = 0; k < d; ++k) partial[k] += a * row[k];
            continue;
        }
        acc -= ParaformerConfig::cifThreshold;
        const float u = a - acc;
        for (std::size_t k = 0; k < d; ++k) partial[k] += u * row[k];
        output.push_back(partial);
        const float rest = a - u;
        for (std::size_t k = 0; k < d; ++k) partial[k] = rest * row[k];
    }
    // After the last row the tail threshold is added, and the unfinished embedding becomes a final
    // token only if that brings the total to cifThreshold; with no rows nothing is emitted.
    acc += ParaformerConfig::cifTailThreshold;
    if (!(acc < ParaformerConfig::cifThreshold) && !encRows.empty()) output.push_back(partial);
    return output;
}

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

// Downloads only when files are missing (never forced), then loads.
ParaformerManager ParaformerManager::load(ParaformerPrecision precision,
                                          const DownloadUtils::ProgressHandler& progressHandler) {
    const auto folder = ParaformerModels::download(precision, false, progressHandler);
    return ParaformerManager(ParaformerModels::load(folder, precision));
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
    AudioConverter converter;
    // The file is converted to samples by AudioConverter and handled by the span overload.
    const std::vector<float> samples = converter.resampleAudioFile(audioURL);
    return transcribe(samples);
}

std::string ParaformerManager::transcribe(std::span<const float> audio) {
    // Held for the whole run, so concurrent calls on one manager run one after another; empty
    // audio returns "" before any model runs.
    std::lock_guard guard(lock_);
    if (audio.empty()) return "";
    using namespace ParaformerConfig;

    // Preprocessor: the waveform scaled to 16-bit range.
    const MultiArray features = additional::waveformFeatures(*models_.preprocessor, audio, waveformScale, "Paraformer");
    // Features must be at least rank 2 with featureDim values per frame; the second dimension is
    // then taken as the frame count.
    if (features.rank() < 2 || features.shape().back() != static_cast<std::size_t>(featureDim))
        throw ASRError::processingFailed("Paraformer preprocessor features must be [1, frames, 560], got " +
                                         platform::ml::describeShape(features.shape()));
    std::int64_t t = static_cast<std::int64_t>(features.shape()[1]);
    // The decoder's encoder input holds decoderEncFrames rows, so longer audio keeps only its
    // first frames, with a warning.
    if (t > decoderEncFrames) {
        paraformerLogger().warning("audio too long (" + std::to_string(t) + " frames); truncating to " +
                         std::to_string(decoderEncFrames));
        t = decoderEncFrames;
    }
    if (t == 0) return "";
    const int bucket = pickEncoderBucket(t);

    // Encoder over the frames, zero-padded to the bucket.
    MultiArray speech({1, static_cast<std::size_t>(bucket), static_cast<std::size_t>(featureDim)},
                      MultiArrayDataType::float32);
    {
        // The first t × featureDim values are t whole frames in row-major order, since each frame
        // is featureDim values long.
        const std::vector<float> frames = leading(features, static_cast<std::size_t>(t) * featureDim, "features");
        std::copy(frames.begin(), frames.end(), speech.data<float>());
    }
    const MultiArray encOut = requireParaformerOutput(
        models_.encoder->prediction(platform::ml::DictionaryFeatureProvider(
            {{"speech", speech}, {"speech_lengths", additional::int32Scalar(static_cast<std::int32_t>(t))}})),
        "enc_out", "encoder");

    // One weight per valid row.
    const MultiArray alphaArray = requireParaformerOutput(
        models_.cifAlphas->prediction(platform::ml::DictionaryFeatureProvider({{"enc_out", encOut}})), "alphas",
        "CifAlphas");
    // Only the first t weights are read, so the bucket's padded positions never feed the CIF.
    const std::vector<float> alphas = leading(alphaArray, static_cast<std::size_t>(t), "alphas");

    // The encoder output is read as t rows of encoderDim; these rows feed both the CIF and the
    // decoder.
    const std::vector<float> flatRows = leading(encOut, static_cast<std::size_t>(t) * encoderDim, "enc_out");
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(t));
    for (std::int64_t i = 0; i < t; ++i)
        rows[static_cast<std::size_t>(i)].assign(flatRows.begin() + i * encoderDim,
                                                 flatRows.begin() + (i + 1) * encoderDim);

    std::vector<std::vector<float>> embeds = ParaformerCif::integrateAndFire(rows, alphas);
    // Embeddings beyond decoderMaxTokens are dropped; zero means no weight sum ever fired.
    const int n = static_cast<int>(std::min<std::size_t>(embeds.size(), decoderMaxTokens));
    if (n == 0) return "";

    MultiArray enc({1, static_cast<std::size_t>(decoderEncFrames), static_cast<std::size_t>(encoderDim)},
                   MultiArrayDataType::float32);
    // t × encoderDim values always fit, because t was capped at decoderEncFrames.
    std::copy(flatRows.begin(), flatRows.end(), enc.data<float>());
    MultiArray ac({1, static_cast<std::size_t>(decoderMaxTokens), static_cast<std::size_t>(encoderDim)},
                  MultiArrayDataType::float32);
    float* acData = ac.data<float>();
    // Each embedding has as many values as the first row, encoderDim, matching the stride used
    // here.
    for (int i = 0; i < n; ++i)
        std::copy(embeds[static_cast<std::size_t>(i)].begin(), embeds[static_cast<std::size_t>(i)].end(),
                  acData + static_cast<std::ptrdiff_t>(i) * encoderDim);
    const MultiArray logits = requireParaformerOutput(
        models_.decoder->prediction(platform::ml::DictionaryFeatureProvider(
            {{"enc", enc},
             {"elen", additional::int32Scalar(static_cast<std::int32_t>(t))},
             {"ac", ac},
             {"tn", additional::int32Scalar(n)}})),
        "logits", "decoder");
    // Only the first n positions are decoded; the decoder was told n through "tn".
    return decode(logits, n);
}

std::string ParaformerManager::decode(const MultiArray& logits, int tokenCount) const {
    if (logits.rank() < 3)
        throw ASRError::processingFailed("Paraformer decoder logits must be [1, tokens, V], got " +
                                         platform::ml::describeShape(logits.shape()));
    const std::size_t v = logits.shape()[2];
    // The token count is clamped between 0 and the logits' second dimension.
    const std::size_t tokens = std::min<std::size_t>(static_cast<std::size_t>(std::max(tokenCount, 0)), logits.shape()[1]);
    std::string text;
    if (v > 0) {
        for (std::size_t t = 0; t < tokens; ++t) {
            float best = -std::numeric_limits<float>::infinity();
            std::size_t bestId = 0;
            for (std::size_t j = 0; j < v; ++j) {
                const float value = static_cast<float>(logits.value({0, t, j}));
                // Strict comparison keeps the lowest index on ties, and NaN scores never win.
                if (value > best) {
                    best = value;
                    bestId = j;
                }
            }
            // Ids up to and including eosId are skipped rather than ending decoding.
            if (bestId <= static_cast<std::size_t>(ParaformerConfig::eosId)) continue;
            if (bestId > static_cast<std::size_t>(std::numeric_limits<int>::max())) continue;
            // Ids missing from the vocabulary are dropped without error.
            auto it = models_.vocabulary.find(static_cast<int>(bestId));
            if (it != models_.vocabulary.end()) text += it->second;
        }
    }
    // Word-boundary markers become spaces before trimming, so leading and trailing spaces are
    // removed.
    return additional::trimHorizontalSpace(additional::wordBoundariesToSpaces(text));
}

}  // namespace sonorin

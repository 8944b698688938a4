/*
 * Turns the segmentation model's per-frame class scores into binary activity for up to three local
 * speakers. It also runs the embedding model once per speaker mask over a shared three-row
 * waveform buffer. getSegments copies the chunk into an aligned input, predicts, reads the
 * "segments" array densely and decodes it with powersetConversion. getEmbeddings fills the
 * waveform once and reuses it for every mask. DiarizerModels resolves the folder and compute
 * configuration, then either loads both models through the download utility or loads two local
 * files, timing the work.
 */
#include "Sonorin/Diarization/Online/ChunkedModels.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Sonorin/Diarization/Online/OnlineHelpers.h"
#include "Sonorin/Shared/DiarizerError.h"
#include "Sonorin/Shared/FeatureProviders.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Sonorin/Shared/ModelNames.h"

namespace sonorin {

namespace ml = platform::ml;

namespace {
// Local speakers active in each of the seven powerset classes.
constexpr int powersetSpeakers[7][2] = {{-1, -1}, {0, -1}, {1, -1}, {2, -1}, {0, 1}, {0, 2}, {1, 2}};

// Class 0 is silence, classes 1–3 are one speaker and classes 4–6 are a pair; for example, class 5
// gives {1, 0, 1}. Out-of-range classes give silence.
std::vector<float> frameRowFromClass(int cls) {
    std::vector<float> row(3, 0.0f);
    if (cls < 0 || cls > 6) return row;
    for (int s : powersetSpeakers[cls])
        if (s >= 0) row[static_cast<std::size_t>(s)] = 1.0f;
    return row;
}

using online::secondsSince;
}  // namespace

BinarizedSegmentation SegmentationProcessor::powersetConversion(
    const std::vector<std::vector<std::vector<float>>>& scores) {
    BinarizedSegmentation out;
    if (scores.empty()) return out;
    // Every batch takes the first batch's frame count. Frames a shorter batch lacks stay silent,
    // and the extra frames of a longer batch are dropped.
    std::size_t frames = scores.front().size();
    for (const auto& batch : scores) {
        std::vector<std::vector<float>> rows(frames, std::vector<float>(3, 0.0f));
        for (std::size_t f = 0; f < frames && f < batch.size(); ++f) {
            const auto& s = batch[f];
            // A frame with no scores stays silent.
            if (s.empty()) continue;
            std::size_t best = 0;
            for (std::size_t c = 1; c < s.size(); ++c)
                if (s[c] > s[best]) best = c;
            rows[f] = frameRowFromClass(static_cast<int>(best));
        }
        out.push_back(std::move(rows));
    }
    return out;
}

std::pair<BinarizedSegmentation, ml::DictionaryFeatureProvider> SegmentationProcessor::getSegments(
    std::span<const float> audioChunk, const ml::Model& model, std::size_t chunkSize) const {
    ml::MultiArray input = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, ml::MultiArrayDataType::float32);
    std::size_t n = std::min(chunkSize, audioChunk.size());
    memoryOptimizer_.optimizedCopy(audioChunk.subspan(0, n), input, 0, true);
    prefetchToNeuralEngine(input);
    ZeroCopyDiarizerFeatureProvider provider(ml::FeatureMap{{"audio", ml::FeatureValue(input)}});
    ml::DictionaryFeatureProvider output = model.prediction(provider);
    auto value = output.featureValue("segments");
    const ml::MultiArray* segments = value ? value->multiArrayValue() : nullptr;
    if (!segments || segments->rank() < 3)
        throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    // The shape is read as batch × frames × classes; only the first frames × classes values, the
    // first batch, are decoded.
    std::size_t frames = segments->shape()[1];
    std::size_t classes = segments->shape()[2];
    // Read as a dense block, frame after frame.
    ml::MultiArray dense = segments->dataType() == ml::MultiArrayDataType::float32 && segments->isContiguous()
                               ? *segments
                               : segments->convertedTo(ml::MultiArrayDataType::float32);
    const float* data = dense.data<float>();
    std::vector<std::vector<std::vector<float>>> scores(1);
    scores[0].resize(frames);
    for (std::size_t f = 0; f < frames; ++f) scores[0][f].assign(data + f * classes, data + f * classes + classes);
    // The raw output provider is handed back with the decoded segmentation.
    return {powersetConversion(scores), std::move(output)};
}

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<ml::Model> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)) {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) const {
    std::vector<std::vector<float>> out;
    if (masks.empty()) return out;
    constexpr std::size_t window = 160000;
    const std::size_t F = masks.front().size();
    ml::MultiArray waveform = memoryOptimizer_.createAlignedArray({3, window}, ml::MultiArrayDataType::float32);
    // The buffer has at least one column, so an empty first mask still yields a valid array. Masks
    // longer than the first mask are cut to its length.
    ml::MultiArray maskBuffer = memoryOptimizer_.createAlignedArray({3, std::max<std::size_t>(F, 1)},
                                                                    ml::MultiArrayDataType::float32);

    // Waveform: up to three rows of the audio; shorter audio repeated along row 0.
    {
        float* w = waveform.data<float>();
        const std::size_t rowStride = waveform.strides()[0];
        // Audio beyond three windows is dropped. Sample i goes to row i / window at column i %
        // window, using the row stride.
        std::size_t n = std::min(audio.size(), 3 * window);
        for (std::size_t i = 0; i < n; ++i) w[(i / window) * rowStride + i % window] = audio[i];
        // Row 0 is filled by doubling: each copy takes at most as many samples as are already
        // filled. For example, 60000 samples become 120000, and a final copy of 40000 brings them
        // to 160000. Because take never exceeds filled, the source and destination never overlap,
        // as memcpy requires. Rows 1 and 2 are not touched here.
        if (!audio.empty() && audio.size() < window) {
            std::size_t filled = audio.size();
            while (filled < window) {
                std::size_t take = std::min(window - filled, filled);
                std::memcpy(w + filled, w, take * sizeof(float));
                filled += take;
            }
        }
    }

    // valid is the number of mask frames covered by real audio, rounded to the nearest frame and
    // capped at F. For example, F = 589 and 80000 samples give (47120000 + 80000) / 160000 = 295.
    const std::size_t valid = std::min<std::size_t>(F, (F * audio.size() + window / 2) / window);
    for (const auto& mask : masks) {
        float sum = 0;
        for (float v : mask) sum += v;
        // For a 0/1 mask the sum is the count of active frames. A speaker below the threshold
        // skips the model and gets zeros, so each mask still has its own entry.
        if (sum < minActivityThreshold) {
            out.emplace_back(256, 0.0f);
            continue;
        }
        // The buffer is cleared for every mask so that no values from the previous speaker remain.
        maskBuffer.zeroStorage();
        float* m = maskBuffer.data<float>();
        std::size_t len = std::min(mask.size(), maskBuffer.shape()[1]);
        std::size_t v = std::min(valid, len);
        // The mask repeats with period v, matching the repeated audio: frames past the real audio
        // copy the start of the mask. When v is 0, because there is no audio or the mask is empty,
        // the buffer stays zero.
        if (v > 0)
            for (std::size_t k = 0; k < len; ++k) m[k] = mask[k % v];
        prefetchToNeuralEngine(waveform);
        prefetchToNeuralEngine(maskBuffer);
        ZeroCopyDiarizerFeatureProvider provider(
            ml::FeatureMap{{"waveform", ml::FeatureValue(waveform)}, {"mask", ml::FeatureValue(maskBuffer)}});
        ml::DictionaryFeatureProvider output = wespeakerModel_->prediction(provider);
        auto value = output.featureValue("embedding");
        const ml::MultiArray* e = value ? value->multiArrayValue() : nullptr;
        // A missing or short output also gives zeros rather than an error, keeping the output
        // aligned one-to-one with masks.
        if (!e || e->count() < 256) {
            out.emplace_back(256, 0.0f);
            continue;
        }
        std::vector<float> embedding(256);
        for (std::size_t i = 0; i < 256; ++i) embedding[i] = static_cast<float>(e->value(i));
        out.push_back(std::move(embedding));
    }
    return out;
}

const NameSet& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

ml::ModelConfiguration DiarizerModels::defaultConfiguration() {
    ml::ModelConfiguration c;
    c.allowLowPrecisionAccumulationOnGPU = true;
    c.computeUnits = std::getenv("CI") != nullptr ? ml::ComputeUnits::cpuAndNeuralEngine : ml::ComputeUnits::all;
    return c;
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& folder,
                                        const std::optional<ml::ModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
    AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    auto start = std::chrono::steady_clock::now();
    std::filesystem::path dir = folder ? *folder : defaultModelsDirectory();
    ml::ModelConfiguration config = configuration ? *configuration : defaultConfiguration();
    const NameSet& names = requiredModelNames();
    // The download utility is given the parent of dir, not dir itself.
    auto models = DownloadUtils::loadModels(Repo::diarizer, std::vector<std::string>(names.begin(), names.end()),
                                            dir.parent_path(), config.computeUnits, std::nullopt, progressHandler);
    auto seg = models.find(std::string(ModelNames::Diarizer::segmentationFile));
    auto emb = models.find(std::string(ModelNames::Diarizer::embeddingFile));
    // Both named models must be found and non-null; otherwise this throws modelDownloadFailed,
    // even if one of them loaded.
    if (seg == models.end() || emb == models.end() || !seg->second || !emb->second)
        throw DiarizerError(DiarizerError::Kind::modelDownloadFailed);
    // compilationDuration covers the whole lookup, download and load.
    return DiarizerModels{seg->second, emb->second, secondsSince(start)};
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<std::filesystem::path>& folder,
                                                const std::optional<ml::ModelConfiguration>& configuration,
                                                const DownloadUtils::ProgressHandler& progressHandler) {
    // Behaves exactly like download.
    return download(folder, configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const std::optional<std::filesystem::path>& folder,
                                    const std::optional<ml::ModelConfiguration>& configuration,
                                    const DownloadUtils::ProgressHandler& progressHandler) {
    // Resolves the default folder here; otherwise this is the same as download.
    return download(folder ? *folder : defaultModelsDirectory(), configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    const std::optional<ml::ModelConfiguration>& configuration) {
    AppLogger("DiarizerModels").info("Loading predownloaded models");
    ml::ModelConfiguration config = configuration ? *configuration : defaultConfiguration();
    auto start = std::chrono::steady_clock::now();
    // Local files load directly, with no name lookup or download, and any error from the load
    // propagates.
    auto seg = ml::Model::load(localSegmentationModel, config);
    auto emb = ml::Model::load(localEmbeddingModel, config);
    // The timer starts after the configuration is chosen, so the duration covers only the two
    // loads.
    return DiarizerModels{seg, emb, secondsSince(start)};
}

}  // namespace sonorin

/*
 * Turns windowed segmentation into PLDA-projected speaker embeddings. Each extractEmbeddings
 * overload narrows its input to a SegmentationChunkStream and gives it to a fresh ExtractionRun.
 * The run reads each window's audio and queues filter-bank inputs until L_ windows are waiting.
 * For every window and local speaker it builds a mask, resamples it to the embedding model's frame
 * count, and either runs the embedding model or reuses a cached result. Queued embeddings pass
 * through the PLDA transform in batches of B_ and become TimedEmbedding records. The constructor
 * validates both models' inputs and outputs and derives the shapes and counts that the prepare
 * helpers use.
 */
#include "Sonorin/Diarization/Offline/OfflineEmbeddingExtractor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/ASR/Offline/CancellationError.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizationError.h"
#include "Sonorin/Diarization/Offline/OfflineUtilities.h"
#include "Sonorin/Diarization/Offline/WeightInterpolation.h"
#include "Sonorin/Shared/FeatureProviders.h"

namespace sonorin {

namespace ml = platform::ml;
using platform::format;
using platform::formatNumber;

namespace {

using Clock = std::chrono::steady_clock;

// A weight above this marks a speaker as active in a frame. It is used both for overlap counting
// and for the first and last frames recorded with each embedding.
constexpr float activeWeight = 0.001f;

std::string joined(const ml::Shape& shape) {
    std::string s;
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? "×" : "") + formatNumber(shape[i]);
    return s;
}

// Logs the message and throws modelNotLoaded, so a missing model input or output aborts
// construction.
[[noreturn]] void missing(const AppLogger& logger, const std::string& message) {
    logger.error(message);
    throw OfflineDiarizationError::modelNotLoaded(message);
}

// Builds `rank` ones with the last entry replaced by `last`; rank 3 with 160000 gives
// [1,1,160000]. Callers always pass a rank of at least 2, so back() is valid.
std::vector<std::int64_t> fallbackShape(std::int64_t rank, std::int64_t last) {
    std::vector<std::int64_t> shape(static_cast<std::size_t>(rank), 1);
    shape.back() = last;
    return shape;
}

float sum(const std::vector<float>& v) {
    float s = 0;
    for (float x : v) s += x;
    return s;
}

// One window waiting in the filter-bank batch. Its weights are moved out of the chunk so that
// processChunk can use them after the batch has run.
struct OfflineChunkBatchInfo {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    std::vector<std::vector<float>> speakerWeights;
};

// An embedding waiting for PLDA projection. flushPlda turns it into a TimedEmbedding by adding the
// rho row.
struct OfflineEmbeddingPending {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    std::vector<float> frameWeights;
    double startTime = 0;
    double endTime = 0;
    std::vector<float> embedding256;
};

// The last mask and embedding computed for one local speaker index. A new mask is compared against
// this one to decide whether the embedding can be reused.
struct CachedSpeakerEmbedding {
    std::vector<float> mask;
    std::vector<float> embedding;
};

// The working state of one extraction.
class ExtractionRun {
public:
    // B_ is the PLDA batch size and L_ is the filter-bank batch size. With modelBatchLimit already
    // clamped to [1,32], a batchSize of 64 gives B_ = L_ = 32, and a batchSize of 0 gives 1 for
    // both.
    ExtractionRun(const OfflineEmbeddingExtractor& extractor, std::stop_token stop)
        : x_(extractor), stop_(std::move(stop)) {
        const auto batchSize = x_.config.embedding.batchSize;
        B_ = static_cast<std::size_t>(std::max<std::int64_t>(1, std::min(x_.modelBatchLimit, batchSize)));
        L_ = static_cast<std::size_t>(std::min<std::int64_t>(x_.modelBatchLimit, 32));
        // The reservation is capped at 65536 entries so a huge batch size cannot force a huge
        // allocation. A negative product reserves nothing.
        results_.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(8 * batchSize, 0, 1 << 16)));
        pendingEmbeddings_.reserve(B_);
        pendingRecords_.reserve(B_);
        fbankInputs_.reserve(L_);
        infos_.reserve(L_);
        const auto& strategy = x_.config.embedding.skipStrategy;
        // Only the mask-similarity strategy turns skipping on. The threshold is read whatever the
        // strategy is.
        skipping_ = strategy.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity;
        threshold_ = strategy.threshold;
    }

    std::vector<TimedEmbedding> run(const AudioSampleSource& source, const SegmentationChunkStream& stream) {
        // W is at least 1. The one buffer is reused for every window.
        const auto W = static_cast<std::size_t>(std::max<std::int64_t>(1, x_.config.samplesPerWindow()));
        std::vector<float> window(W, 0.0f);
        const std::int64_t T = source.sampleCount();
        const double windowSeconds = x_.config.segmentation.windowDurationSeconds;
        const double sampleRate = static_cast<double>(x_.config.segmentation.sampleRate);
        try {
            // A failed warmup is only logged. Extraction goes on, and a real model problem
            // surfaces at the first batch.
            x_.performEmbeddingWarmup();
        } catch (const std::exception& e) {
            x_.logger.debug(std::string("Embedding warmup skipped due to error: ") + e.what());
        }

        // The stream returns nullopt at its end. Cancellation is checked once per window, before
        // that window's audio is read.
        while (auto chunk = stream()) {
            checkCancellation(stop_);
            const std::size_t F = chunk->speakerWeights.size();
            if (F == 0) continue;
            // A non-positive frame duration is replaced by the window length split evenly over the
            // frames. For example, 10 s over 500 frames gives 0.02 s.
            const double frameDuration =
                chunk->frameDuration > 0 ? chunk->frameDuration : windowSeconds / static_cast<double>(F);
            // A non-finite offset is replaced by the chunk index times the window length.
            const double offset = std::isfinite(chunk->chunkOffsetSeconds)
                                      ? chunk->chunkOffsetSeconds
                                      : static_cast<double>(chunk->chunkIndex) * windowSeconds;
            // The start is rounded to the nearest sample and clamped to [0, T]. At 16000 Hz, an
            // offset of 2.5 s gives 40000. A window starting at or past the end of the audio (end
            // ≤ start) is skipped and nothing is queued for it.
            const double startSample = std::clamp(std::round(offset * sampleRate), 0.0, static_cast<double>(T));
            const auto start = static_cast<std::int64_t>(startSample);
            const std::int64_t end = std::min<std::int64_t>(T, start + static_cast<std::int64_t>(W));
            if (end <= start) continue;
            // The buffer is zeroed first, so any samples copySamples does not write stay zero
            // instead of holding the previous window's audio.
            std::fill(window.begin(), window.end(), 0.0f);
            source.copySamples(window, static_cast<int>(start), static_cast<int>(W));
            // Only end − start counts as the valid length, so the copy into the model input never
            // takes samples beyond the recording.
            fbankInputs_.push_back(x_.prepareFbankInput(window.data(), static_cast<std::size_t>(end - start)));
            windowsRead_ += 1;
            // infos_ and fbankInputs_ grow in step, so batch output i belongs to infos_[i].
            infos_.push_back(
                OfflineChunkBatchInfo{chunk->chunkIndex, offset, frameDuration, std::move(chunk->speakerWeights)});
            // A full batch of L_ windows runs at once; any remainder runs after the stream ends.
            if (fbankInputs_.size() == L_) flushFbank();
        }
        // The order matters: the final filter-bank flush can queue more embeddings, so the PLDA
        // flush must come after it.
        if (!fbankInputs_.empty()) flushFbank();
        if (!pendingEmbeddings_.empty()) flushPlda();
        report();
        // results_ is moved out, so each run object serves one extraction only.
        return std::move(results_);
    }

private:
    void flushFbank() {
        const auto started = Clock::now();
        std::vector<ml::MultiArray> features = x_.runFbankBatch(fbankInputs_);
        fbankSeconds_ += secondsSince(started);
        fbankBatches_ += 1;
        // This count check protects the index pairing of features with infos_ in the loop below.
        if (features.size() != infos_.size())
            throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                            formatNumber(features.size()) + " vs " +
                                                            formatNumber(infos_.size()) + ")");
        for (std::size_t i = 0; i < infos_.size(); ++i) processChunk(infos_[i], features[i]);
        // The cache is cleared after every filter-bank batch. An embedding is therefore reused
        // only for the same local speaker index within the windows of one batch.
        if (skipping_) cache_.clear();
        fbankInputs_.clear();
        infos_.clear();
    }

    // For each local speaker column, this picks a usable mask, resamples it, obtains an embedding
    // and queues it with its frame span and times. Columns that fail any test are counted in
    // emptyMasks_ and produce no record.
    void processChunk(const OfflineChunkBatchInfo& info, const ml::MultiArray& features) {
        const auto& weights = info.speakerWeights;
        const std::size_t F = weights.size();
        // S is taken from the first row, and every other row must match it or processing fails.
        const std::size_t S = F ? weights.front().size() : 0;
        if (F == 0 || S == 0) return;
        for (const auto& row : weights)
            if (row.size() != S)
                throw OfflineDiarizationError::processingFailed(
                    "Speaker weights of chunk " + formatNumber(info.chunkIndex) +
                    " have rows of unequal length (" + formatNumber(S) + " and " + formatNumber(row.size()) + ")");
        // minFrames is the minimum segment duration in frames, rounded up and at least 1. For
        // example, 0.5 s at 0.02 s per frame gives 25. With no usable frame duration it is 1.
        const float minFrames =
            info.frameDuration > 0
                ? static_cast<float>(std::max(1.0, std::ceil(x_.config.embedding.minSegmentDurationSeconds /
                                                             info.frameDuration)))
                : 1.0f;
        std::vector<bool> overlapped(F, false);
        // With excludeOverlap, a frame counts as overlapped when two or more speakers exceed
        // activeWeight. Those frames are zeroed in the clean mask below.
        if (x_.config.embedding.excludeOverlap)
            for (std::size_t f = 0; f < F; ++f) {
                int active = 0;
                for (float w : weights[f]) active += w > activeWeight ? 1 : 0;
                overlapped[f] = active >= 2;
            }

        // Speaker-major layout through the pool: row j is speaker j's mask.
        ml::MultiArray rowMajor = x_.memoryOptimizer->getPooledBuffer(
            "offline_embedding_row_major_" + formatNumber(F) + "_" + formatNumber(S), {F, S},
            ml::MultiArrayDataType::float32);
        ml::MultiArray transposed = x_.memoryOptimizer->getPooledBuffer(
            "offline_embedding_transposed_" + formatNumber(S) + "_" + formatNumber(F), {S, F},
            ml::MultiArrayDataType::float32);
        rowMajor.zeroStorage();
        float* rm = rowMajor.data<float>();
        float* tr = transposed.data<float>();
        const std::size_t rmStride = rowMajor.strides()[0];
        const std::size_t trStride = transposed.strides()[0];
        for (std::size_t f = 0; f < F; ++f) std::copy(weights[f].begin(), weights[f].end(), rm + f * rmStride);
        for (std::size_t j = 0; j < S; ++j)
            for (std::size_t f = 0; f < F; ++f) tr[j * trStride + f] = rm[f * rmStride + j];

        // weightFrameCount is the frame count the embedding model's weights input expects, fixed
        // in the constructor.
        const std::int64_t frameCount = x_.weightFrameCount;
        for (std::size_t j = 0; j < S; ++j) {
            auto stepStart = Clock::now();
            std::vector<float> full(tr + j * trStride, tr + j * trStride + F);
            const float rawSum = sum(full);
            // Writing the test as !(sum > 0) also rejects a NaN sum.
            if (!(rawSum > 0)) {
                emptyMasks_ += 1;
                maskSeconds_ += secondsSince(stepStart);
                continue;
            }
            std::vector<float> clean = full;
            for (std::size_t f = 0; f < F; ++f)
                if (overlapped[f]) clean[f] = 0;
            const float cleanSum = sum(clean);
            // A speaker must keep a non-overlapped weight of at least 20% of the frames. With F =
            // 500 the clean sum must reach 100, or the column counts as empty.
            if (cleanSum < 0.2f * static_cast<float>(F)) {
                emptyMasks_ += 1;
                maskSeconds_ += secondsSince(stepStart);
                continue;
            }
            std::vector<float> chosen;
            float active;
            // The clean mask is used when its weight reaches minFrames. Otherwise the full mask,
            // overlapped frames included, is used and counted as a fallback. For example, with F =
            // 500 and minFrames 125, a clean sum of 110 passes the 20% test but falls back.
            if (cleanSum >= minFrames) {
                chosen = std::move(clean);
                active = cleanSum;
            } else {
                fallbackMasks_ += 1;
                chosen = full;
                active = rawSum;
            }
            maskSeconds_ += secondsSince(stepStart);
            if (!(active > 0)) {
                emptyMasks_ += 1;
                continue;
            }

            const auto resampleStart = Clock::now();
            std::vector<float> resampled;
            // The mask is copied unchanged when F already equals the model's frame count.
            // Otherwise interpolation coefficients are built for this pair of lengths and applied.
            if (frameCount >= 1) {
                if (static_cast<std::int64_t>(F) == frameCount)
                    resampled = chosen;
                else
                    resampled = WeightInterpolation::InterpolationCoefficients(static_cast<std::int64_t>(F), frameCount)
                                    .interpolate(chosen);
            }
            const float resampledSum = sum(resampled);
            resampleSeconds_ += secondsSince(resampleStart);
            // An empty or non-positive resampled mask queues nothing.
            if (resampled.empty() || !(resampledSum > 0)) {
                emptyMasks_ += 1;
                continue;
            }

            std::vector<float> embedding;
            bool reused = false;
            // Reuse requires a cached entry for this speaker index and a ratio from
            // dotAndNormProduct of at least the threshold. The comparison uses the chosen mask,
            // not the resampled one. Masks of different length, or a zero denominator, allow reuse
            // only when the threshold is ≤ 0.
            if (skipping_) {
                auto cached = cache_.find(j);
                if (cached != cache_.end()) {
                    const auto& m = cached->second.mask;
                    bool reuse;
                    if (m.size() == chosen.size()) {
                        const auto [dot, denominator] = dotAndNormProduct(chosen.data(), m.data(), m.size());
                        reuse = denominator > 0 ? dot / denominator >= threshold_ : threshold_ <= 0;
                    } else {
                        reuse = threshold_ <= 0;
                    }
                    if (reuse) {
                        skipped_ += 1;
                        embedding = cached->second.embedding;
                        reused = true;
                    }
                }
            }
            if (!reused) {
                const auto embedStart = Clock::now();
                // Runs the embedding model on this window's shared features with this speaker's
                // weights. The mask and embedding are cached only while skipping is on.
                ml::MultiArray weightsArray = x_.prepareWeightsInput(resampled);
                embedding = x_.runEmbeddingModel(features, weightsArray);
                embeddingSeconds_ += secondsSince(embedStart);
                if (skipping_) cache_[j] = CachedSpeakerEmbedding{chosen, embedding};
            }

            // The span runs from the first to the last frame of the chosen mask above
            // activeWeight, and both ends are 0 when no frame is above it. The end time is
            // exclusive: offset 2.5 s, 0.02 s frames and frames 10..49 give 2.7 s to 3.5 s.
            std::int64_t first = -1, last = -1;
            for (std::size_t f = 0; f < chosen.size(); ++f)
                if (chosen[f] > activeWeight) {
                    if (first < 0) first = static_cast<std::int64_t>(f);
                    last = static_cast<std::int64_t>(f);
                }
            const std::int64_t startFrame = std::max<std::int64_t>(first, 0);
            const std::int64_t endFrame = std::max<std::int64_t>(last, 0);
            valid_ += 1;
            // pendingEmbeddings_ and pendingRecords_ grow together, which flushPlda's size check
            // relies on.
            pendingEmbeddings_.push_back(embedding);
            pendingRecords_.push_back(OfflineEmbeddingPending{
                info.chunkIndex, static_cast<std::int64_t>(j), startFrame, endFrame, std::move(chosen),
                info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(startFrame),
                info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(endFrame + 1), std::move(embedding)});
            // A PLDA flush can happen in the middle of a window once B_ embeddings are queued,
            // independent of filter-bank batching.
            if (pendingEmbeddings_.size() == B_) flushPlda();
            activeTotal_ += static_cast<double>(active);
        }
        // Evaluations count every speaker column, including those rejected above.
        evaluations_ += static_cast<std::int64_t>(S);
    }

    void flushPlda() {
        const auto started = Clock::now();
        // The transform receives the stop token, and it must return one row per queued record.
        std::vector<std::vector<double>> rho = x_.pldaTransform.transform(pendingEmbeddings_, stop_);
        pldaSeconds_ += secondsSince(started);
        pldaBatches_ += 1;
        projected_ += static_cast<std::int64_t>(rho.size());
        if (rho.size() != pendingRecords_.size())
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            formatNumber(pendingRecords_.size()) + ", got " +
                                                            formatNumber(rho.size()) + ")");
        for (std::size_t i = 0; i < pendingRecords_.size(); ++i) {
            auto& p = pendingRecords_[i];
            // Results are appended in queue order, that is by window and then by speaker index
            // within the window.
            results_.push_back(TimedEmbedding{p.chunkIndex, p.speakerIndex, p.startFrame, p.endFrame,
                                              std::move(p.frameWeights), p.startTime, p.endTime,
                                              std::move(p.embedding256), std::move(rho[i])});
        }
        pendingEmbeddings_.clear();
        pendingRecords_.clear();
    }

    void report() const {
        if (valid_ < 1) {
            x_.logger.debug("Embedding extractor produced no valid speaker masks");
        } else {
            x_.logger.debug("Embedding masks generated: " + formatNumber(results_.size()) + " (meanActiveFrames=" +
                            format("%.2f", activeTotal_ / static_cast<double>(valid_)) + ", fallbackMasks=" +
                            formatNumber(fallbackMasks_) + ", emptyMasks=" + formatNumber(emptyMasks_) + ")");
        }
        // The timing line is omitted when nothing was read, evaluated or projected.
        if (windowsRead_ < 1 && evaluations_ < 1 && projected_ < 1) return;
        // Averages are in milliseconds per counted item, and 0 when the count is zero.
        auto per = [](double seconds, std::int64_t count) {
            return format("%.3f", count < 1 ? 0.0 : milliseconds(seconds) / static_cast<double>(count));
        };
        auto total = [](double seconds) { return format("%.2f", milliseconds(seconds)); };
        std::string line = "Embedding timings: fbankTotal=" + total(fbankSeconds_) + "ms (perWindow=" +
                           per(fbankSeconds_, windowsRead_) + "ms), maskPrepTotal=" + total(maskSeconds_) +
                           "ms (perEval=" + per(maskSeconds_, evaluations_) + "ms), resampleTotal=" +
                           total(resampleSeconds_) + "ms (perValid=" + per(resampleSeconds_, valid_) +
                           "ms), embeddingTotal=" + total(embeddingSeconds_) + "ms (perValid=" +
                           per(embeddingSeconds_, valid_) + "ms), pldaTotal=" + total(pldaSeconds_) +
                           "ms (perValid=" + per(pldaSeconds_, valid_) + "ms), batches(fbank=" +
                           formatNumber(fbankBatches_) + ", plda=" + formatNumber(pldaBatches_) + ")";
        if (skipped_ >= 1) line += ", skipped=" + formatNumber(skipped_) + "/" + formatNumber(valid_);
        x_.logger.debug(line);
        // The same line also goes to the shared profiling output.
        OfflineEmbeddingExtractor::emitProfileLog(line);
    }

    const OfflineEmbeddingExtractor& x_;
    std::stop_token stop_;
    std::size_t B_ = 1;
    std::size_t L_ = 1;
    bool skipping_ = false;
    float threshold_ = 0;
    std::vector<TimedEmbedding> results_;
    std::vector<std::vector<float>> pendingEmbeddings_;
    std::vector<OfflineEmbeddingPending> pendingRecords_;
    std::vector<ml::MultiArray> fbankInputs_;
    std::vector<OfflineChunkBatchInfo> infos_;
    std::map<std::size_t, CachedSpeakerEmbedding> cache_;
    std::int64_t windowsRead_ = 0, fbankBatches_ = 0, evaluations_ = 0, emptyMasks_ = 0, fallbackMasks_ = 0;
    std::int64_t skipped_ = 0, valid_ = 0, pldaBatches_ = 0, projected_ = 0;
    double activeTotal_ = 0;
    double fbankSeconds_ = 0, maskSeconds_ = 0, resampleSeconds_ = 0, embeddingSeconds_ = 0, pldaSeconds_ = 0;
};

}  // namespace

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<ml::Model> fbank,
                                                     std::shared_ptr<ml::Model> embedding, PLDATransform transform,
                                                     OfflineDiarizerConfig configuration)
    : fbankModel(std::move(fbank)),
      embeddingModel(std::move(embedding)),
      pldaTransform(std::move(transform)),
      config(std::move(configuration)) {
    // Each required input and output is checked here, and any one missing throws modelNotLoaded
    // before the extractor can be used.
    const ml::ModelDescription& fd = fbankModel->description();
    const ml::ModelDescription& ed = embeddingModel->description();
    const ml::FeatureDescription* audio = fd.input(fbankInputName);
    if (!audio || !audio->multiArrayConstraint)
        missing(logger, "FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const std::int64_t N = config.samplesPerWindow();
    // The sample count is the smaller of the configured window and the model's resolved input
    // length, and at least 1. For example, a window of 160000 samples and a model dimension of
    // 80000 give 80000.
    audioSampleCount = std::max<std::int64_t>(1, std::min(N, resolveElementCount(audio->multiArrayConstraint, N)));
    // Model dimensions below 1 are filled from the fallback [1,…,audioSampleCount], which has rank
    // at least 3.
    fbankInputShape = sanitizedShape(
        audio->multiArrayConstraint,
        fallbackShape(std::max<std::int64_t>(3, dimensionHint(audio->multiArrayConstraint)), audioSampleCount));

    const ml::FeatureDescription* out = fd.output(fbankOutputName);
    if (!out || out->type != ml::FeatureType::multiArray) missing(logger, "FBANK model missing `fbank_features` multiarray output");
    const ml::FeatureDescription* features = ed.input(fbankFeatureName);
    if (!features || features->type != ml::FeatureType::multiArray)
        missing(logger, "Embedding model missing `fbank_features` multiarray input");
    const ml::FeatureDescription* weights = ed.input(weightInputName);
    if (!weights || !weights->multiArrayConstraint)
        missing(logger, "Embedding model missing `weights` multiarray input");
    // The weight frame count comes from the model's shape, with 589 used when no dimension is
    // fixed.
    weightFrameCount = std::max<std::int64_t>(1, resolveElementCount(weights->multiArrayConstraint, 589));
    weightInputShape = sanitizedShape(
        weights->multiArrayConstraint,
        fallbackShape(std::max<std::int64_t>(2, dimensionHint(weights->multiArrayConstraint)), weightFrameCount));
    // The batch size is clamped to [1,32]; 64 gives 32.
    modelBatchLimit = std::min<std::int64_t>(32, std::max<std::int64_t>(1, config.embedding.batchSize));
    if (!ed.output(embeddingOutputName)) missing(logger, "Embedding model missing `embedding` multiarray output");

    logger.debug("Offline embedding configured with FBANK input " + fbankInputName + "[" + joined(fbankInputShape) +
                 "] → " + fbankOutputName + "; embedding consumes " + fbankFeatureName + " + " + weightInputName +
                 "[" + joined(weightInputShape) + "] (frames=" + formatNumber(weightFrameCount) +
                 "), maxBatch=" + formatNumber(modelBatchLimit) + ", output=" + embeddingOutputName);
}

// Returns the last dimension if it is ≥ 1, otherwise the second-to-last if it is ≥ 1, otherwise
// the fallback. For example, [1,80,-1] gives 80, and [-1] gives the fallback.
std::int64_t OfflineEmbeddingExtractor::resolveElementCount(const std::optional<ml::MultiArrayConstraint>& constraint,
                                                            std::int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// The rank comes from the first enumerated shape, else from the fixed shape, else from the number
// of size ranges. Without a constraint it is 0.
std::int64_t OfflineEmbeddingExtractor::dimensionHint(const std::optional<ml::MultiArrayConstraint>& constraint) {
    if (!constraint) return 0;
    if (!constraint->enumeratedShapes.empty() && !constraint->enumeratedShapes.front().empty())
        return static_cast<std::int64_t>(constraint->enumeratedShapes.front().size());
    if (!constraint->shape.empty()) return static_cast<std::int64_t>(constraint->shape.size());
    return static_cast<std::int64_t>(constraint->sizeRanges.size());
}

// The source is the first enumerated shape, else the fixed shape, else each range's lower bound. A
// dimension below 1 takes the fallback entry at the same index, or the last fallback entry past
// its end, and every result is at least 1. For example, source [1,-1,-1] with fallback
// [1,1,160000] gives [1,1,160000].
ml::Shape OfflineEmbeddingExtractor::sanitizedShape(const std::optional<ml::MultiArrayConstraint>& constraint,
                                                    const std::vector<std::int64_t>& fallback) {
    std::vector<std::int64_t> source;
    if (constraint) {
        if (!constraint->enumeratedShapes.empty() && !constraint->enumeratedShapes.front().empty())
            source = constraint->enumeratedShapes.front();
        else if (!constraint->shape.empty())
            source = constraint->shape;
        else
            for (const auto& r : constraint->sizeRanges) source.push_back(r.lower);
    }
    ml::Shape shape;
    if (source.empty()) {
        for (auto v : fallback) shape.push_back(static_cast<std::size_t>(std::max<std::int64_t>(1, v)));
        return shape;
    }
    for (std::size_t i = 0; i < source.size(); ++i) {
        std::int64_t v = source[i];
        if (v < 1) v = i < fallback.size() ? fallback[i] : (fallback.empty() ? 1 : fallback.back());
        shape.push_back(static_cast<std::size_t>(std::max<std::int64_t>(1, v)));
    }
    return shape;
}

ml::MultiArray OfflineEmbeddingExtractor::prepareFbankInput(const float* chunkPointer, std::size_t length) const {
    ml::MultiArray input = memoryOptimizer->createAlignedArray(fbankInputShape, ml::MultiArrayDataType::float32);
    // At most the smallest of the array's element count, audioSampleCount and the valid length is
    // copied, starting at element 0.
    const std::size_t n = std::min({input.count(), static_cast<std::size_t>(audioSampleCount), length});
    memoryOptimizer->optimizedCopy(std::span<const float>(chunkPointer, n), input, 0, true);
    return input;
}

// Builds one provider per audio array and makes a single batched predictions call. An empty input
// returns no features without calling the model.
std::vector<ml::MultiArray> OfflineEmbeddingExtractor::runFbankBatch(const std::vector<ml::MultiArray>& audioArrays) const {
    std::vector<ml::MultiArray> features;
    if (audioArrays.empty()) return features;
    std::vector<std::shared_ptr<const ml::FeatureProvider>> providers;
    providers.reserve(audioArrays.size());
    for (const auto& a : audioArrays)
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            ml::FeatureMap{{fbankInputName, ml::FeatureValue(a)}}));
    const std::vector<ml::DictionaryFeatureProvider> results =
        fbankModel->predictions(ml::ArrayBatchProvider(std::move(providers)));
    // Both the result count and each result's multiarray output are checked, so the caller can
    // pair output i with input i.
    if (results.size() != audioArrays.size())
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + formatNumber(results.size()) +
                                                        " outputs for " + formatNumber(audioArrays.size()) + " inputs");
    features.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto value = results[i].featureValue(fbankOutputName);
        if (!value || !value->multiArrayValue())
            throw OfflineDiarizationError::processingFailed("FBANK model missing " + fbankOutputName +
                                                            " output at batch index " + formatNumber(i));
        features.push_back(*value->multiArrayValue());
    }
    return features;
}

ml::MultiArray OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
    ml::MultiArray input = memoryOptimizer->createAlignedArray(weightInputShape, ml::MultiArrayDataType::float32);
    // The copy is limited by the array size, weightFrameCount and the mask length, whichever is
    // smallest.
    const std::size_t n = std::min({input.count(), static_cast<std::size_t>(weightFrameCount), weights.size()});
    memoryOptimizer->optimizedCopy(std::span<const float>(weights.data(), n), input, 0, true);
    return input;
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const ml::MultiArray& fbankFeatures,
                                                                const ml::MultiArray& weightsArray) const {
    // Both inputs go to a single prediction, and the named output is returned as a flat float
    // vector.
    ZeroCopyDiarizerFeatureProvider provider(ml::FeatureMap{{fbankFeatureName, ml::FeatureValue(fbankFeatures)},
                                                            {weightInputName, ml::FeatureValue(weightsArray)}});
    const ml::DictionaryFeatureProvider output = embeddingModel->prediction(provider);
    auto value = output.featureValue(embeddingOutputName);
    if (!value || !value->multiArrayValue())
        throw OfflineDiarizationError::processingFailed("Embedding model missing " + embeddingOutputName + " output");
    return value->multiArrayValue()->toVector<float>();
}

// Runs both models once on zero audio and zero weights and discards the result. Only a missing
// filter-bank output is reported as an error.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
    ml::MultiArray zeros = memoryOptimizer->createAlignedArray(fbankInputShape, ml::MultiArrayDataType::float32);
    std::vector<ml::MultiArray> features = runFbankBatch({zeros});
    if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    (void)runEmbeddingModel(features.front(),
                            prepareWeightsInput(std::vector<float>(static_cast<std::size_t>(weightFrameCount), 0.0f)));
}

void OfflineEmbeddingExtractor::emitProfileLog(const std::string& message) {
    // The profiling logger is created on the first call and shared by every later one.
    static const AppLogger profilingLogger("OfflineEmbedding");
    writeProfilingLine(message, profilingLogger);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
    return extractEmbeddings(ArrayAudioSampleSource(audio), segmentation, std::move(stop));
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
    std::int64_t next = 0;
    const double windowSeconds = config.segmentation.windowDurationSeconds;
    // The lambda captures `next` and `segmentation` by reference, so the stream is valid only
    // during this call. Chunks with no weights, or with an index past the weights, are skipped. A
    // missing offset becomes index × window length, and logProbs and weights are copied because
    // the segmentation is const.
    SegmentationChunkStream stream = [&]() -> std::optional<SegmentationChunk> {
        while (next < segmentation.numChunks) {
            const auto i = static_cast<std::size_t>(next++);
            if (i >= segmentation.speakerWeights.size() || segmentation.speakerWeights[i].empty()) continue;
            SegmentationChunk chunk;
            chunk.chunkIndex = static_cast<std::int64_t>(i);
            chunk.chunkOffsetSeconds = i < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[i]
                                                                            : windowSeconds * static_cast<double>(i);
            chunk.frameDuration = segmentation.frameDuration;
            if (i < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[i];
            chunk.speakerWeights = segmentation.speakerWeights[i];
            return chunk;
        }
        return std::nullopt;
    };
    return extractEmbeddings(audioSource, stream, std::move(stop));
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationChunkStream& stream,
                                                                         std::stop_token stop) const {
    // A fresh ExtractionRun per call keeps batches, cache and counters from leaking between calls.
    return withCancellation(stop, [&] { return ExtractionRun(*this, stop).run(audioSource, stream); });
}

}  // namespace sonorin

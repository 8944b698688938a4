/*
 * Runs speaker diarization over a whole recording, from model loading to timed speaker segments.
 * Models are loaded on demand or by `prepareModels`, with one purge-and-reload retry, and are then
 * warmed up on silent input. In `process`, a segmentation thread sends windows through a channel
 * to an embedding thread. Once both are joined, the caller's thread clusters the embeddings and
 * rebuilds segments. Clustering trains agglomerative and VBx clustering on the finite embeddings
 * only, derives centroids from the VBx result or the initial labels, and then assigns every
 * embedding to its nearest centroid by cosine similarity.
 */
#include "Sonorin/Diarization/Offline/OfflineDiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Platform/Core/Channel.h"
#include "Platform/Core/NumberFormat.h"
#include "Sonorin/Diarization/Offline/Clustering.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizationError.h"
#include "Sonorin/Diarization/Offline/OfflineEmbeddingExtractor.h"
#include "Sonorin/Diarization/Offline/OfflineReconstruction.h"
#include "Sonorin/Diarization/Offline/OfflineUtilities.h"
#include "Sonorin/Diarization/Offline/OfflineSegmentationProcessor.h"
#include "Sonorin/Diarization/Offline/VBxClustering.h"
#include "Sonorin/Shared/ANEMemory.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/Shared/FeatureProviders.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"

namespace sonorin {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::format;
using platform::formatNumber;

namespace {

using Clock = std::chrono::steady_clock;

// Rethrows the stored exception only to read its message, so a `std::exception_ptr` can be logged;
// anything not derived from `std::exception` reads as "unknown error".
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Returns true for an empty vector, because `all_of` over an empty range is true, so an empty
// embedding counts as usable for training.
bool allFinite(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// JSON has no literal for NaN or infinity, so a non-finite value aborts the whole export instead
// of producing a file that cannot be parsed.
template <class T>
void appendNumber(std::string& out, T value) {
    if (!std::isfinite(value))
        throw std::domain_error("Unable to encode " + formatNumber(value) + " in the embedding export");
    out += formatNumber(value);
}

}  // namespace

// Stores the configuration only; no models are held until `initialize`, `prepareModels` or the
// first `process` call.
OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

// Replaces any held set without warming it up, so a later `prepareModels` call without
// `forceRedownload` returns early.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

// The folder name is the repository name with a trailing "-coreml" removed, e.g. "name-coreml"
// becomes "name"; other names are used unchanged.
void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& base) {
    std::string folder(sonorin::name(Repo::diarizer));
    const std::string suffix = "-coreml";
    if (folder.size() >= suffix.size() && folder.compare(folder.size() - suffix.size(), suffix.size(), suffix) == 0)
        folder.erase(folder.size() - suffix.size());
    const fs::path target = base / folder;
    std::error_code ec;
    // `symlink_status` treats a dangling symlink as existing, so it is still removed. A stat error
    // yields an unknown status, which `exists` reports as false, so nothing is deleted.
    if (!fs::exists(fs::symlink_status(target, ec))) return;
    fs::remove_all(target);  // throws the file system's error
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<ml::ModelConfiguration>& /*configuration*/,
                                           bool forceRedownload) {
    // A held set is reused unless a reload is forced; a forced reload always purges first, even
    // when nothing is held.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const fs::path base = (directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory()).lexically_normal();
    // A failed forced purge only warns; the load below then runs against whatever is still on
    // disk.
    if (forceRedownload) {
        try {
            purgeDiarizerRepo(base);
        } catch (const std::exception& e) {
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + e.what());
        }
    }
    // Keeps the first failure unchanged, so offline mode can rethrow the original error instead of
    // a later one.
    std::exception_ptr first;
    try {
        OfflineDiarizerModels set = OfflineDiarizerModels::load(base);
        // `models_` is assigned before the warm-up, so the set stays held even if warming fails;
        // `prewarmModelsIfNeeded` logs its own `std::exception` failures and swallows them.
        models_ = set;
        logger_.info("Offline diarizer models initialized");
        prewarmModelsIfNeeded(set);
        logger_.info("Offline diarizer models loaded from " + base.string());
        return;
    } catch (...) {
        first = std::current_exception();
    }
    logger_.error("Initial offline diarizer model load failed: " + describe(first));
    // Offline, the repository could never be fetched again: keep it and report the load.
    if (DownloadUtils::enforceOffline()) std::rethrow_exception(first);
    logger_.info("Attempting fallback download and compilation");
    // The repository is purged again before the second load, even if a forced reload already
    // purged it above.
    try {
        purgeDiarizerRepo(base);
    } catch (const std::exception& e) {
        logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + e.what());
    }
    try {
        OfflineDiarizerModels set = OfflineDiarizerModels::load(base);
        models_ = set;
        logger_.info("Offline diarizer models initialized");
        prewarmModelsIfNeeded(set);
        logger_.info("Fallback download + compile completed in " + format("%.2f", set.compilationDuration) + "s at " +
                     base.string());
    } catch (const std::exception& e) {
        logger_.error(std::string("Fallback offline diarizer model load failed: ") + e.what());
        throw;
    }
}

// The two warm-up stages are timed and guarded separately, so a failure in segmentation does not
// prevent warming the embedding stack.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    auto started = Clock::now();
    try {
        prewarmSegmentationModel(*models.segmentationModel);
        logger_.debug("Segmentation model prewarmed in " + format("%.3f", secondsSince(started)) + "s");
    } catch (const std::exception& e) {
        logger_.debug(std::string("Segmentation prewarm skipped: ") + e.what());
    }
    started = Clock::now();
    try {
        prewarmEmbeddingStack(models);
        logger_.debug("Embedding stack prewarmed in " + format("%.3f", secondsSince(started)) + "s");
    } catch (const std::exception& e) {
        logger_.debug(std::string("Embedding prewarm skipped: ") + e.what());
    }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const ml::Model& model) const {
    // The window is clamped to at least one sample, so a zero or negative `samplesPerWindow` still
    // gives a valid [1, 1, 1] input shape.
    const auto window = static_cast<std::size_t>(std::max<std::int64_t>(1, config_.samplesPerWindow()));
    ml::MultiArray silence({1, 1, window}, ml::MultiArrayDataType::float32);
    // The buffer is explicitly zeroed so the warm-up input is silence.
    silence.zeroStorage();
    ZeroCopyDiarizerFeatureProvider provider(ml::FeatureMap{{"audio", ml::FeatureValue(silence)}});
    prefetchToNeuralEngine(silence);
    (void)model.prediction(provider);
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                        PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    const auto window = static_cast<std::size_t>(std::max<std::int64_t>(1, config_.samplesPerWindow()));
    // A synthetic segmentation with one chunk, one frame and one speaker, whose weight is 1 and
    // log-probability 0. This gives the extractor exactly one speaker to embed from the silent
    // window.
    SegmentationOutput one;
    one.logProbs = {{{0.0f}}};
    one.speakerWeights = {{{1.0f}}};
    one.numChunks = 1;
    one.numFrames = 1;
    one.numSpeakers = 1;
    one.chunkOffsets = {0.0};
    // The single frame spans the whole window; the 1 ms floor keeps a zero or negative window
    // duration from giving a frame of no length.
    one.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    (void)extractor.extractEmbeddings(std::vector<float>(window, 0.0f), one);
}

DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio,
                                                  const ProgressCallback& progressCallback) {
    // In-memory samples have no loading step, so the loading time is reported as 0.
    return process(ArrayAudioSampleSource(audio), 0.0, progressCallback);
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& file, const ProgressCallback& progressCallback) {
    // If building the source throws, the try block is never entered and there is nothing to clean
    // up. Once it is built, `cleanup` runs on both the success path and the failure path.
    AudioSourceFactory factory;
    AudioSourceFactory::Result made =
        factory.makeDiskBackedSource(file, static_cast<int>(config_.segmentation.sampleRate));
    try {
        DiarizationResult result = process(made.source, made.loadDuration, progressCallback);
        made.source.cleanup();
        return result;
    } catch (...) {
        made.source.cleanup();
        throw;
    }
}

DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback) {
    // The configuration is validated before any model loading or thread start.
    config_.validate();
    if (!models_) prepareModels();
    // Guards against `prepareModels` returning without a held set.
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    // A local copy is taken before the threads start, so both threads read this copy and not the
    // member.
    const OfflineDiarizerModels models = *models_;
    const auto runStart = Clock::now();

    const std::int64_t sampleCount = audioSource.sampleCount();
    const std::int64_t step = config_.samplesPerStep();
    // The estimate is ceil(max(0, samples) / step), with a minimum of 1. For example, 48000
    // samples with a step of 16000 gives (48000 + 15999) / 16000 = 3; an empty source gives 0,
    // raised to 1.
    const std::int64_t estimated = std::max<std::int64_t>(1, (std::max<std::int64_t>(0, sampleCount) + step - 1) / step);

    // Segmentation sends each window here as it is produced, and the embedding thread receives
    // them, so the two stages overlap in time.
    platform::Channel<SegmentationChunk> chunks;
    std::optional<SegmentationOutput> segmentation;
    double segmentationSeconds = 0;
    std::exception_ptr segmentationError;
    std::vector<TimedEmbedding> timedEmbeddings;
    double embeddingSeconds = 0;
    std::exception_ptr embeddingError;
    // Each thread gets its own copy of the configuration, so neither reads `config_` while the
    // other runs.
    const OfflineDiarizerConfig segmentationConfig = config_;
    const OfflineDiarizerConfig embeddingConfig = config_;

    {
        // Both threads capture the locals by reference. The enclosing block joins both threads
        // before any result or error variable is read.
        std::jthread segmentationThread([&] {
            try {
                OfflineSegmentationProcessor processor;
                const auto started = Clock::now();
                SegmentationOutput output = processor.process(
                    audioSource, *models.segmentationModel, segmentationConfig,
                    [&](const SegmentationChunk& chunk) {
                        // Progress is reported on the segmentation thread as the 1-based window
                        // index against the estimate.
                        if (progressCallback) progressCallback(chunk.chunkIndex + 1, estimated);
                        // If the channel rejects a window, the processor is told to stop early
                        // instead of segmenting windows nobody will receive.
                        return chunks.send(chunk) ? SegmentationChunkContinuation::proceed
                                                  : SegmentationChunkContinuation::stop;
                    });
                // The channel is closed only after the processor returns, which marks the end of
                // the windows for the receiver. `segmentation` is set afterwards and is read only
                // after the join.
                chunks.close();
                segmentationSeconds = secondsSince(started);
                segmentation = std::move(output);
            } catch (...) {
                segmentationError = std::current_exception();
                // On failure the channel is failed with this error rather than closed, passing the
                // error to the receiving side.
                chunks.fail(segmentationError);
            }
        });
        std::jthread embeddingThread([&] {
            try {
                OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                    PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                                    embeddingConfig);
                const auto started = Clock::now();
                // The extractor pulls windows through `receive` and reads the same `audioSource`
                // as the segmentation thread, at the same time.
                timedEmbeddings = extractor.extractEmbeddings(audioSource, [&] { return chunks.receive(); });
                embeddingSeconds = secondsSince(started);
            } catch (...) {
                embeddingError = std::current_exception();
            }
        });
        segmentationThread.join();
        embeddingThread.join();
    }
    // A segmentation error takes precedence; if both threads failed, only the segmentation error
    // reaches the caller.
    if (segmentationError) std::rethrow_exception(segmentationError);
    if (embeddingError) std::rethrow_exception(embeddingError);

    logger_.debug("Segmentation completed in " + formatNumber(segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + formatNumber(timedEmbeddings.size()) + " vectors in " +
                  formatNumber(embeddingSeconds) + "s (async)");
    const PLDATransform transform(models.pldaRhoModel, models.pldaPsi);
    // When no embeddings were produced, the run fails with no-speech instead of clustering an
    // empty set.
    if (timedEmbeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

    std::vector<std::vector<double>> embeddingFeatures;
    std::vector<std::vector<double>> rhoFeatures;
    embeddingFeatures.reserve(timedEmbeddings.size());
    rhoFeatures.reserve(timedEmbeddings.size());
    for (const auto& t : timedEmbeddings) {
        // The float embeddings are widened to double for clustering; `rho128` is copied as it is.
        embeddingFeatures.emplace_back(t.embedding256.begin(), t.embedding256.end());
        rhoFeatures.push_back(t.rho128);
    }

    const auto clusteringStart = Clock::now();
    ClusteringOutcome clustering = cluster(timedEmbeddings, embeddingFeatures, rhoFeatures, *segmentation, transform);
    const double clusteringSeconds = secondsSince(clusteringStart);

    // `std::map` orders the histogram by cluster label, e.g. "[0: 12, 1: 5]"; the `counts.size() >
    // 1` test adds a separator only after the first entry.
    std::map<std::int64_t, std::int64_t> histogram;
    for (auto a : clustering.assignments) histogram[a] += 1;
    std::string counts = "[";
    for (const auto& [cluster, count] : histogram)
        counts += (counts.size() > 1 ? ", " : "") + formatNumber(cluster) + ": " + formatNumber(count);
    counts += "]";
    logger_.debug("Clustering completed in " + formatNumber(clusteringSeconds) + "s with " +
                  formatNumber(clustering.centroids.size()) + " centroids (assignment histogram: " + counts + ")");

    const OfflineReconstruction reconstruction{config_, AppLogger("OfflineReconstruction")};
    DiarizationResult result;
    // Segments are rebuilt from the window-by-local-speaker label matrix and the centroids; the
    // speaker database is then derived from those segments.
    result.segments = reconstruction.buildSegments(*segmentation, clustering.chunkAssignments, clustering.centroids);
    result.speakerDatabase = OfflineReconstruction::buildSpeakerDatabase(result.segments);

    // The export runs before the chunk embeddings are attached. A failed export throws, and the
    // diarization result is discarded.
    if (config_.export_.embeddingsPath)
        exportEmbeddings(timedEmbeddings, clustering.assignments, *config_.export_.embeddingsPath);
    if (config_.exposeChunkEmbeddings)
        result.chunkEmbeddings = buildPublicChunkEmbeddings(timedEmbeddings, clustering.assignments, logger_);

    const double total = secondsSince(runStart);
    // Segmentation and embedding overlap in time, so their sum can exceed the wall time. The
    // remainder is therefore clamped: a total of 10 s with 6 + 7 + 1 s of stages gives −4,
    // reported as 0.
    const double post = std::max(0.0, total - segmentationSeconds - embeddingSeconds - clusteringSeconds);
    result.timings = PipelineTimings(models.compilationDuration, audioLoadingSeconds, segmentationSeconds,
                                     embeddingSeconds, clusteringSeconds, post);
    return result;
}

OfflineDiarizerManager::ClusteringOutcome OfflineDiarizerManager::cluster(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<std::vector<double>>& embeddingFeatures,
    const std::vector<std::vector<double>>& rhoFeatures, const SegmentationOutput& segmentation,
    const PLDATransform& transform) const {
    // Training uses only finite embeddings, but the assignment below covers every embedding,
    // including the ones left out here.
    const std::vector<std::size_t> training = selectTrainingEmbeddings(timedEmbeddings);
    std::vector<std::vector<double>> trainingFeatures, trainingRho;
    trainingFeatures.reserve(training.size());
    trainingRho.reserve(training.size());
    for (auto i : training) {
        trainingFeatures.push_back(embeddingFeatures[i]);
        trainingRho.push_back(rhoFeatures[i]);
    }
    logger_.debug("Clustering will use " + formatNumber(training.size()) + "/" + formatNumber(timedEmbeddings.size()) +
                  " embeddings (NaN filtered)");

    std::vector<std::int64_t> initial;
    // A single embedding cannot be merged agglomeratively, so it gets label 0 directly.
    if (training.size() == 1) {
        initial = {0};
    } else {
        const AHCClustering ahc;
        initial = ahc.cluster(trainingFeatures, config_.clustering.threshold);
    }
    std::optional<SpeakerCountConstraints> constraints;
    const auto& c = config_.clustering;
    // Constraints are resolved only when at least one speaker count is configured, and they are
    // resolved against the training count, not the total count.
    if (c.numSpeakers || c.minSpeakers || c.maxSpeakers)
        constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(training.size()), c.numSpeakers,
                                                       c.minSpeakers, c.maxSpeakers);
    const VBxClustering vbx{config_, transform.psi};
    const VBxOutput output = vbx.refineWithConstraints(trainingRho, trainingFeatures, initial, constraints);

    ClusteringOutcome outcome;
    outcome.centroids = computeCentroids(trainingFeatures, output, initial);
    // If no centroid could be derived, a single centroid, the mean of all embeddings, is used, so
    // every embedding gets label 0.
    if (outcome.centroids.empty()) outcome.centroids = computeFallbackCentroids(embeddingFeatures);
    outcome.assignments = assignEmbeddings(embeddingFeatures, outcome.centroids);
    // `clusterCount` bounds the labels written into the window matrix to the centroid range.
    outcome.chunkAssignments = buildChunkAssignments(segmentation, timedEmbeddings, outcome.assignments,
                                                     static_cast<std::int64_t>(outcome.centroids.size()));
    return outcome;
}

std::vector<std::size_t> OfflineDiarizerManager::selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timed) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < timed.size(); ++i)
        if (allFinite(timed[i].embedding256)) indices.push_back(i);
    // If no embedding is finite, every index is used rather than none, so clustering still
    // receives input.
    if (indices.empty())
        for (std::size_t i = 0; i < timed.size(); ++i) indices.push_back(i);
    return indices;
}

std::vector<std::vector<double>> OfflineDiarizerManager::computeCentroids(
    const std::vector<std::vector<double>>& training, const VBxOutput& vbx, const std::vector<std::int64_t>& initial) {
    if (training.empty()) return {};
    const std::size_t D = training.front().size();
    // When VBx adjusted its result to meet the constraints, its own centroids are used unchanged.
    if (vbx.wasAdjusted && !vbx.centroids.empty()) return vbx.centroids;
    if (!vbx.gamma.empty() && !vbx.pi.empty()) {
        std::vector<std::size_t> active;
        // Only speakers with a prior above 1e-7 get a centroid, in their VBx order. A centroid's
        // position in the output is therefore its label, not the VBx speaker index.
        for (std::size_t s = 0; s < vbx.pi.size(); ++s)
            if (vbx.pi[s] > 1e-7) active.push_back(s);
        if (!active.empty()) {
            std::vector<std::vector<double>> centroids;
            // Only rows present in both `training` and `gamma` are used, so a length mismatch
            // shortens the sum instead of reading out of range.
            const std::size_t rows = std::min(training.size(), vbx.gamma.size());
            for (auto s : active) {
                std::vector<double> sum(D, 0.0);
                double weight = 0;
                for (std::size_t t = 0; t < rows; ++t) {
                    if (s >= vbx.gamma[t].size()) continue;
                    const double w = vbx.gamma[t][s];
                    // `!(w > 0)` skips zero, negative and NaN responsibilities alike.
                    if (!(w > 0)) continue;
                    // Weighted mean: weights 0.5 and 0.5 on [1, 0] and [0, 1] give the sum [0.5,
                    // 0.5] and weight 1, so the centroid is [0.5, 0.5].
                    for (std::size_t d = 0; d < D && d < training[t].size(); ++d) sum[d] += w * training[t][d];
                    weight += w;
                }
                // An active speaker with no positive weight still keeps its slot, with an all-zero
                // centroid. Against a zero centroid, the cosine similarity in `assignEmbeddings`
                // is 0.
                if (weight > 0)
                    for (auto& v : sum) v /= weight;
                else
                    std::fill(sum.begin(), sum.end(), 0.0);
                centroids.push_back(std::move(sum));
            }
            return centroids;
        }
    }
    // Falls back to the means of the initial agglomerative clusters.
    return computeCentroidsFromClusters(training, initial);
}

std::vector<std::vector<double>> OfflineDiarizerManager::computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<std::int64_t>& clusters) {
    // A label count that does not match the embedding count yields no centroids, and `cluster`
    // then falls back to the global mean.
    if (embeddings.empty() || clusters.size() != embeddings.size()) return {};
    std::map<std::int64_t, std::pair<std::vector<double>, std::size_t>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        // Each cluster takes its dimension from its first member. Longer later members add only to
        // the leading dimensions.
        auto& [sum, count] = sums[clusters[i]];
        if (sum.empty()) sum.assign(embeddings[i].size(), 0.0);
        for (std::size_t d = 0; d < sum.size() && d < embeddings[i].size(); ++d) sum[d] += embeddings[i][d];
        count += 1;
    }
    std::vector<std::vector<double>> centroids;
    // Centroids come out in ascending label order: labels {3, 0, 3} give [mean of label 0, mean of
    // label 3].
    for (auto& [label, entry] : sums) {
        for (auto& v : entry.first) v /= static_cast<double>(entry.second);
        centroids.push_back(std::move(entry.first));
    }
    return centroids;
}

std::vector<std::vector<double>> OfflineDiarizerManager::computeFallbackCentroids(
    const std::vector<std::vector<double>>& vectors) {
    if (vectors.empty()) return {};
    // The mean takes the dimension of the first vector; shorter vectors contribute only to their
    // leading dimensions.
    std::vector<double> mean(vectors.front().size(), 0.0);
    for (const auto& v : vectors)
        for (std::size_t d = 0; d < mean.size() && d < v.size(); ++d) mean[d] += v[d];
    for (auto& m : mean) m /= static_cast<double>(vectors.size());
    return {std::move(mean)};
}

std::vector<std::int64_t> OfflineDiarizerManager::assignEmbeddings(const std::vector<std::vector<double>>& features,
                                                                   const std::vector<std::vector<double>>& centroids) {
    if (features.empty()) return {};
    // With no centroids, every feature gets label 0.
    if (centroids.empty()) return std::vector<std::int64_t>(features.size(), 0);
    // Scales a vector to unit length, leaving an all-zero vector unchanged. A NaN sum of squares
    // passes the `!(ss <= 0)` test and makes every component NaN.
    auto unit = [](std::vector<double> v) {
        double ss = 0;
        for (double x : v) ss += x * x;
        if (!(ss <= 0)) {
            const double inv = 1.0 / std::sqrt(ss);
            for (auto& x : v) x *= inv;
        }
        return v;
    };
    std::vector<std::vector<double>> units;
    units.reserve(centroids.size());
    for (const auto& c : centroids) units.push_back(unit(c));
    std::vector<std::int64_t> out;
    out.reserve(features.size());
    for (const auto& f : features) {
        const std::vector<double> v = unit(f);
        double best = -std::numeric_limits<double>::infinity();
        std::int64_t index = 0;
        for (std::size_t k = 0; k < units.size(); ++k) {
            double similarity = 0;
            // A centroid whose dimension differs from the feature scores similarity 0.
            if (units[k].size() == v.size() && !v.empty())
                for (std::size_t d = 0; d < v.size(); ++d) similarity += v[d] * units[k][d];
            // The strict `>` keeps the first centroid on ties. A NaN similarity never wins, so a
            // NaN embedding ends up with label 0.
            if (similarity > best) {
                best = similarity;
                index = static_cast<std::int64_t>(k);
            }
        }
        out.push_back(index);
    }
    return out;
}

std::vector<std::vector<std::int64_t>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timed,
    const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
    const auto chunks = static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numChunks));
    const auto speakers = static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers));
    // Every cell starts at −2, and it stays −2 when no in-range embedding labels it.
    std::vector<std::vector<std::int64_t>> matrix(chunks, std::vector<std::int64_t>(speakers, -2));
    // Embeddings whose window, speaker or label is out of range are skipped. A later embedding for
    // the same cell overwrites an earlier one.
    for (std::size_t i = 0; i < timed.size() && i < assignments.size(); ++i) {
        const auto& t = timed[i];
        const auto a = assignments[i];
        if (t.chunkIndex < 0 || t.chunkIndex >= segmentation.numChunks) continue;
        if (t.speakerIndex < 0 || t.speakerIndex >= segmentation.numSpeakers) continue;
        if (a < 0 || a >= clusterCount) continue;
        matrix[static_cast<std::size_t>(t.chunkIndex)][static_cast<std::size_t>(t.speakerIndex)] = a;
    }
    return matrix;
}

std::vector<ChunkEmbedding> OfflineDiarizerManager::buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timed, const std::vector<std::int64_t>& assignments, const AppLogger& logger) {
    // A count mismatch yields no chunk embeddings at all rather than a pairing that could be
    // misaligned.
    if (timed.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + formatNumber(timed.size()) + ") " +
                       "!= assignments.count (" + formatNumber(assignments.size()) +
                       "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> out;
    out.reserve(timed.size());
    for (std::size_t i = 0; i < timed.size(); ++i) {
        const auto& t = timed[i];
        ChunkEmbedding e;
        // The public IDs are 1-based: label 0 becomes "S1" and label 2 becomes "S3".
        e.speakerId = "S" + formatNumber(assignments[i] + 1);
        e.chunkIndex = t.chunkIndex;
        e.speakerIndex = t.speakerIndex;
        e.startTimeSeconds = t.startTime;
        e.endTimeSeconds = t.endTime;
        e.embedding256 = t.embedding256;
        e.rho128 = t.rho128;
        out.push_back(std::move(e));
    }
    return out;
}

std::string OfflineDiarizerManager::encodeExport(const std::vector<TimedEmbedding>& embeddings,
                                                 const std::vector<std::int64_t>& assignments) {
    // An empty input encodes as "[]". Each object carries its window, speaker, frame range, times,
    // both vectors and its cluster.
    std::string out = "[";
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        if (i) out += ",";
        out += "{\"chunkIndex\":" + formatNumber(e.chunkIndex) + ",\"speakerIndex\":" + formatNumber(e.speakerIndex) +
               ",\"startFrame\":" + formatNumber(e.startFrame) + ",\"endFrame\":" + formatNumber(e.endFrame) +
               ",\"startTime\":";
        appendNumber(out, e.startTime);
        out += ",\"endTime\":";
        appendNumber(out, e.endTime);
        out += ",\"embedding256\":[";
        for (std::size_t k = 0; k < e.embedding256.size(); ++k) {
            if (k) out += ",";
            appendNumber(out, e.embedding256[k]);
        }
        out += "],\"rho128\":[";
        for (std::size_t k = 0; k < e.rho128.size(); ++k) {
            if (k) out += ",";
            appendNumber(out, e.rho128[k]);
        }
        // An embedding that has no matching assignment is exported with cluster −1.
        out += "],\"cluster\":" + formatNumber(i < assignments.size() ? assignments[i] : std::int64_t{-1}) + "}";
    }
    return out + "]";
}

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<std::int64_t>& assignments, const fs::path& path) const {
    // Encoding runs before the file is opened, so a `domain_error` leaves any existing file
    // untouched.
    const std::string bytes = encodeExport(embeddings, assignments);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("Cannot write the embedding export", path, std::error_code(errno, std::generic_category()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream is checked again after `close`, because buffered data is only written at that
    // point and a failed flush would otherwise go unnoticed.
    out.close();
    if (!out) throw fs::filesystem_error("Cannot write the embedding export", path, std::make_error_code(std::errc::io_error));
    logger_.info("Exported " + formatNumber(embeddings.size()) + " embeddings to " + path.string());
}

}  // namespace sonorin

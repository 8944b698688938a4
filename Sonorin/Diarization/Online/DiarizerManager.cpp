/*
 * Turns audio into timed speaker segments by walking fixed-size windows over its 16 kHz samples.
 * Each window is zero-padded into a reused buffer, segmented into per-frame activities of local
 * speakers, embedded once per local speaker with overlapped frames masked out, and matched against
 * speakerManager, whose database outlives each call so IDs carry over between calls. Runs of
 * active frames then become segments with a quality score. initialize must run first, else
 * extraction and diarization throw notInitialized; stage times and a database snapshot are
 * returned only in debug mode.
 */
#include "Sonorin/Diarization/Online/DiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Sonorin/Diarization/Online/OnlineHelpers.h"
#include "Sonorin/Shared/AudioConverter.h"
#include "Sonorin/Shared/DiarizerError.h"

namespace sonorin {

namespace {
using online::secondsSince;
}  // namespace

DiarizerManager::DiarizerManager(DiarizerConfig config)
    : speakerManager(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                     config.minEmbeddingUpdateDuration),
      config_(config) {}

void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    // The extractor is built before models_ takes the models, since moving them first would leave
    // their members moved-from.
    embeddingExtractor.emplace(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

void DiarizerManager::cleanup() {
    // Only the models are dropped; embeddingExtractor stays, but every entry that needs models_
    // throws notInitialized until initialize runs again.
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> audio) {
    if (!embeddingExtractor || !models_) throw DiarizerError(DiarizerError::Kind::notInitialized);
    // The frame count comes from the second dimension of the segmentation model's "segments"
    // output, so the all-ones mask below covers every frame and the whole clip feeds a single
    // embedding.
    const auto* out = models_->segmentationModel->description().output("segments");
    if (!out || !out->multiArrayConstraint || out->multiArrayConstraint->shape.size() < 2 ||
        out->multiArrayConstraint->shape[1] < 1)
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    std::size_t frames = static_cast<std::size_t>(out->multiArrayConstraint->shape[1]);
    auto embeddings = embeddingExtractor->getEmbeddings(audio, {std::vector<float>(frames, 1.0f)}, 10.0f);
    if (embeddings.empty()) throw DiarizerError(DiarizerError::Kind::embeddingExtractionFailed);
    return embeddings.front();
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> input, int sampleRate,
                                                              double atTime) {
    if (!models_) throw DiarizerError(DiarizerError::Kind::notInitialized);
    std::vector<float> converted;
    std::span<const float> samples = input;
    // A rate of zero or below is taken as already 16 kHz; only a positive rate other than 16000 on
    // non-empty input is resampled.
    if (sampleRate != 16000 && sampleRate > 0 && !input.empty()) {
        converted = AudioConverter(16000.0).resampleWithAVAudio(std::vector<float>(input.begin(), input.end()),
                                                                static_cast<double>(sampleRate), 16000.0);
        samples = converted;
    }
    constexpr std::int64_t rate = 16000;
    // Durations are rounded to whole seconds before scaling: chunkDuration 10 and overlap 2.4 give
    // a window of 160000 samples and a step of 160000 − 32000 = 128000, while a chunkDuration of
    // 0.4 rounds to 0 and throws below.
    const std::int64_t requestedWindow = static_cast<std::int64_t>(std::lround(config_.chunkDuration)) * rate;
    const std::int64_t overlap = static_cast<std::int64_t>(std::lround(config_.chunkOverlap)) * rate;
    const std::int64_t requestedStep = requestedWindow - overlap;
    if (requestedWindow <= 0 || requestedStep <= 0)
        throw DiarizerError::processingFailed("Chunk duration and overlap leave no step between windows");
    // The segmentation model sees 160000 samples: a longer window is cut to that length,
    // and the step never outgrows the window, so that no sample falls between two windows.
    const std::int64_t W = std::min<std::int64_t>(requestedWindow, static_cast<std::int64_t>(modelWindowSamples));
    const std::int64_t S = std::min(requestedStep, W);
    std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(W, 1)), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    WindowTimings total;
    const std::int64_t N = static_cast<std::int64_t>(samples.size());
    // With 400000 samples and W = S = 160000, windows start at 0, 160000 and 320000 with offsets
    // atTime + 0, 10 and 20 s; the last holds 80000 samples and is zero-padded in processChunk.
    // Empty input runs no window and yields no segments.
    for (std::int64_t t = 0; t < N; t += S) {
        std::int64_t len = std::min(W, N - t);
        double offset = atTime + static_cast<double>(t) / static_cast<double>(rate);
        WindowTimings wt;
        auto windowSegments = processChunk(samples.subspan(static_cast<std::size_t>(t), static_cast<std::size_t>(len)),
                                           offset, *models_, static_cast<std::size_t>(W), buffer, wt);
        for (auto& s : windowSegments) segments.push_back(std::move(s));
        total.segmentation += wt.segmentation;
        total.embedding += wt.embedding;
        total.clustering += wt.clustering;
    }
    auto postStart = std::chrono::steady_clock::now();
    DiarizationResult result{std::move(segments), std::nullopt, std::nullopt, std::nullopt};
    double post = secondsSince(postStart);
    if (config_.debugMode) {
        std::map<std::string, std::vector<float>> db;
        // The snapshot holds every speaker the manager knows, including loaded ones and those from
        // earlier calls, not only speakers heard in this call.
        for (const auto& [id, s] : speakerManager.getAllSpeakers()) db[id] = s.currentEmbedding;
        result.speakerDatabase = std::move(db);
        result.timings = PipelineTimings(models_->compilationDuration, 0, total.segmentation, total.embedding,
                                         total.clustering, post);
    }
    return result;
}

std::vector<TimedSpeakerSegment> DiarizerManager::processChunk(std::span<const float> window, double offset,
                                                               const DiarizerModels& models, std::size_t chunkSize,
                                                               std::vector<float>& buffer, WindowTimings& timings) {
    auto start = std::chrono::steady_clock::now();
    // The buffer is zeroed on every call so a short final window is padded with silence, not with
    // samples of the window before.
    if (buffer.size() != chunkSize) buffer.assign(chunkSize, 0.0f);
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    std::copy_n(window.begin(), std::min(chunkSize, window.size()), buffer.begin());
    auto [segmentation, provider] =
        segmentationProcessor.getSegments(buffer, *models.segmentationModel, modelWindowSamples);
    timings.segmentation = secondsSince(start);

    auto embeddingStart = std::chrono::steady_clock::now();
    if (!embeddingExtractor) throw DiarizerError(DiarizerError::Kind::notInitialized);
    std::vector<std::vector<float>> masks;
    const auto& frames = segmentation.empty() ? std::vector<std::vector<float>>{} : segmentation.front();
    std::size_t speakers = frames.empty() ? 0 : frames.front().size();
    masks.assign(speakers, std::vector<float>(frames.size(), 0.0f));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        float sum = 0;
        for (float v : frames[f]) sum += v;
        // Frames whose activities sum to 2 or more count as overlapped speech and are zeroed in
        // every mask: a row [1, 1, 0] is left out, [1, 0, 0] kept, so each embedding is drawn from
        // frames where its speaker is heard alone.
        float w = sum < 2.0f ? 1.0f : 0.0f;
        for (std::size_t s = 0; s < speakers && s < frames[f].size(); ++s) masks[s][f] = frames[f][s] * w;
    }
    auto embeddings = embeddingExtractor->getEmbeddings(buffer, masks, config_.minActiveFramesCount);
    timings.embedding = secondsSince(embeddingStart);

    auto clusteringStart = std::chrono::steady_clock::now();
    std::vector<float> activities(speakers, 0.0f);
    for (const auto& row : frames)
        for (std::size_t s = 0; s < speakers && s < row.size(); ++s) activities[s] += row[s];
    std::vector<std::string> ids(speakers);
    for (std::size_t s = 0; s < speakers; ++s) {
        // A local speaker reaches the database only with activity above minActiveFramesCount and
        // an embedding that passes validation; its speech duration is activity times the frame
        // step, e.g. 120 → 2.025 s.
        if (!(activities[s] > config_.minActiveFramesCount)) continue;
        if (s >= embeddings.size() || !audioValidation_.validateEmbedding(embeddings[s])) continue;
        auto speaker = speakerManager.assignSpeaker(embeddings[s],
                                                    activities[s] * static_cast<float>(frameStepSeconds));
        // Unassigned speakers keep an empty ID, and createTimedSegments drops their runs.
        if (speaker) ids[s] = speaker->id;
    }
    timings.clustering = secondsSince(clusteringStart);
    return createTimedSegments(segmentation, offset, embeddings, ids, activities);
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const BinarizedSegmentation& segmentation, double offset, const std::vector<std::vector<float>>& embeddings,
    const std::vector<std::string>& ids, const std::vector<float>& activities) const {
    std::vector<TimedSpeakerSegment> out;
    if (segmentation.empty() || segmentation.front().empty()) return out;
    const auto& frames = segmentation.front();
    const std::size_t numFrames = frames.size();
    const std::size_t speakers = frames.front().size();
    const double windowEnd = offset + static_cast<double>(numFrames) * frameStepSeconds;
    for (std::size_t s = 0; s < speakers; ++s) {
        if (s >= activities.size() || activities[s] < config_.minActiveFramesCount) continue;
        auto closeRun = [&](std::size_t r, double endTime, std::size_t length) {
            double startTime = offset + static_cast<double>(r) * frameStepSeconds;
            if (s >= ids.size() || ids[s].empty() || s >= embeddings.size()) return;
            // Runs shorter than minSpeechDuration are dropped: with the default 1.0 s a run needs
            // 60 frames, since 59 frames last only 0.9956 s.
            if (!(endTime - startTime >= config_.minSpeechDuration)) return;
            float norm = 0;
            for (float v : embeddings[s]) norm += v * v;
            norm = std::sqrt(norm);
            // Quality is the window-wide activity per frame of this run, scaled by the embedding
            // norm capped at 10: activity 200 over a 100-frame run with norm 5 gives 2 × 0.5 =
            // 1.0; a speaker with several runs can score above 1.
            float quality = (activities[s] / static_cast<float>(length)) * std::min(norm / 10.0f, 1.0f);
            out.emplace_back(ids[s], embeddings[s], static_cast<float>(startTime), static_cast<float>(endTime),
                             quality);
        };
        bool open = false;
        std::size_t r = 0;
        for (std::size_t j = 0; j < numFrames; ++j) {
            float v = s < frames[j].size() ? frames[j][s] : 0.0f;
            // A NaN frame neither opens nor closes a run.
            if (std::isnan(v)) continue;
            bool otherActive = false;
            for (std::size_t o = 0; o < frames[j].size(); ++o)
                if (o != s && frames[j][o] > 0.3f) otherActive = true;
            // When another speaker is above 0.3 in the same frame, this speaker's threshold drops
            // from 0.3 to 0.15, so quieter speech under overlap still counts.
            float threshold = otherActive ? 0.15f : 0.3f;
            bool active = v > threshold;
            if (active && !open) {
                open = true;
                r = j;
            } else if (!active && open) {
                closeRun(r, offset + static_cast<double>(j) * frameStepSeconds, j - r);
                open = false;
            }
        }
        if (open) closeRun(r, windowEnd, numFrames - r);
    }
    // The stable sort keeps speaker order among segments that start at the same time.
    std::stable_sort(out.begin(), out.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return out;
}

}  // namespace sonorin

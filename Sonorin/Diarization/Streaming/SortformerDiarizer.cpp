/*
 * Implements the streaming Sortformer diarizer on top of the state updater and model wrapper.
 * Incoming audio is resampled to the configured rate and appended to a sample buffer that begins
 * with 256 zeros, then turned into mel frames in a feature buffer. Once that buffer holds a core
 * chunk plus its right context, the chunk with its left context goes through the model and
 * streamingUpdate; confirmed predictions are collected and only the latest tentative ones are
 * kept. process feeds the timeline, finalizeSession flushes the end with silence, processComplete
 * runs a whole recording through the feature loader, and enrollSpeaker names a speaker from a
 * short clip.
 */
#include "Sonorin/Diarization/Streaming/SortformerDiarizer.h"

#include <cstdio>
#include <set>
#include <iostream>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/Shared/AudioConverter.h"

namespace sonorin {

namespace {
constexpr std::int64_t melBands = 128;
// One model frame spans 8 mel hops of 160 samples, so 8 × 160 = 1280 samples.
constexpr std::int64_t samplesPerModelFrame = 1280;

std::string namePart(const std::optional<std::string>& name) {
    return name ? "named '" + *name + "'" : "(no name)";
}
}  // namespace

// The timeline's speaker count is overwritten with the model's, whatever the caller put in
// timelineConfig.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : state_(config), config_(config), stateUpdater_(config), melSpectrogram_(makeSortformerMelSpectrogram()) {
    timelineConfig.numSpeakers = config.numSpeakers;
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig);
}

// Loading and compiling happen before the lock is taken, so other calls are not blocked meanwhile.
// Under the lock, the session then starts from a fresh state with empty buffers and a timeline
// reset without keeping speakers.
void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    SortformerModels models = SortformerModels::load(config_, mainModelPath);
    double seconds = models.compilationDuration();
    {
        std::lock_guard g(lock_);
        models_.emplace(std::move(models));
        state_ = SortformerStreamingState(config_);
        resetBuffersLocked(false);
    }
    logger_.info(platform::format("Sortformer initialized in %.2fs", seconds));
}

void SortformerDiarizer::initialize(SortformerModels models) {
    std::lock_guard g(lock_);
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.info("Sortformer initialized with pre-loaded models");
}

// Returns a copy taken under the lock, so the caller never sees a state that a running chunk is
// halfway through updating.
SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard g(lock_);
    return state_;
}
bool SortformerDiarizer::isAvailable() const {
    std::lock_guard g(lock_);
    return models_.has_value();
}
std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard g(lock_);
    return numFramesProcessed_;
}
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard g(lock_);
    return timeline_;
}

// Returns a plain copy when no rate is given, the rate already matches or there are no samples;
// otherwise it resamples to config_.sampleRate.
std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> rate) const {
    if (!rate || *rate == static_cast<double>(config_.sampleRate) || samples.empty())
        return std::vector<float>(samples.begin(), samples.end());
    return AudioConverter(static_cast<double>(config_.sampleRate))
        .resampleWithAVAudio(std::vector<float>(samples.begin(), samples.end()), *rate,
                             static_cast<double>(config_.sampleRate));
}

// Mel frames the feature buffer must reach before the chunk at startFeat_ can run: its core plus
// right context. For example, with chunkLen 6 and chunkRightContext 7, startFeat_ 0 gives 0 + 13 ×
// 8 = 104.
std::int64_t SortformerDiarizer::streamingTargetLocked() const {
    return startFeat_ + (static_cast<std::int64_t>(config_.chunkLen) + config_.chunkRightContext) * 8;
}

// The first append of a stream seeds the 256 leading zeros. realSamplesReceived_ counts only the
// caller's samples, so later trimming ignores that padding and any flush silence.
void SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
    if (!streamStarted_) {
        startStreamLocked();
        streamStarted_ = true;
    }
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
    preprocessAudioToFeatureTargetLocked(streamingTargetLocked());
}

// Resampling happens before the lock is taken; the call only buffers and computes features, and no
// model runs until process.
void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    if (samples.empty()) return;
    auto normalized = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard g(lock_);
    appendAudioLocked(normalized);
}

void SortformerDiarizer::preprocessAudioToFeatureTargetLocked(std::int64_t target) {
    // The stream is framed as the whole recording is: 256 zeros lead the session (the
    // centre padding of its first frame), and each pass computes only frames whose
    // 512-sample transform lies inside the buffer, then drops exactly the hops it used,
    // so that frame i stays centred on sample 160 × i however the audio arrives.
    const std::int64_t have = static_cast<std::int64_t>(featureBuffer_.size()) / melBands;
    // Nothing is computed while the buffer already reaches the target, but one pass converts every
    // complete frame, so it can overshoot the target.
    if (target - have < 1) return;
    const auto count = static_cast<std::int64_t>(audioBuffer_.size());
    if (count < 512) return;
    // Number of whole 512-sample windows at a hop of 160. For example, 1000 buffered samples give
    // (1000 − 512) / 160 + 1 = 4 frames using 992 samples; 640 are dropped and 360 remain for the
    // next window, which starts at sample 640.
    const std::int64_t n = (count - 512) / 160 + 1;
    auto r = melSpectrogram_->computeFlatTransposed(std::span<const float>(audioBuffer_).subspan(0, static_cast<std::size_t>(512 + (n - 1) * 160)),
                                                    lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded,
                                                    std::nullopt);
    if (r.melLength < 1) return;
    featureBuffer_.insert(featureBuffer_.end(), r.mel.begin(), r.mel.begin() + static_cast<std::int64_t>(r.melLength) * melBands);
    const std::int64_t drop = 160 * static_cast<std::int64_t>(r.melLength);
    // The last dropped sample is kept and passed to the next computation as the sample just before
    // the buffer's new start.
    lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(drop - 1)];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + drop);
}

void SortformerDiarizer::startStreamLocked() {
    audioBuffer_.assign(256, 0.0f);
    lastAudioSample_ = 0;
}

// Cuts the next chunk from the feature buffer, in mel frames. For example, take chunkLen 6, left 1
// and right 7, so core, left and right are 48, 8 and 56 frames, with startFeat_ 0 and 104 frames
// available. Frames 0 to 103 are returned with length 104, then 40 frames are erased, leaving
// startFeat_ at 8 with its 8 left-context frames still in front of it.
std::optional<std::pair<std::vector<float>, std::int64_t>> SortformerDiarizer::getNextChunkFeaturesLocked() {
    const std::int64_t core = static_cast<std::int64_t>(config_.chunkLen) * 8;
    const std::int64_t left = static_cast<std::int64_t>(config_.chunkLeftContext) * 8;
    const std::int64_t right = static_cast<std::int64_t>(config_.chunkRightContext) * 8;
    const std::int64_t available = static_cast<std::int64_t>(featureBuffer_.size()) / melBands;
    const std::int64_t end = std::min(available, startFeat_ + core);
    // Nothing is returned when no new core frame exists or the right context is not yet buffered.
    if (startFeat_ >= end || available < end + right) return std::nullopt;
    const std::int64_t leftUsed = std::min(startFeat_, left);
    const std::int64_t from = startFeat_ - leftUsed;
    std::vector<float> features(featureBuffer_.begin() + from * melBands, featureBuffer_.begin() + (end + right) * melBands);
    const std::int64_t length = end + right - from;
    startFeat_ = end;
    // Keeps exactly left frames before the new startFeat_ as the next chunk's left context;
    // earlier frames are dropped to bound the buffer.
    if (end - left >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + (end - left) * melBands);
        startFeat_ -= end - left;
    }
    return std::make_pair(std::move(features), length);
}

StreamingUpdateResult SortformerDiarizer::runChunkLocked(const std::vector<float>& features, std::int64_t length,
                                                         std::int64_t leftContext, std::int64_t rightContext) {
    auto out = models_->runMainModel(features, length, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                     state_.fifoLength);
    // The max with zero guards against a negative reported length, and the min against an
    // embeddings list shorter than the length claims.
    const auto keep = std::min<std::size_t>(out.chunkEmbeddings.size(),
                                            static_cast<std::size_t>(std::max<std::int64_t>(out.chunkLength, 0) * 512));
    out.chunkEmbeddings.resize(keep);
    return stateUpdater_.streamingUpdate(state_, out.chunkEmbeddings, out.predictions, leftContext, rightContext);
}

// Runs every chunk the buffer allows, concatenating confirmed frames and keeping only the last
// tentative block, which supersedes earlier ones. The result starts at numFramesProcessed_, which
// the caller advances afterwards. It is empty when no confirmed frames came out, even if tentative
// ones did.
std::optional<DiarizerChunkResult> SortformerDiarizer::makeStreamingChunkLocked() {
    if (!models_) throw SortformerError(SortformerError::Kind::notInitialized);
    std::vector<float> finalized, tentative;
    std::int64_t finalizedFrames = 0;
    while (auto chunk = getNextChunkFeaturesLocked()) {
        // The stream's first chunk has no history, so it gets no left context.
        const std::int64_t lc = diarizerChunkIndex_ < 1 ? 0 : config_.chunkLeftContext;
        auto r = runChunkLocked(chunk->first, chunk->second, lc, config_.chunkRightContext);
        finalized.insert(finalized.end(), r.confirmed.begin(), r.confirmed.end());
        finalizedFrames += r.confirmedFrameCount();
        tentative = std::move(r.tentative);
        diarizerChunkIndex_ += 1;
    }
    if (finalized.empty()) return std::nullopt;
    const std::int64_t tentativeFrames = static_cast<std::int64_t>(tentative.size()) / config_.numSpeakers;
    return DiarizerChunkResult(numFramesProcessed_, std::move(finalized), finalizedFrames, std::move(tentative),
                               tentativeFrames);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked(bool updateTimeline) {
    auto chunk = makeStreamingChunkLocked();
    if (!chunk) return std::nullopt;
    numFramesProcessed_ += chunk->finalizedFrameCount;
    if (!updateTimeline) return std::nullopt;
    return timeline_->addChunk(*chunk);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard g(lock_);
    return processLocked(true);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    std::lock_guard g(lock_);
    if (!samples.empty()) appendAudioLocked(normalizeSamples(samples, sourceSampleRate));
    return processLocked(true);
}

// Ceiling division: a partial frame still counts, so 2000 samples give 2 frames.
std::int64_t SortformerDiarizer::realFrameCount(std::int64_t samples) const {
    return (samples + samplesPerModelFrame - 1) / samplesPerModelFrame;
}

// Runs at most once per session; finalized_ makes later calls return nothing until a reset.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::lock_guard g(lock_);
    if (!models_) throw SortformerError(SortformerError::Kind::notInitialized);
    if (finalized_) return std::nullopt;
    const std::int64_t targetFrames = realFrameCount(realSamplesReceived_);
    // Flush the end with silence: enough for the chunk holding the last real frame and
    // its right context; whatever the silence adds past the real audio is cut below.
    if (numFramesProcessed_ < targetFrames && (!audioBuffer_.empty() || !featureBuffer_.empty())) {
        // For example, with chunkLen 6 and chunkRightContext 7 this is 14 × 1280 + 512 = 18432
        // zeros. They are not added to realSamplesReceived_, so targetFrames still measures only
        // real audio.
        const std::int64_t pad =
            (static_cast<std::int64_t>(config_.chunkLen) + config_.chunkRightContext + 1) * samplesPerModelFrame + 512;
        audioBuffer_.insert(audioBuffer_.end(), static_cast<std::size_t>(pad), 0.0f);
    }
    std::vector<float> collected, tentative;
    bool ranChunk = false;
    while (true) {
        // Features are recomputed on each pass because taking a chunk lowers startFeat_ and the
        // padded audio may not yet have been converted.
        preprocessAudioToFeatureTargetLocked(streamingTargetLocked());
        auto chunk = makeStreamingChunkLocked();
        if (!chunk) break;
        ranChunk = true;
        collected.insert(collected.end(), chunk->finalizedPredictions.begin(), chunk->finalizedPredictions.end());
        tentative = chunk->tentativePredictions;
        numFramesProcessed_ += chunk->finalizedFrameCount;
    }
    // If no chunk ran, the timeline's current tentative frames become the tail that is finalized.
    if (!ranChunk) tentative = timeline_->tentativePredictions();
    collected.insert(collected.end(), tentative.begin(), tentative.end());
    const std::int64_t n = config_.numSpeakers;
    // Frames the timeline holds as finalized before this call.
    const std::int64_t alreadyFinal = timeline_->numFinalizedFrames();
    std::int64_t collectedFrames = static_cast<std::int64_t>(collected.size()) / n;
    // Cuts the flush output at the last real frame. For example, targetFrames 100 with 90 already
    // final and 20 collected leaves 10 frames, and numFramesProcessed_ ends at 100.
    const std::int64_t allowed = std::max<std::int64_t>(targetFrames - alreadyFinal, 0);
    if (collectedFrames > allowed && targetFrames > 0) {
        collected.resize(static_cast<std::size_t>(allowed * n));
        collectedFrames = allowed;
    }
    numFramesProcessed_ = alreadyFinal + collectedFrames;
    std::optional<DiarizerTimelineUpdate> result;
    if (!collected.empty()) result = timeline_->addPredictions(collected, {});
    timeline_->finalize();
    audioBuffer_.clear();
    featureBuffer_.clear();
    finalized_ = true;
    // With streamStarted_ cleared, a later append seeds a new 256-zero lead.
    streamStarted_ = false;
    return result;
}

// Clears buffers, cursors and counters and resets the timeline, but leaves state_ alone; callers
// that need a fresh model state replace it themselves.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    streamStarted_ = false;
    audioBuffer_.clear();
    featureBuffer_.clear();
    lastAudioSample_ = 0;
    startFeat_ = 0;
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    realSamplesReceived_ = 0;
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
    featureBuffer_.reserve(
        static_cast<std::size_t>((config_.chunkMelFrames() + config_.coreFrames()) *
                                 melBands));
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const DiarizerProgressCallback& progress) {
    auto audio = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard g(lock_);
    if (!models_) throw SortformerError(SortformerError::Kind::notInitialized);
    // Without an explicit choice, enrolled speakers are kept only when nothing is buffered and no
    // chunk has run since the last reset. This is the situation right after enrollSpeaker, whose
    // state_ is then carried into the recording.
    const bool keep = keepingEnrolledSpeakers.value_or(featureBuffer_.empty() && audioBuffer_.empty() &&
                                                       diarizerChunkIndex_ == 0);
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffersLocked(keep);
    const auto total = static_cast<std::int64_t>(audio.size());
    const std::int64_t targetFrames = realFrameCount(total);
    // The end is flushed with silence so that the last samples complete a chunk with
    // its right context; frames past the audio are cut afterwards.
    if (total > 0)
        audio.insert(audio.end(),
                     static_cast<std::size_t>((static_cast<std::int64_t>(config_.chunkLen) + config_.chunkRightContext + 1) *
                                              samplesPerModelFrame),
                     0.0f);
    SortformerFeatureLoader loader(config_, audio);
    std::vector<float> confirmed, tentative;
    std::int64_t chunks = 0;
    while (auto chunk = loader.next()) {
        // Context offsets arrive in mel frames. For example, leftOffset 8 gives (8 + 4) / 8 = 1,
        // and rightOffset 50 gives (50 + 7) / 8 = 7.
        const std::int64_t lc = (chunk->leftOffset + 4) / 8;
        const std::int64_t rc = (chunk->rightOffset + 7) / 8;
        auto r = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, lc, rc);
        confirmed.insert(confirmed.end(), r.confirmed.begin(), r.confirmed.end());
        tentative = std::move(r.tentative);
        diarizerChunkIndex_ += 1;
        chunks += 1;
        // Reports samples covered so far, chunk index × chunkLen × 8 × 160, capped at the total.
        if (progress)
            progress(std::min(total, diarizerChunkIndex_ * config_.chunkLen * 8 * 160), total, chunks);
    }
    const std::int64_t n = config_.numSpeakers;
    const auto cap = static_cast<std::size_t>(targetFrames * n);
    // If confirmed frames alone pass the real end, they are cut and the tentative tail is dropped;
    // otherwise only the tentative tail is shortened so the total ends at targetFrames.
    if (confirmed.size() > cap) {
        confirmed.resize(cap);
        tentative.clear();
    } else if (confirmed.size() + tentative.size() > cap) {
        tentative.resize(cap - confirmed.size());
    }
    const auto values = static_cast<std::int64_t>(confirmed.size() + tentative.size());
    numFramesProcessed_ = values / n;
    if (config_.debugMode) {
        std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_ << ", totalProbs=" << values
                  << ", totalFrames=" << numFramesProcessed_ << std::endl;
    }
    timeline_->rebuild(confirmed, tentative, keep, finalizeOnCompletion);
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const DiarizerProgressCallback& progress) {
    // The file is decoded and resampled to the configured rate here, so the rate passed on is
    // empty and no second resampling happens.
    auto audio = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFile);
    return processComplete(audio, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion, progress);
}

void SortformerDiarizer::reset() {
    std::lock_guard g(lock_);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

// Drops the models, so isAvailable turns false and calls that run the model throw notInitialized
// until initialize is called again.
void SortformerDiarizer::cleanup() {
    std::lock_guard g(lock_);
    models_.reset();
    state_.cleanup();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

// Runs a short clip through the streaming path, then picks the timeline speaker with the most
// speech frames and renames it. The model state it builds is kept, so later audio can match that
// speaker. Returns null when the input is empty, too short for a chunk, holds no speech, or
// matches an already named speaker while overwritingAssignedSpeakerName is false. In the last case
// the timeline goes back to the speakers it held before.
std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> input,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
    if (input.empty()) {
        logger_.warning("Failed to enroll speaker " + namePart(name) + " because no speech detected");
        return nullptr;
    }
    auto samples = normalizeSamples(input, sourceSampleRate);
    std::lock_guard g(lock_);
    if (!models_) throw SortformerError(SortformerError::Kind::notInitialized);
    if (timeline_->hasSegments())
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    timeline_->reset(true);
    // Slots of the speakers held before enrollment; only these and the enrolled one survive the
    // final timeline reset.
    std::set<std::int64_t> remembered;
    for (const auto& [slot, speaker] : timeline_->speakers()) remembered.insert(slot);

    // Clears every buffer and counter after enrollment but leaves state_ untouched, because the
    // enrolled speaker lives in its speaker cache and FIFO.
    auto clearStreaming = [this] {
        streamStarted_ = false;
        numFramesProcessed_ = 0;
        diarizerChunkIndex_ = 0;
        startFeat_ = 0;
        lastAudioSample_ = 0;
        audioBuffer_.clear();
        featureBuffer_.clear();
        realSamplesReceived_ = 0;
    };
    startFeat_ = 0;
    lastAudioSample_ = 0;
    diarizerChunkIndex_ = 0;
    audioBuffer_.clear();
    featureBuffer_.clear();
    realSamplesReceived_ = 0;
    streamStarted_ = false;
    appendAudioLocked(samples);

    auto first = makeStreamingChunkLocked();
    if (!first) {
        logger_.warning("Failed to enroll speaker " + namePart(name) +
                        ": not enough audio was provided. Please provide at least " +
                        platform::format("%.2f", static_cast<double>(config_.frameDurationSeconds() *
                                                                     static_cast<float>(config_.chunkLen +
                                                                                        config_.chunkRightContext))) +
                        " seconds of speech.");
        // The enrolment audio must not stay buffered, or the next step would diarize it
        // as session audio.
        clearStreaming();
        return nullptr;
    }
    std::optional<DiarizerChunkResult> step = std::move(first);
    while (step) {
        numFramesProcessed_ += step->finalizedFrameCount;
        timeline_->addChunk(*step);
        // appendAudioLocked computes features only up to the first chunk's target, so each later
        // chunk needs another conversion pass.
        preprocessAudioToFeatureTargetLocked(streamingTargetLocked());
        step = makeStreamingChunkLocked();
    }

    std::shared_ptr<DiarizerSpeaker> chosen;
    std::int64_t most = -1;
    for (const auto& [slot, speaker] : timeline_->speakers()) {
        auto frames = speaker->numSpeechFrames();
        // Strictly greater, so on a tie the first speaker in iteration order is kept.
        if (frames > most) {
            most = frames;
            chosen = speaker;
        }
    }
    std::shared_ptr<DiarizerSpeaker> result;
    if (!chosen || !chosen->hasSegments()) {
        logger_.warning("Failed to enroll speaker " + namePart(name) + " because no speech detected");
    } else {
        auto snap = chosen->takeSnapshot();
        if (snap.name) {
            if (!overwritingAssignedSpeakerName) {
                logger_.warning("Failed to enroll speaker " + namePart(name) + ": diarizer matched existing speaker '" +
                                *snap.name + "' at index " + std::to_string(snap.index) +
                                " and overwritingAssignedSpeakerName=false");
                timeline_->reset([&](const DiarizerSpeaker& s) { return remembered.count(s.index) != 0; });
                clearStreaming();
                return nullptr;
            }
            logger_.warning("Newly-enrolled speaker " + namePart(name) + " will overwrite the old one named " +
                            *snap.name + " at index " + std::to_string(snap.index));
        }
        chosen->rename(name);
        remembered.insert(snap.index);
        result = chosen;
    }
    timeline_->reset([&](const DiarizerSpeaker& s) { return remembered.count(s.index) != 0; });
    clearStreaming();
    logger_.info("Enrolled speaker " + namePart(name) + " with " + std::to_string(samples.size()) + " samples (" +
                 platform::format("%.1f", static_cast<double>(samples.size()) / config_.sampleRate) +
                 "s), spkcache=" + std::to_string(state_.spkcacheLength) + ", fifo=" +
                 std::to_string(state_.fifoLength));
    return result;
}

}  // namespace sonorin

/*
 * Turns per-frame speaker activity predictions, stored frame-major as frame * numSpeakers +
 * speaker, into speech segments for each speaker slot. Chunks split into finalized frames and
 * tentative frames. Finalized frames advance the cursor and join a history that maxStoredFrames
 * may cap. Tentative frames replace the previous tentative tail every time. updateSegments runs a
 * hysteresis detector per slot whose state lives in scratches_ and is carried forward only by
 * finalized passes, so tentative segments are recomputed on each chunk. With storeSegments set,
 * segments are also recorded on DiarizerSpeaker objects keyed by slot. Each speaker has its own
 * mutex, while the timeline's mutex guards predictions, cursor, scratches and the speaker map.
 */
#include "Sonorin/Diarization/Streaming/DiarizerTimeline.h"

#include <algorithm>
#include <cmath>

namespace sonorin {

// Converts a model output into the activity value summed for segments. Sigmoid outputs pass
// through unchanged. Otherwise p is clamped to [0.000001, 0.999999] and turned into its logit, so
// the log stays finite: p = 0.5 gives 0, p = 0.9 gives log 9 ≈ 2.20, and p = 1 is clamped to give
// about 13.8. NaN passes through unchanged either way.
float evaluateActivity(DiarizerActivityType type, float p) {
    if (type == DiarizerActivityType::sigmoids || std::isnan(p)) return p;
    float q = p;
    if (q <= 0.000001f) q = 0.000001f;
    else if (q > 0.999999f) q = 0.999999f;
    return std::log(q / (1.0f - q));
}

std::int64_t framesFromSeconds(float seconds, float frameDurationSeconds) {
    return static_cast<std::int64_t>(std::round(seconds / frameDurationSeconds));
}

// Each setter converts with the frameDurationSeconds already stored, so set the frame duration
// first; changing it afterwards does not rescale counts already converted.
void DiarizerTimelineConfig::setOnsetPadSeconds(float s) { onsetPadFrames = framesFromSeconds(s, frameDurationSeconds); }
void DiarizerTimelineConfig::setOffsetPadSeconds(float s) { offsetPadFrames = framesFromSeconds(s, frameDurationSeconds); }
void DiarizerTimelineConfig::setMinDurationOn(float s) { minFramesOn = framesFromSeconds(s, frameDurationSeconds); }
void DiarizerTimelineConfig::setMinDurationOff(float s) { minFramesOff = framesFromSeconds(s, frameDurationSeconds); }

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(std::optional<std::int64_t> numSpeakers,
                                                           std::optional<float> frameDurationSeconds,
                                                           float onsetThreshold, float offsetThreshold,
                                                           float onsetPadSeconds, float offsetPadSeconds,
                                                           float minDurationOn, float minDurationOff,
                                                           DiarizerActivityType activityType,
                                                           std::optional<std::int64_t> maxStoredFrames,
                                                           bool storeSegments) {
    DiarizerTimelineConfig c;
    // Absent values default to one speaker slot and 0.08 s frames. The frame duration is stored
    // before the setters below run, so their conversions use it.
    c.numSpeakers = numSpeakers.value_or(1);
    c.frameDurationSeconds = frameDurationSeconds.value_or(0.08f);
    c.onsetThreshold = onsetThreshold;
    c.offsetThreshold = offsetThreshold;
    c.setOnsetPadSeconds(onsetPadSeconds);
    c.setOffsetPadSeconds(offsetPadSeconds);
    c.setMinDurationOn(minDurationOn);
    c.setMinDurationOff(minDurationOff);
    c.activityType = activityType;
    c.maxStoredFrames = maxStoredFrames;
    c.storeSegments = storeSegments;
    return c;
}

// Only the speaker count and frame duration are set; thresholds, pads and the rest keep the
// struct's own initial values.
DiarizerTimelineConfig DiarizerTimelineConfig::defaults(std::int64_t numSpeakers, float frameDurationSeconds) {
    DiarizerTimelineConfig c;
    c.numSpeakers = numSpeakers;
    c.frameDurationSeconds = frameDurationSeconds;
    return c;
}

// Four speaker slots at 0.08 s per frame.
DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() { return defaults(4, 0.08f); }

DiarizerChunkResult::DiarizerChunkResult(std::int64_t startFrame_, std::vector<float> finalized,
                                         std::int64_t finalizedCount, std::vector<float> tentative,
                                         std::int64_t tentativeCount)
    : finalizedPredictions(std::move(finalized)),
      finalizedFrameCount(finalizedCount),
      startFrame(startFrame_),
      tentativePredictions(std::move(tentative)),
      tentativeFrameCount(tentativeCount) {}

// frame counts from the chunk's first frame, not from the timeline start. Values are laid out
// frame by frame, so with n = 4, speaker 1 at frame 2 sits at index 9. Frames past
// finalizedFrameCount, speakers at or beyond n and indices outside the buffer all read as 0. A
// negative frame makes the index negative, which wraps to a huge size_t and fails the bounds test
// too.
float DiarizerChunkResult::probability(std::int64_t speaker, std::int64_t frame, std::int64_t n) const {
    if (frame >= finalizedFrameCount || speaker >= n) return 0;
    auto i = static_cast<std::size_t>(frame * n + speaker);
    return i < finalizedPredictions.size() ? finalizedPredictions[i] : 0.0f;
}

// Same layout and bounds rules as probability, applied to the tentative frames.
float DiarizerChunkResult::tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t n) const {
    if (frame >= tentativeFrameCount || speaker >= n) return 0;
    auto i = static_cast<std::size_t>(frame * n + speaker);
    return i < tentativePredictions.size() ? tentativePredictions[i] : 0.0f;
}

// Every construction draws a fresh random id, so copies keep the id while a segment rebuilt from
// the same frames gets a new one.
DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex_, std::int64_t startFrame_, std::int64_t endFrame_,
                                 bool finalized, float frameDurationSeconds_, float activity_)
    : id(DiarUuid::random()),
      speakerIndex(speakerIndex_),
      startFrame(startFrame_),
      endFrame(endFrame_),
      isFinalized(finalized),
      frameDurationSeconds(frameDurationSeconds_),
      activity(activity_) {}

// Both times are rounded to frames independently; 0.4 s at 0.08 s per frame becomes frame 5.
DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    return DiarizerSegment(speakerIndex, framesFromSeconds(startTime, frameDurationSeconds),
                           framesFromSeconds(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity);
}

// Activity becomes the length-weighted mean: lengths 10 and 30 with activities 0.2 and 0.6 give (2
// + 18) / 40 = 0.5, and two empty segments give 0. The frame range becomes the hull of both, so
// any gap between them is covered too.
void DiarizerSegment::absorb(const DiarizerSegment& other) {
    float a = static_cast<float>(length()), b = static_cast<float>(other.length());
    activity = a + b > 0 ? (activity * a + other.activity * b) / (a + b) : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

// Orders by start frame, then end frame, then speaker slot. The id is ignored, so two segments
// differing only in id compare equivalent.
bool DiarizerSegment::operator<(const DiarizerSegment& o) const {
    if (startFrame != o.startFrame) return startFrame < o.startFrame;
    if (endFrame != o.endFrame) return endFrame < o.endFrame;
    return speakerIndex < o.speakerIndex;
}

// ---- DiarizerSpeaker

DiarizerSpeaker::DiarizerSpeaker(DiarUuid id, std::int64_t index_, std::optional<std::string> name_)
    : name(std::move(name_)), index(index_), id_(id) {}

// Restores name, slot and both segment lists from a snapshot but draws a new id, so the rebuilt
// speaker is not identified with the one that was snapshotted.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& s)
    : name(s.name), index(s.index), id_(DiarUuid::random()), finalized_(s.finalizedSegments),
      tentative_(s.tentativeSegments) {}

// Accessors copy the list under the speaker's lock, so callers get a stable copy while the
// timeline keeps appending.
std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard g(lock_);
    return finalized_;
}
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard g(lock_);
    finalized_ = std::move(segments);
}
std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard g(lock_);
    return tentative_;
}
void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard g(lock_);
    tentative_ = std::move(segments);
}

// Unnamed speakers are described by slot, for example Speaker 2.
std::string DiarizerSpeaker::description() const {
    std::lock_guard g(lock_);
    return name ? *name : "Speaker " + std::to_string(index);
}
bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard g(lock_);
    return !finalized_.empty() || !tentative_.empty();
}
std::size_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard g(lock_);
    return finalized_.size() + tentative_.size();
}
std::size_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard g(lock_);
    return finalized_.size();
}
std::size_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard g(lock_);
    return tentative_.size();
}
// Looks at the tentative list first because, within a timeline, tentative segments cover frames
// after every finalized one.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard g(lock_);
    if (!tentative_.empty()) return tentative_.back();
    if (!finalized_.empty()) return finalized_.back();
    return std::nullopt;
}

namespace {
// These helpers take no lock; every caller below already holds lock_.
float sumDuration(const std::vector<DiarizerSegment>& list) {
    float s = 0;
    for (const auto& x : list) s += x.duration();
    return s;
}
std::int64_t sumFrames(const std::vector<DiarizerSegment>& list) {
    std::int64_t s = 0;
    for (const auto& x : list) s += x.length();
    return s;
}
}  // namespace

float DiarizerSpeaker::speechDuration() const {
    std::lock_guard g(lock_);
    return sumDuration(finalized_) + sumDuration(tentative_);
}
float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard g(lock_);
    return sumDuration(finalized_);
}
float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard g(lock_);
    return sumDuration(tentative_);
}
std::int64_t DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard g(lock_);
    return sumFrames(finalized_) + sumFrames(tentative_);
}
std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard g(lock_);
    return sumFrames(finalized_);
}
std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard g(lock_);
    return sumFrames(tentative_);
}
void DiarizerSpeaker::rename(std::optional<std::string> newName) {
    std::lock_guard g(lock_);
    name = std::move(newName);
}
void DiarizerSpeaker::reassign(std::int64_t slot) {
    std::lock_guard g(lock_);
    index = slot;
}
// Appends the tentative segments to the finalized list in their existing order and empties the
// tentative list.
void DiarizerSpeaker::finalize() {
    std::lock_guard g(lock_);
    finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
    tentative_.clear();
}
void DiarizerSpeaker::reset() {
    std::lock_guard g(lock_);
    finalized_.clear();
    tentative_.clear();
}
// With keepingName set, the current name survives; slot and both segment lists always come from
// the snapshot.
void DiarizerSpeaker::rollback(const Snapshot& s, bool keepingName) {
    std::lock_guard g(lock_);
    if (!keepingName) name = s.name;
    index = s.index;
    finalized_ = s.finalizedSegments;
    tentative_ = s.tentativeSegments;
}
DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::lock_guard g(lock_);
    return Snapshot{name, index, finalized_, tentative_};
}
// The timeline clears with keepingCapacity on every chunk, so the buffer is reused instead of
// reallocated; passing false also releases the memory.
void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard g(lock_);
    tentative_.clear();
    if (!keepingCapacity) tentative_.shrink_to_fit();
}
void DiarizerSpeaker::appendTentative(const DiarizerSegment& s) {
    std::lock_guard g(lock_);
    tentative_.push_back(s);
}
void DiarizerSpeaker::appendFinalized(const DiarizerSegment& s) {
    std::lock_guard g(lock_);
    finalized_.push_back(s);
}
// Routes by the segment's own isFinalized flag.
void DiarizerSpeaker::append(const DiarizerSegment& s) {
    std::lock_guard g(lock_);
    (s.isFinalized ? finalized_ : tentative_).push_back(s);
}
namespace {
// Copies the last segment before popping it; gives none on an empty list.
std::optional<DiarizerSegment> popFrom(std::vector<DiarizerSegment>& list) {
    if (list.empty()) return std::nullopt;
    DiarizerSegment s = list.back();
    list.pop_back();
    return s;
}
}  // namespace
std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    std::lock_guard g(lock_);
    return popFrom(tentative_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    std::lock_guard g(lock_);
    return popFrom(finalized_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::lock_guard g(lock_);
    return popFrom(fromFinalized ? finalized_ : tentative_);
}
// Takes from the tentative list whenever it has anything, otherwise from the finalized list.
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    std::lock_guard g(lock_);
    if (!tentative_.empty()) return popFrom(tentative_);
    return popFrom(finalized_);
}
// Only one candidate is tested: the last tentative segment when any exist, otherwise the last
// finalized one. If that candidate fails the predicate nothing is removed, even when the other
// list ends in a matching segment. The predicate runs while the speaker's lock is held.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate) {
    std::lock_guard g(lock_);
    auto& list = !tentative_.empty() ? tentative_ : finalized_;
    if (list.empty() || !predicate(list.back())) return std::nullopt;
    return popFrom(list);
}

// ---- errors

DiarizerTimelineError::DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t speakers)
    : std::runtime_error(std::string("The number of ") +
                         (kind == Kind::misalignedFinalizedPredictions ? "finalized" : "tentative") + " predictions (" +
                         std::to_string(count) + ") isn't a multiple of the speaker count (" +
                         std::to_string(speakers) + ")."),
      kind_(kind),
      count_(count),
      speakers_(speakers) {}

DiarizerTimelineSnapshotError::DiarizerTimelineSnapshotError(std::size_t scratches, std::int64_t numSpeakers)
    : std::runtime_error("The snapshot holds " + std::to_string(scratches) + " speaker slots, the timeline " +
                         std::to_string(numSpeakers) + ".") {}

// ---- timeline

std::function<bool(const DiarizerSpeaker&)> DiarizerTimeline::keepPredicate(KeptOnReset policy) {
    // Maps a reset policy to a predicate for reset(keep); an enum value outside the listed cases
    // keeps nothing.
    switch (policy) {
    case KeptOnReset::nothing: return [](const DiarizerSpeaker&) { return false; };
    case KeptOnReset::namedSpeakers: return [](const DiarizerSpeaker& s) { return s.name.has_value(); };
    case KeptOnReset::allSpeakers: return [](const DiarizerSpeaker&) { return true; };
    case KeptOnReset::speakersWithoutSegments: return [](const DiarizerSpeaker& s) { return !s.hasSegments(); };
    case KeptOnReset::speakersWithSegments: return [](const DiarizerSpeaker& s) { return s.hasSegments(); };
    }
    return [](const DiarizerSpeaker&) { return false; };
}

// One scratch per speaker slot; a negative speaker count is clamped to zero slots.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(config), scratches_(static_cast<std::size_t>(std::max<std::int64_t>(config.numSpeakers, 0))) {}

// Throws before taking any state if the snapshot's slot count disagrees with the config. Speakers
// are rebuilt only when storeSegments is set, and each rebuilt speaker gets a new id.
DiarizerTimeline::DiarizerTimeline(const Snapshot& s, DiarizerTimelineConfig config) : config_(config) {
    if (static_cast<std::int64_t>(s.scratches.size()) != config.numSpeakers)
        throw DiarizerTimelineSnapshotError(s.scratches.size(), config.numSpeakers);
    finalizedPredictions_ = s.finalizedPredictions;
    tentativePredictions_ = s.tentativePredictions;
    cursor_ = s.numFinalizedFrames;
    scratches_ = s.scratches;
    if (config_.storeSegments)
        for (const auto& [slot, snap] : s.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(snap);
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& s) : DiarizerTimeline(s.snapshot, s.config) {}

// Starts empty and replays both arrays through rebuild without keeping speakers; isComplete folds
// the tentative part into the finalized history at the end.
DiarizerTimeline::DiarizerTimeline(const std::vector<float>& finalized, const std::vector<float>& tentative,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(config) {
    rebuild(finalized, tentative, false, isComplete);
}

// Everything passed is treated as finalized, with no tentative tail.
DiarizerTimeline::DiarizerTimeline(const std::vector<float>& allPredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(allPredictions, {}, config, isComplete) {}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard g(lock_);
    return finalizedPredictions_;
}
std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard g(lock_);
    return tentativePredictions_;
}
// Counts every finalized frame ever added, not only those still stored after trimming, so the
// durations below cover the whole session.
std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard g(lock_);
    return cursor_;
}
std::int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard g(lock_);
    return static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}
std::int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard g(lock_);
    return cursor_ + static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}
// Copies the map but shares the speaker objects, so renames and new segments on a speaker also
// show through a copy taken earlier.
std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>> DiarizerTimeline::speakers() const {
    std::lock_guard g(lock_);
    return speakers_;
}
// Takes each speaker's lock while holding the timeline's, the same order that takeSnapshot and the
// chunk methods use.
bool DiarizerTimeline::hasSegments() const {
    std::lock_guard g(lock_);
    for (const auto& [slot, s] : speakers_)
        if (s->hasSegments()) return true;
    return false;
}
float DiarizerTimeline::finalizedDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}
float DiarizerTimeline::tentativeDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}
float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }

// Each array must hold whole frames: with n = 4, 12 values pass and 10 throw. With n = 0 only
// empty arrays pass, which avoids taking a modulo by zero.
void DiarizerTimeline::verifyPredictionCounts(const std::vector<float>& finalized,
                                              const std::vector<float>& tentative) const {
    const auto n = config_.numSpeakers;
    auto aligned = [n](std::size_t count) {
        return n == 0 ? count == 0 : static_cast<std::int64_t>(count) % n == 0;
    };
    if (!aligned(finalized.size()))
        throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedFinalizedPredictions,
                                    static_cast<std::int64_t>(finalized.size()), n);
    if (!aligned(tentative.size()))
        throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedTentativePredictions,
                                    static_cast<std::int64_t>(tentative.size()), n);
}

// Keeps only the newest maxStoredFrames frames of finalized history; 100 frames with 4 speakers
// keeps the last 400 values, and a negative cap keeps nothing. cursor_ is untouched, which is how
// probability() still maps global frame numbers onto the shortened buffer.
void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    auto keep = static_cast<std::size_t>(std::max<std::int64_t>(*config_.maxStoredFrames, 0) * config_.numSpeakers);
    if (finalizedPredictions_.size() > keep)
        finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                    finalizedPredictions_.end() - static_cast<std::ptrdiff_t>(keep));
}

// Numbers the chunk from the current cursor and derives each frame count from the array length.
// The check runs before any state changes, so a misaligned call throws and leaves the timeline as
// it was.
DiarizerTimelineUpdate DiarizerTimeline::addPredictions(const std::vector<float>& finalized,
                                                        const std::vector<float>& tentative) {
    std::lock_guard g(lock_);
    verifyPredictionCounts(finalized, tentative);
    const auto n = config_.numSpeakers;
    DiarizerChunkResult chunk(cursor_, finalized, static_cast<std::int64_t>(finalized.size()) / n, tentative,
                              static_cast<std::int64_t>(tentative.size()) / n);
    return addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    std::lock_guard g(lock_);
    return addChunkUnlocked(chunk);
}

// A cap of zero stored frames skips the history altogether. The tentative tail replaces the
// previous one, and every speaker's tentative segments are cleared, because both are recomputed on
// each chunk. The finalized pass runs with the old cursor; the cursor then advances so the
// tentative frames are numbered after the finalized ones. Frame numbers come from cursor_, not
// from chunk.startFrame.
DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(const DiarizerChunkResult& chunk) {
    verifyPredictionCounts(chunk.finalizedPredictions, chunk.tentativePredictions);
    if (!(config_.maxStoredFrames && *config_.maxStoredFrames == 0)) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    tentativePredictions_ = chunk.tentativePredictions;
    for (auto& [slot, s] : speakers_) s->clearTentative(true);
    std::vector<DiarizerSegment> finalizedOut, tentativeOut;
    updateSegments(chunk.finalizedPredictions, true, false, finalizedOut, tentativeOut);
    cursor_ += chunk.finalizedFrameCount;
    updateSegments(chunk.tentativePredictions, false, true, finalizedOut, tentativeOut);
    return DiarizerTimelineUpdate{std::move(finalizedOut), std::move(tentativeOut), chunk};
}

// Activity is the mean of the summed per-frame values, or 0 when no frames were counted. With
// storeSegments set, the slot's speaker is created on first use with a random id and no name. The
// segment goes to the output either way.
void DiarizerTimeline::emit(std::int64_t slot, std::int64_t start, std::int64_t end, float sum, std::int64_t count,
                            bool finalized, std::vector<DiarizerSegment>& out) {
    DiarizerSegment seg(slot, start, end, finalized, config_.frameDurationSeconds,
                        count >= 1 ? sum / static_cast<float>(count) : 0.0f);
    if (config_.storeSegments) {
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(DiarUuid::random(), slot);
        if (finalized) speaker->appendFinalized(seg);
        else speaker->appendTentative(seg);
    }
    out.push_back(seg);
}

// Scans one block of frame-major predictions slot by slot with hysteresis: a run opens when p
// rises above onsetThreshold and stays open while p is at least offsetThreshold. Each run is
// padded, dropped if too short, and merged with the previous segment when the gap is small. A
// finished segment is held in the scratch until it can no longer be extended, then emitted.
// Finalized passes persist the scratch; tentative passes work on a copy.
void DiarizerTimeline::updateSegments(const std::vector<float>& predictions, bool isFinalized,
                                      bool addTrailingTentative, std::vector<DiarizerSegment>& finalizedOut,
                                      std::vector<DiarizerSegment>& tentativeOut) {
    // Only an empty finalized pass stops here. An empty tentative pass still runs, so a run left
    // open by the finalized frames can still be shown as tentative.
    if (predictions.empty() && !addTrailingTentative) return;
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t F = static_cast<std::int64_t>(predictions.size()) / n;
    const std::int64_t base = cursor_;
    const std::int64_t blockEnd = base + F;
    // The smallest padded span a run must reach. With an onset pad of 1, an offset pad of 2 and
    // minFramesOn of 3, a run whose first active frame is 10 starts at 9 and must end at 15 or
    // later, so its first inactive frame must be 13 or later: at least 3 active frames.
    const std::int64_t minSpan = config_.onsetPadFrames + config_.offsetPadFrames + config_.minFramesOn;
    // A held segment ending before this frame can no longer merge with an onset in a later block,
    // because that onset's padded start lies more than minFramesOff beyond its end; only then may
    // the finalized pass emit it.
    const std::int64_t finalizeLimit =
        blockEnd - config_.minFramesOff - config_.onsetPadFrames - config_.offsetPadFrames;
    // An open run at the block's end is shown as if it stopped right after the last frame, plus
    // the offset pad.
    const std::int64_t trailingEnd = blockEnd + config_.offsetPadFrames;
    auto& out = isFinalized ? finalizedOut : tentativeOut;
    for (std::int64_t h = 0; h < n; ++h) {
        // Works on a copy: the finalized pass writes it back afterwards and the tentative pass
        // drops it, so tentative frames never change the detector state carried into the next
        // chunk.
        SegmentScratch s = scratches_[static_cast<std::size_t>(h)];
        for (std::int64_t i = 0; i < F; ++i) {
            const std::int64_t f = base + i;
            // Frame-major layout: frame i of slot h sits at i * n + h.
            const float p = predictions[static_cast<std::size_t>(i * n + h)];
            if (s.speaking) {
                if (p >= config_.offsetThreshold) {
                    s.unmergedActiveFrameCount += 1;
                    s.unmergedActivitySum += evaluateActivity(config_.activityType, p);
                } else {
                    s.speaking = false;
                    // f is the first frame below the offset threshold; the pad extends the run
                    // past it.
                    const std::int64_t runEnd = f + config_.offsetPadFrames;
                    // A run too short to keep is discarded along with its activity. hasSegment is
                    // restored only if the earlier segment it was about to merge into exists and
                    // is long enough on its own.
                    if (runEnd < s.unmergedStartFrame + minSpan) {
                        s.hasSegment = s.endFrame >= s.startFrame + minSpan && s.startFrame != noFrame;
                    } else {
                        // The accepted run extends the held segment, whose start is either this
                        // run's start or, after a merge, the earlier segment's start, and its
                        // activity joins the totals.
                        s.endFrame = runEnd;
                        s.activitySum += s.unmergedActivitySum;
                        s.activeFrameCount += s.unmergedActiveFrameCount;
                        s.hasSegment = true;
                    }
                }
            } else if (p > config_.onsetThreshold) {
                s.speaking = true;
                // Padded start; nothing clamps it, so an onset at frame 0 with a pad of 2 starts
                // at -2.
                s.unmergedStartFrame = f - config_.onsetPadFrames;
                s.unmergedActivitySum = evaluateActivity(config_.activityType, p);
                s.unmergedActiveFrameCount = 1;
                // Gap test against the held segment. With minFramesOff 2 and a held end of 10, a
                // new padded start of 12 merges, since 10 + 2 is not below 12, while 13 emits the
                // held segment and starts afresh. On a merge, startFrame and the sums stay, and
                // the new run's offset later moves endFrame.
                if (s.hasSegment) {
                    s.hasSegment = false;
                    if (s.endFrame + config_.minFramesOff < s.unmergedStartFrame) {
                        emit(h, s.startFrame, s.endFrame, s.activitySum, s.activeFrameCount, isFinalized, out);
                        s.startFrame = s.unmergedStartFrame;
                        s.activitySum = 0;
                        s.activeFrameCount = 0;
                    }
                } else {
                    // No segment is held, so the run starts a new one.
                    s.startFrame = s.unmergedStartFrame;
                }
            }
        }
        // The finalized pass emits a held segment only once it ends before finalizeLimit. A
        // segment still open, or ending near the block's end, stays in the scratch for the next
        // chunk.
        if (isFinalized) {
            if (s.hasSegment && s.endFrame < finalizeLimit) {
                emit(h, s.startFrame, s.endFrame, s.activitySum, s.activeFrameCount, true, out);
                s.hasSegment = false;
                s.activitySum = 0;
                s.activeFrameCount = 0;
            }
            scratches_[static_cast<std::size_t>(h)] = s;
        } else {
            // A held segment and an open run never coexist here: an onset clears hasSegment and
            // only an offset sets it. A held segment is shown as tentative without the
            // finalizeLimit test, so it can appear again later as a finalized segment, possibly
            // extended.
            if (s.hasSegment) {
                emit(h, s.startFrame, s.endFrame, s.activitySum, s.activeFrameCount, false, out);
            } else if (s.speaking && addTrailingTentative) {
                if (trailingEnd < s.startFrame + minSpan) {
                    // too short to show
                } else if (trailingEnd >= s.unmergedStartFrame + minSpan) {
                    emit(h, s.startFrame, trailingEnd, s.activitySum + s.unmergedActivitySum,
                         s.activeFrameCount + s.unmergedActiveFrameCount, false, out);
                } else {
                    emit(h, s.startFrame, s.endFrame, s.activitySum, s.activeFrameCount, false, out);
                }
            }
        }
    }
}

void DiarizerTimeline::finalize() {
    std::lock_guard g(lock_);
    finalizeUnlocked();
}

// Moves the whole tentative tail into the finalized history, advances the cursor past it and
// finalizes every speaker's segments, then applies the storage cap. The detector scratches keep
// the state from the last finalized pass.
void DiarizerTimeline::finalizeUnlocked() {
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    cursor_ += static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
    tentativePredictions_.clear();
    for (auto& [slot, s] : speakers_) s->finalize();
    trimPredictions();
}

// keepingSpeakers keeps the speaker objects with their names, ids and slots but empties their
// segments; otherwise the map is dropped. Scratches are rebuilt for the configured slot count.
void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    cursor_ = 0;
    scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch{});
    if (keepingSpeakers) {
        for (auto& [slot, s] : speakers_) s->reset();
    } else {
        speakers_.clear();
    }
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard g(lock_);
    resetUnlocked(keepingSpeakers);
}

// Survivors keep their identity and slot but lose every segment, because the reset that follows
// keeps speakers.
void DiarizerTimeline::reset(const std::function<bool(const DiarizerSpeaker&)>& keep) {
    std::lock_guard g(lock_);
    // The predicate judges each speaker as it stands, segments and all, before anything is cleared.
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        if (keep(*it->second)) ++it;
        else it = speakers_.erase(it);
    }
    resetUnlocked(true);
}

// Replays full prediction arrays from frame 0 through the same two passes as a chunk, setting the
// cursor between them. The stored history is the whole finalized array cut by the cap, and the
// returned chunk reports startFrame 0. With isComplete the tentative tail is folded in as well.
DiarizerTimelineUpdate DiarizerTimeline::rebuild(const std::vector<float>& finalized,
                                                 const std::vector<float>& tentative, bool keepingSpeakers,
                                                 bool isComplete) {
    std::lock_guard g(lock_);
    verifyPredictionCounts(finalized, tentative);
    resetUnlocked(keepingSpeakers);
    finalizedPredictions_ = finalized;
    tentativePredictions_ = tentative;
    const auto n = config_.numSpeakers;
    std::vector<DiarizerSegment> finalizedOut, tentativeOut;
    updateSegments(finalized, true, false, finalizedOut, tentativeOut);
    cursor_ = static_cast<std::int64_t>(finalized.size()) / n;
    updateSegments(tentative, false, true, finalizedOut, tentativeOut);
    if (isComplete) finalizeUnlocked();
    else trimPredictions();
    DiarizerChunkResult chunk(0, finalized, static_cast<std::int64_t>(finalized.size()) / n, tentative,
                              static_cast<std::int64_t>(tentative.size()) / n);
    return DiarizerTimelineUpdate{std::move(finalizedOut), std::move(tentativeOut), std::move(chunk)};
}

// A slot-count mismatch throws before anything changes. Speakers present in the snapshot are
// rolled back, keeping their current names when keepingSpeakers is set. Speakers absent from it
// are removed unless keepingSpeakers is set. Speakers that exist only in the snapshot are not
// re-added.
void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard g(lock_);
    if (static_cast<std::int64_t>(snapshot.scratches.size()) != config_.numSpeakers)
        throw DiarizerTimelineSnapshotError(snapshot.scratches.size(), config_.numSpeakers);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    cursor_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        auto found = snapshot.speakers.find(it->first);
        if (found != snapshot.speakers.end()) {
            it->second->rollback(found->second, keepingSpeakers);
            ++it;
        } else if (!keepingSpeakers) {
            it = speakers_.erase(it);
        } else {
            ++it;
        }
    }
}

// Copies predictions, cursor and scratches, and takes a value snapshot of each speaker, so the
// result holds no pointers into the timeline.
DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard g(lock_);
    Snapshot s;
    for (const auto& [slot, speaker] : speakers_) s.speakers[slot] = speaker->takeSnapshot();
    s.finalizedPredictions = finalizedPredictions_;
    s.tentativePredictions = tentativePredictions_;
    s.numFinalizedFrames = cursor_;
    s.scratches = scratches_;
    return s;
}

// An explicit index is accepted only within [0, numSpeakers), even if a speaker already holds it.
// Without one, the lowest free slot is taken, e.g. 2 when n = 4 and slots 0 and 1 are held; none
// when all slots are held.
std::optional<std::int64_t> DiarizerTimeline::chooseSlot(std::optional<std::int64_t> index) const {
    if (index) {
        if (*index < 0 || *index >= config_.numSpeakers) return std::nullopt;
        return index;
    }
    for (std::int64_t slot = 0; slot < config_.numSpeakers; ++slot)
        if (!speakers_.count(slot)) return slot;
    return std::nullopt;
}

// Renames the speaker already in the chosen slot, where an absent name clears the old one, or
// creates a new speaker there. Returns null when segments are not stored or no slot fits.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<std::int64_t> index) {
    std::lock_guard g(lock_);
    if (!config_.storeSegments) return nullptr;
    auto slot = chooseSlot(index);
    if (!slot) return nullptr;
    auto it = speakers_.find(*slot);
    if (it != speakers_.end()) {
        it->second->rename(std::move(name));
        return it->second;
    }
    auto speaker = std::make_shared<DiarizerSpeaker>(DiarUuid::random(), *slot, std::move(name));
    speakers_[*slot] = speaker;
    return speaker;
}

// Places a given speaker object in a slot, replacing whoever held it. With transferCurrentSegment
// and a run in progress, the previous holder's last segment starting at or after the scratch's
// startFrame moves to the new speaker, so the ongoing speech continues under it. Without transfer
// the slot's scratch is cleared, dropping any run in progress. The replaced speaker is only taken
// out of the map.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<std::int64_t> index,
                                                                 bool transferCurrentSegment) {
    std::lock_guard g(lock_);
    if (!config_.storeSegments || !speaker) return nullptr;
    auto slot = chooseSlot(index);
    if (!slot) return nullptr;
    auto& scratch = scratches_[static_cast<std::size_t>(*slot)];
    auto it = speakers_.find(*slot);
    if (transferCurrentSegment) {
        if (scratch.speaking && it != speakers_.end() && it->second != speaker) {
            const auto start = scratch.startFrame;
            auto moved = it->second->popLastIf([start](const DiarizerSegment& s) { return s.startFrame >= start; });
            if (moved) speaker->append(*moved);
        }
    } else {
        scratch = SegmentScratch{};
    }
    speakers_[*slot] = speaker;
    speaker->reassign(*slot);
    return speaker;
}

// Returns the removed speaker, or null for an out-of-range index or an empty slot.
// clearCurrentSegment resets the slot's detector state even when no speaker is there.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t index, bool clearCurrentSegment) {
    std::lock_guard g(lock_);
    if (index < 0 || index >= config_.numSpeakers) return nullptr;
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(index)] = SegmentScratch{};
    auto it = speakers_.find(index);
    if (it == speakers_.end()) return nullptr;
    auto speaker = it->second;
    speakers_.erase(it);
    return speaker;
}

// Takes a global frame number, and only finalized frames still stored can be read. With cursor_ at
// 500 and 100 frames stored, frames 400 to 499 are valid and frame 450 reads local frame 50.
// Anything else, including a trimmed frame, returns NaN rather than 0.
float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard g(lock_);
    const auto n = config_.numSpeakers;
    const std::int64_t stored = static_cast<std::int64_t>(finalizedPredictions_.size()) / n;
    if (speaker >= n || frame < cursor_ - stored || frame >= cursor_) return std::nanf("");
    const std::int64_t local = frame - (cursor_ - stored);
    return finalizedPredictions_[static_cast<std::size_t>(local * n + speaker)];
}

// Valid frames run from cursor_ up to, but not including, cursor_ plus the tentative frame count;
// any other frame gives NaN.
float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard g(lock_);
    const auto n = config_.numSpeakers;
    const std::int64_t count = static_cast<std::int64_t>(tentativePredictions_.size()) / n;
    if (speaker >= n || frame < cursor_ || frame >= cursor_ + count) return std::nanf("");
    return tentativePredictions_[static_cast<std::size_t>((frame - cursor_) * n + speaker)];
}

}  // namespace sonorin

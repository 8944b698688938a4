/*
 * Declares the streaming diarizer's timeline and the value types around it. A
 * DiarizerTimelineConfig fixes the slot count, the frame duration and frame-counted padding and
 * minimum durations. DiarizerChunkResult blocks of flattened predictions go into a
 * DiarizerTimeline. The timeline keeps per-slot SegmentScratch run state between calls and holds
 * shared DiarizerSpeaker objects, keyed by slot, that carry finalized and tentative segment lists.
 * Each addition returns a DiarizerTimelineUpdate. Snapshot structs at both levels hold plain data
 * so a timeline can be rolled back or rebuilt, and two error types report misaligned prediction
 * counts and snapshots of the wrong slot count.
 */
#pragma once
// The speaker timeline of a streaming diarizer: per-frame speaker probabilities, in
// finalized and tentative blocks, become speaker segments with hysteresis thresholds,
// padding, a minimum duration and bridging of short gaps. One lock per timeline and one
// per speaker, always taken in that order; a speaker never calls its timeline.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonorin/Diarization/Online/Uuid.h"

namespace sonorin {

enum class DiarizerActivityType { sigmoids, logits };
// Identity for sigmoids; log(p / (1 − p)) with p clamped to [1e-6, 0.999999] for logits.
float evaluateActivity(DiarizerActivityType type, float p);

// Pads and minimum durations are stored as whole frames and the seconds accessors below derive
// from them, so changing frameDurationSeconds rescales every seconds view without touching the
// frame counts.
struct DiarizerTimelineConfig {
    std::int64_t numSpeakers = 1;
    float frameDurationSeconds = 0.08f;
    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    std::int64_t onsetPadFrames = 0;
    std::int64_t offsetPadFrames = 0;
    std::int64_t minFramesOn = 0;
    std::int64_t minFramesOff = 0;
    std::optional<std::int64_t> maxStoredFrames;
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;

    // Seconds views: frames × frame duration; writing rounds halves away from zero.
    float onsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
    float offsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
    float minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
    float minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }
    void setOnsetPadSeconds(float s);
    void setOffsetPadSeconds(float s);
    void setMinDurationOn(float s);
    void setMinDurationOff(float s);

    static DiarizerTimelineConfig fromSeconds(std::optional<std::int64_t> numSpeakers,
                                              std::optional<float> frameDurationSeconds, float onsetThreshold,
                                              float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                              float minDurationOn, float minDurationOff,
                                              DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                                              std::optional<std::int64_t> maxStoredFrames = std::nullopt,
                                              bool storeSegments = true);
    static DiarizerTimelineConfig defaults(std::int64_t numSpeakers, float frameDurationSeconds);
    static DiarizerTimelineConfig sortformerDefault();
};

// Seconds / frame duration, rounded to the nearest frame with halves away from zero.
std::int64_t framesFromSeconds(float seconds, float frameDurationSeconds);

// One block of model output: finalized frames start at startFrame and tentative frames follow
// right after them, as tentativeStartFrame gives; for startFrame 100 and 8 finalized frames,
// tentative frames begin at 100 + 8 = 108. The prediction vectors are flat, so the accessors need
// numSpeakers to index them.
struct DiarizerChunkResult {
    DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                        std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                        std::int64_t tentativeFrameCount);
    // Members initialize in this declaration order, not in the constructor's parameter order, so
    // no member initializer may read startFrame before it is set.
    std::vector<float> finalizedPredictions;
    std::int64_t finalizedFrameCount;
    std::int64_t startFrame;
    std::vector<float> tentativePredictions;
    std::int64_t tentativeFrameCount;

    std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }
    float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
    float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
};

// A run of one speaker's frames with an activity value; times and duration come from the frame
// pair and the stored frame duration, so startFrame 25 at 0.08 s per frame starts at 2.0 s.
struct DiarizerSegment {
    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity);
    static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity);

    DiarUuid id;
    std::int64_t speakerIndex;
    std::int64_t startFrame;
    std::int64_t endFrame;
    bool isFinalized;
    float frameDurationSeconds;
    float activity;

    // End minus start: a segment from frame 3 to frame 7 has length 4 and lasts 4 ×
    // frameDurationSeconds.
    std::int64_t length() const { return endFrame - startFrame; }
    float duration() const { return frameDurationSeconds * static_cast<float>(length()); }
    float startTime() const { return frameDurationSeconds * static_cast<float>(startFrame); }
    float endTime() const { return frameDurationSeconds * static_cast<float>(endFrame); }
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // Inclusive comparisons make segments that only touch count as overlapping: frames 0–5 and 5–9
    // give 5 >= 0 and 5 >= 5, both true. A segment always overlaps itself.
    bool overlaps(const DiarizerSegment& other) const {
        return other.endFrame >= startFrame && endFrame >= other.startFrame;
    }
    void absorb(const DiarizerSegment& other);
    // Both extenders only grow the segment; a frame already inside it leaves it unchanged.
    void extendEnd(std::int64_t frame) { endFrame = std::max(endFrame, frame); }
    void extendStart(std::int64_t frame) { startFrame = std::min(startFrame, frame); }

    // Equality compares only the frame range and the speaker, ignoring id, finalization and
    // activity.
    bool operator==(const DiarizerSegment& o) const {
        return startFrame == o.startFrame && endFrame == o.endFrame && speakerIndex == o.speakerIndex;
    }
    bool operator<(const DiarizerSegment& o) const;
    // The remaining ordering operators all derive from operator<.
    bool operator>(const DiarizerSegment& o) const { return o < *this; }
    bool operator<=(const DiarizerSegment& o) const { return !(o < *this); }
    bool operator>=(const DiarizerSegment& o) const { return !(*this < o); }
};

// Holds one speaker's finalized and tentative segment lists behind its own mutex; the getters
// return copies and the setters replace whole lists. Copying is deleted because the object owns a
// mutex, and the timeline shares it through shared_ptr.
class DiarizerSpeaker {
public:
    // Plain data for saving and restoring a speaker, without its id or lock.
    struct Snapshot {
        std::optional<std::string> name;
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    DiarizerSpeaker(DiarUuid id, std::int64_t index, std::optional<std::string> name = std::nullopt);
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    virtual ~DiarizerSpeaker() = default;
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const DiarUuid& id() const { return id_; }
    // Plain properties: callers order their own concurrent use.
    std::optional<std::string> name;
    std::int64_t index;

    std::vector<DiarizerSegment> finalizedSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    std::string description() const;
    bool hasSegments() const;
    std::size_t segmentCount() const;
    std::size_t finalizedSegmentCount() const;
    std::size_t tentativeSegmentCount() const;
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t numSpeechFrames() const;
    std::int64_t numFinalizedSpeechFrames() const;
    std::int64_t numTentativeSpeechFrames() const;

    void rename(std::optional<std::string> newName);
    void reassign(std::int64_t slot);
    void finalize();
    void reset();
    void rollback(const Snapshot& snapshot, bool keepingName);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity = true);
    void appendTentative(const DiarizerSegment& segment);
    void appendFinalized(const DiarizerSegment& segment);
    void append(const DiarizerSegment& segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    std::optional<DiarizerSegment> popLast();
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    // Mutable so that const members can lock it.
    mutable std::mutex lock_;
    DiarUuid id_;
    std::vector<DiarizerSegment> finalized_;
    std::vector<DiarizerSegment> tentative_;
};

// What an addition returns: the finalized and tentative segments reported for that call, together
// with the chunk result they came from.
struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

// Raised when a prediction vector is misaligned with the slot count; kind tells whether the
// finalized or the tentative vector failed, and count and speakers keep the two numbers compared.
class DiarizerTimelineError : public std::runtime_error {
public:
    enum class Kind { misalignedFinalizedPredictions, misalignedTentativePredictions };
    DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t speakers);
    Kind kind() const { return kind_; }
    std::int64_t count() const { return count_; }
    std::int64_t speakers() const { return speakers_; }

private:
    Kind kind_;
    std::int64_t count_;
    std::int64_t speakers_;
};

// Refusal to restore a snapshot taken under another slot count.
class DiarizerTimelineSnapshotError : public std::runtime_error {
public:
    DiarizerTimelineSnapshotError(std::size_t scratches, std::int64_t numSpeakers);
};

// Owns the timeline state behind lock_: predictions as flat vectors, one SegmentScratch per slot,
// and the slot-to-speaker map. Public methods take the lock themselves; the Unlocked variants
// expect the caller to hold it.
class DiarizerTimeline {
public:
    // Sentinel for an unset frame in a scratch; as the smallest int64 it cannot equal any frame
    // index of zero or more.
    static constexpr std::int64_t noFrame = std::numeric_limits<std::int64_t>::min();

    // Per-slot state kept between calls so a run still open at a block boundary continues in the
    // next block; the defaulted equality compares two scratch states field by field.
    struct SegmentScratch {
        bool speaking = false;
        bool hasSegment = false;
        std::int64_t startFrame = noFrame;
        std::int64_t endFrame = noFrame;
        float activitySum = 0;
        std::int64_t activeFrameCount = 0;
        std::int64_t unmergedStartFrame = noFrame;
        float unmergedActivitySum = 0;
        std::int64_t unmergedActiveFrameCount = 0;
        bool operator==(const SegmentScratch&) const = default;
    };

    // Plain copy of a timeline's data; scratches must hold one entry per slot for a restore to be
    // accepted.
    struct Snapshot {
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        std::int64_t numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches;
    };

    // Bundles the configuration so a timeline can be rebuilt from one value.
    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    // Named reset policies, each turned by keepPredicate into the speaker predicate that reset
    // takes.
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };
    static std::function<bool(const DiarizerSpeaker&)> keepPredicate(KeptOnReset policy);

    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // Throws DiarizerTimelineSnapshotError when the snapshot's slot count differs from the
    // configuration's.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& snapshot);
    // A whole recording at once; throws DiarizerTimelineError.
    DiarizerTimeline(const std::vector<float>& finalizedPredictions, const std::vector<float>& tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    // The same with every prediction finalized.
    DiarizerTimeline(const std::vector<float>& allPredictions, DiarizerTimelineConfig config, bool isComplete);
    virtual ~DiarizerTimeline() = default;
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const { return config_; }
    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    // Returns a copy of the map, but the values are the shared speaker objects the timeline holds,
    // so changes made through them reach the timeline.
    std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>> speakers() const;
    bool hasSegments() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;
    // Slot capacity is the configured speaker count.
    std::int64_t speakerCapacity() const { return config_.numSpeakers; }

    // Both vectors are flat over all slots; the LS-EEND diarizer passes every frame as finalized
    // and an empty tentative vector.
    DiarizerTimelineUpdate addPredictions(const std::vector<float>& finalizedPredictions,
                                          const std::vector<float>& tentativePredictions);
    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    void finalize();
    // Keeps exactly the speakers the predicate accepts, judged before the reset, and empties
    // their segment lists. The predicate must not call the timeline.
    void reset(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere);
    void reset(bool keepingSpeakers = false);
    DiarizerTimelineUpdate rebuild(const std::vector<float>& finalizedPredictions,
                                   const std::vector<float>& tentativePredictions, bool keepingSpeakers,
                                   bool isComplete);
    // Throws DiarizerTimelineSnapshotError, leaving the timeline unchanged, when the
    // snapshot's slot count differs from numSpeakers.
    void rollback(const Snapshot& snapshot, bool keepingSpeakers = false);
    Snapshot takeSnapshot() const;
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name,
                                                   std::optional<std::int64_t> index = std::nullopt);
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                   std::optional<std::int64_t> index = std::nullopt,
                                                   bool transferCurrentSegment = false);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t index, bool clearCurrentSegment = false);
    float probability(std::int64_t speaker, std::int64_t frame) const;
    float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

    // With the lock held by the caller.
    DiarizerTimelineUpdate addChunkUnlocked(const DiarizerChunkResult& chunk);
    void finalizeUnlocked();
    void resetUnlocked(bool keepingSpeakers);

private:
    void verifyPredictionCounts(const std::vector<float>& finalized, const std::vector<float>& tentative) const;
    void trimPredictions();
    void updateSegments(const std::vector<float>& predictions, bool isFinalized, bool addTrailingTentative,
                        std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut);
    void emit(std::int64_t slot, std::int64_t start, std::int64_t end, float sum, std::int64_t count,
              bool finalized, std::vector<DiarizerSegment>& out);
    std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> index) const;

    mutable std::mutex lock_;
    DiarizerTimelineConfig config_;
    std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>> speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t cursor_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace sonorin

/*
 * Declares free helpers over Speaker and RawEmbedding records, together with the small structs
 * that carry their answers. Embeddings go in as spans. Raw-embedding lists go in by const
 * reference or by value, and the updated lists come back inside result structs, so a caller
 * replaces its stored list with the returned one. Speaker creation has two forms:
 * validateSpeakerCreation yields either the parameters to build from or a failure reason, while
 * createSpeaker yields an optional Speaker. Functions taking an AssignmentConfig default to
 * AssignmentConfig::current(), which is evaluated afresh at each call.
 */
#pragma once
// Stateless operations on speaker embeddings and records: distances, quality checks,
// assignment decisions, creation, moving-average updates, bounded histories, merging.
// Nothing throws; refusals are answered with +∞, false, a failure or none, and logged
// under the category "SpeakerUtilities".
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Sonorin/Diarization/Online/SpeakerRecords.h"

namespace sonorin::SpeakerUtilities {

// Thresholds shared by the assignment and creation helpers. The assignment limit and the update
// limit are kept apart so that AssignmentDecision can report shouldAssign and shouldUpdate
// separately.
struct AssignmentConfig {
    float maxDistanceForAssignment;
    float maxDistanceForUpdate;
    float minSpeakerDuration;
    float minSegmentDuration;

    static const AssignmentConfig macOS;  // 0.65, 0.45, 4.0, 1.0
    static const AssignmentConfig iOS;    // 0.55, 0.45, 4.0, 1.0
    static const AssignmentConfig& current();
};

// A default-constructed decision refuses both assignment and update, with zero confidence and an
// empty reason, so only fields the deciding code sets can turn it positive.
struct AssignmentDecision {
    bool shouldAssign = false;
    bool shouldUpdate = false;
    float confidence = 0;
    std::string reason;
};

// Holds the name as a plain string while the constructor takes an optional one, so the constructor
// decides what an absent name becomes.
struct SpeakerCreationParams {
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                          platform::WallTime createdAt, platform::WallTime updatedAt);
    std::string id;
    std::string name;
    float duration;
    std::vector<float> embedding;
    platform::WallTime createdAt;
    platform::WallTime updatedAt;
};

// The other alternative of SpeakerCreationResult; callers test the variant with
// std::holds_alternative or std::get_if before reading either side.
struct SpeakerCreationFailure {
    std::string reason;
};
using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

// updatedMainEmbedding is optional, so a result can carry a new raw list and duration while
// leaving the main embedding unset; shouldRecalculate is returned alongside for the caller to act
// on.
struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration = 0;
    bool shouldRecalculate = false;
};

// speaker is optional, so distance has to be read together with whether a speaker was found at
// all, as when the candidate list is empty.
struct ClosestSpeaker {
    std::optional<Speaker> speaker;
    float distance;
};

// updated is the list after removal; removed is empty when nothing was taken out.
struct RemovedRawEmbedding {
    std::vector<RawEmbedding> updated;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate = false;
};

struct MergedSpeakers {
    std::vector<RawEmbedding> mergedRaw;
    float mergedDuration = 0;
    std::optional<std::vector<float>> newMainEmbedding;
};

// Spans let callers pass a whole vector or a slice of one without copying.
float cosineDistance(std::span<const float> a, std::span<const float> b);
bool validateEmbedding(std::span<const float> embedding, float minMagnitude = 0.1f);
AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                       const AssignmentConfig& config = AssignmentConfig::current());
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, const std::vector<Speaker>& candidates);
SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config = AssignmentConfig::current());
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     std::span<const float> embedding,
                                     const AssignmentConfig& config = AssignmentConfig::current());
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha = 0.9f);
// The list is taken by value and handed back in the pair, so callers move their list in and store
// the returned one; maxCapacity, 50 by default, bounds the history.
std::optional<std::pair<std::vector<RawEmbedding>, bool>> addRawEmbedding(std::vector<RawEmbedding> list,
                                                                           const DiarUuid& segmentId,
                                                                           std::span<const float> embedding,
                                                                           platform::WallTime timestamp,
                                                                           int maxCapacity = 50);
RemovedRawEmbedding removeRawEmbedding(std::vector<RawEmbedding> list, const DiarUuid& segmentId);
// Takes its own minSegmentDuration, defaulting to 1.0, rather than an AssignmentConfig, so a
// caller that wants a platform's value has to pass config.minSegmentDuration itself.
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            const DiarUuid& segmentId, float alpha = 0.9f,
                                                            float minSegmentDuration = 1.0f);
// The result is not optional, so only newMainEmbedding can be absent; maxCapacity bounds the
// merged raw list as it does for addRawEmbedding.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             int maxCapacity = 50);
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

}  // namespace sonorin::SpeakerUtilities

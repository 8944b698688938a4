/*
 * Stateless helpers for the speaker database: cosine distance, embedding quality checks, the
 * decision to assign and update, and value-returning versions of the history operations that
 * Speaker performs in place. Functions that take a history take it by value or by const reference
 * and hand back a new list with flags, leaving the caller to apply the result. Most failures are
 * logged through one lazily built logger and answered with infinity, false, a failure value or an
 * empty optional. Every embedding these functions produce is normalised.
 */
#include "Sonorin/Diarization/Online/SpeakerUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/Diarization/Online/AudioValidation.h"
#include "Sonorin/Diarization/Online/OnlineHelpers.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin::SpeakerUtilities {

namespace {
// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
const AppLogger& logger() {
    static const AppLogger l("SpeakerUtilities");
    return l;
}
using online::inf;
}  // namespace

const AssignmentConfig AssignmentConfig::macOS{0.65f, 0.45f, 4.0f, 1.0f};
const AssignmentConfig AssignmentConfig::iOS{0.55f, 0.45f, 4.0f, 1.0f};
// Always returns the macOS set, whatever the platform.
const AssignmentConfig& AssignmentConfig::current() { return macOS; }

// Without a name, the name is "Speaker " followed by the id, for example "Speaker 3".
SpeakerCreationParams::SpeakerCreationParams(std::string id_, std::optional<std::string> name_, float duration_,
                                             std::vector<float> embedding_, platform::WallTime createdAt_,
                                             platform::WallTime updatedAt_)
    : id(std::move(id_)),
      name(name_ ? *name_ : "Speaker " + id),
      duration(duration_),
      embedding(std::move(embedding_)),
      createdAt(createdAt_),
      updatedAt(updatedAt_) {}

float cosineDistance(std::span<const float> a, std::span<const float> b) {
    // Empty inputs or inputs of unequal width yield infinity, which is larger than any real
    // distance, so such a candidate never wins a nearest search.
    if (a.empty() || a.size() != b.size()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return inf;
    }
    float dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (!(na > 0) || !(nb > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return inf;
    }
    float similarity;
    // Two vectors already of unit length (squared norm within 0.001 of 1) skip the square roots
    // and use the dot product directly.
    if (std::abs(na - 1.0f) < 0.001f && std::abs(nb - 1.0f) < 0.001f) similarity = dot;
    else similarity = dot / (std::sqrt(na) * std::sqrt(nb));
    // A NaN similarity is passed through as the distance. Comparisons with NaN are false, so
    // findClosestSpeaker never picks it.
    if (std::isnan(similarity)) return similarity;
    if (similarity <= -1.0f) return 2.0f;
    // The distance is 1 minus the similarity, clamped to the range 0 to 2. Identical directions
    // give 0, orthogonal ones give 1 and opposite ones give 2; for example, a similarity of 0.6
    // gives 0.4.
    return 1.0f - std::min(similarity, 1.0f);
}

bool validateEmbedding(std::span<const float> e, float minMagnitude) {
    if (e.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    for (float v : e)
        if (!std::isfinite(v)) {
            logger().error("Embedding contains NaN or Inf");
            return false;
        }
    float sum = 0;
    for (float v : e) sum += v * v;
    float magnitude = std::sqrt(sum);
    // The negated test also fails a NaN magnitude. A magnitude exactly equal to minMagnitude fails
    // too.
    if (!(magnitude > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + platform::formatNumber(magnitude));
        return false;
    }
    return true;
}

AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
    AssignmentDecision d;
    // Confidence is 1 minus the distance, so an infinite distance gives a confidence of minus
    // infinity.
    d.confidence = 1.0f - distance;
    // Below 0.2 the match is taken whatever the segment length. For example, a distance of 0.1 on
    // a very short segment is assigned, but it updates the speaker only when the duration reaches
    // minSpeakerDuration.
    if (distance < 0.2f) {
        d.shouldAssign = true;
        d.shouldUpdate = duration >= config.minSpeakerDuration;
        d.reason = "Very high confidence match";
    } else if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        d.shouldAssign = true;
        d.shouldUpdate = duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate;
        d.reason = "Sufficient confidence and duration";
    } else {
        d.reason = distance >= config.maxDistanceForAssignment ? "Distance too far" : "Duration too short";
    }
    return d;
}

ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, const std::vector<Speaker>& candidates) {
    ClosestSpeaker best{std::nullopt, inf};
    for (const auto& c : candidates) {
        float d = cosineDistance(embedding, c.currentEmbedding);
        // Strict less-than keeps the first of several equal candidates. Infinite or NaN distances
        // never replace the starting value, so a list with no comparable candidate returns no
        // speaker.
        if (d < best.distance) {
            best.distance = d;
            best.speaker = c;
        }
    }
    return best;
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config) {
    // The test is written negated so that a NaN duration is refused too.
    if (!(duration >= config.minSpeakerDuration))
        return SpeakerCreationFailure{"Duration " + platform::formatNumber(duration) + " < minimum " +
                                      platform::formatNumber(config.minSpeakerDuration)};
    if (!validateEmbedding(embedding, 0.1f)) return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    platform::WallTime now = diarizationNow();
    return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now);
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     std::span<const float> embedding, const AssignmentConfig& config) {
    auto result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (auto* f = std::get_if<SpeakerCreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + f->reason);
        return std::nullopt;
    }
    const auto& p = std::get<SpeakerCreationParams>(result);
    return Speaker(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
}

std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha) {
    // Only the new embedding is quality-checked. The current one only needs to be non-empty and of
    // the same width.
    if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, 0.1f)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    auto c = VDSPOperations::l2Normalize(current);
    auto n = VDSPOperations::l2Normalize(newEmbedding);
    std::vector<float> out(c.size());
    // Both sides are normalised first, so alpha weights directions, not magnitudes. For example,
    // alpha 0.7 keeps 70 percent of the current direction before the result is normalised again.
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = alpha * c[i] + (1 - alpha) * n[i];
    return VDSPOperations::l2Normalize(out);
}

std::optional<std::pair<std::vector<RawEmbedding>, bool>> addRawEmbedding(std::vector<RawEmbedding> list,
                                                                           const DiarUuid& segmentId,
                                                                           std::span<const float> embedding,
                                                                           platform::WallTime timestamp,
                                                                           int maxCapacity) {
    if (maxCapacity < 1) return std::nullopt;
    if (!validateEmbedding(embedding, 0.1f)) {
        logger().warning("Invalid embedding for segment " + segmentId.upperString());
        return std::nullopt;
    }
    RawEmbedding entry(segmentId, embedding, timestamp);
    // Drops the front entry when the list is full. The list here is a copy, so the caller's
    // original is unchanged.
    if (list.size() >= static_cast<std::size_t>(maxCapacity)) list.erase(list.begin());
    list.push_back(std::move(entry));
    // The recalculation flag is raised only once the list holds three or more entries.
    bool recalc = list.size() >= 3;
    return std::make_pair(std::move(list), recalc);
}

RemovedRawEmbedding removeRawEmbedding(std::vector<RawEmbedding> list, const DiarUuid& segmentId) {
    RemovedRawEmbedding out;
    auto it = std::find_if(list.begin(), list.end(), [&](const RawEmbedding& r) { return r.segmentId == segmentId; });
    if (it != list.end()) {
        out.removed = *it;
        list.erase(it);
        // Recalculation is asked for only when an entry was removed and others remain. A missing
        // id hands back the list unchanged and leaves removed untouched.
        out.shouldRecalculate = !list.empty();
    }
    out.updated = std::move(list);
    return out;
}

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            const DiarUuid& segmentId, float alpha,
                                                            float minSegmentDuration) {
    // Both gates run before anything is built, so a short or weak segment leaves no trace. The
    // stored entry is stamped with diarizationNow, not with the segment's own time.
    if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, 0.1f)) return std::nullopt;
    auto n = VDSPOperations::l2Normalize(segmentEmbedding);
    auto added = addRawEmbedding(currentRawEmbeddings, segmentId, n, diarizationNow(), 50);
    if (!added) return std::nullopt;
    SpeakerUpdateResult r;
    // Blends with the main embedding as it was passed in, before the new entry joins the history.
    // On a width mismatch this result is empty, while the history and duration are still updated.
    r.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, n, alpha);
    r.updatedRawEmbeddings = std::move(added->first);
    r.updatedDuration = currentDuration + segmentDuration;
    r.shouldRecalculate = added->second;
    return r;
}

MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& a, float aDuration, const std::vector<RawEmbedding>& b,
                             float bDuration, int maxCapacity) {
    MergedSpeakers m;
    m.mergedRaw = a;
    m.mergedRaw.insert(m.mergedRaw.end(), b.begin(), b.end());
    // A negative capacity counts as zero. That empties any non-empty merge and leaves
    // newMainEmbedding empty.
    std::size_t cap = static_cast<std::size_t>(std::max(maxCapacity, 0));
    if (m.mergedRaw.size() > cap) {
        std::stable_sort(m.mergedRaw.begin(), m.mergedRaw.end(),
                         [](const RawEmbedding& x, const RawEmbedding& y) { return x.timestamp > y.timestamp; });
        m.mergedRaw.erase(m.mergedRaw.begin() + static_cast<std::ptrdiff_t>(cap), m.mergedRaw.end());
    }
    m.mergedDuration = aDuration + bDuration;
    std::vector<std::vector<float>> embeddings;
    for (const auto& r : m.mergedRaw) embeddings.push_back(r.embedding);
    m.newMainEmbedding = averageEmbeddings(embeddings);
    return m;
}

std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    // Empty input, or an empty first vector, gives none. The first vector fixes the width, and
    // vectors of any other width are skipped.
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    std::size_t dim = embeddings.front().size();
    std::vector<float> sum(dim, 0.0f);
    int count = 0;
    for (const auto& e : embeddings) {
        if (e.size() != dim) continue;
        for (std::size_t i = 0; i < dim; ++i) sum[i] += e[i];
        ++count;
    }
    // count is at least one here, because the first vector always matches its own width.
    for (float& v : sum) v /= static_cast<float>(count);
    return VDSPOperations::l2Normalize(sum);
}

}  // namespace sonorin::SpeakerUtilities

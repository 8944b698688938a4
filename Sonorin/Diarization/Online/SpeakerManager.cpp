/*
 * Keeps a database of speakers keyed by string ID and matches embeddings against it by cosine
 * distance. assignSpeaker L2-normalizes each embedding and either refines the closest stored
 * speaker within the speaker threshold or, for long enough speech, adds a speaker under the next
 * free numeric ID; nextSpeakerId_ and highestSpeakerId_ track those numbers and are recomputed by
 * reset, initializeKnownSpeakers and upsertSpeaker. The permanent flag shields speakers from
 * reset, overwrite, merge and removal where callers ask for it. The remaining methods look up,
 * list, merge and remove speakers and move raw embeddings between them.
 */
#include "Sonorin/Diarization/Online/SpeakerManager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/Diarization/Online/AudioValidation.h"
#include "Sonorin/Diarization/Online/OnlineHelpers.h"
#include "Sonorin/Diarization/Online/SpeakerUtilities.h"

namespace sonorin {

namespace {
using online::inf;
using online::sumOfSquares;
}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold_, float embeddingThreshold_, float minSpeechDuration_,
                               float minEmbeddingUpdateDuration_)
    : speakerThreshold(speakerThreshold_),
      embeddingThreshold(embeddingThreshold_),
      minSpeechDuration(minSpeechDuration_),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration_) {}

SpeakerMatch SpeakerManager::findClosestSpeaker(std::span<const float> e) const {
    // With an empty database the result has no ID and infinite distance; otherwise the nearest
    // speaker is returned whatever its distance, and on a tie the first in iteration order wins.
    SpeakerMatch best{std::nullopt, inf};
    for (const auto& [key, s] : speakerDatabase_) {
        float d = SpeakerUtilities::cosineDistance(e, s.currentEmbedding);
        if (d < best.distance) {
            best.distance = d;
            best.id = key;
        }
    }
    return best;
}

std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> threshold,
                                                     const std::optional<std::string>& /*newName*/) {
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    // A NaN or infinite component would match no one and become a speaker nobody can
    // ever match again: refused like a wrong size.
    for (float v : embedding)
        if (!std::isfinite(v)) {
            logger_.error("Embedding contains NaN or Inf");
            return std::nullopt;
        }
    // The normalized form is what gets compared and stored.
    std::vector<float> n = VDSPOperations::l2Normalize(embedding);
    float t = threshold ? *threshold : speakerThreshold;
    SpeakerMatch best = findClosestSpeaker(n);
    // The match is strict here while findSpeaker accepts equality; with threshold 0.84 a distance
    // of 0.5 updates that speaker, and 0.9 creates a new one if speechDuration reaches
    // minSpeechDuration.
    if (best.id && best.distance < t) {
        updateExistingSpeaker(*best.id, n, speechDuration, best.distance);
        // A copy of the stored speaker after the update is returned.
        return getSpeaker(*best.id);
    }
    if (speechDuration >= minSpeechDuration) {
        // Numbers already in the table (kept or loaded speakers) are passed over: a
        // stored speaker is never replaced by a new one.
        while (speakerDatabase_.count(std::to_string(nextSpeakerId_)) != 0) ++nextSpeakerId_;
        // Example: with "1" and "2" stored and nextSpeakerId_ at 1, the loop stops at 3, speaker
        // "3" is created and the counter becomes 4.
        std::int64_t number = nextSpeakerId_;
        std::string id = std::to_string(number);
        nextSpeakerId_ += 1;
        highestSpeakerId_ = std::max(highestSpeakerId_, number);
        platform::WallTime now = diarizationNow();
        Speaker speaker(id, "Speaker " + id, n, speechDuration, now, now, false);
        // The new speaker starts with its own embedding as the sole raw entry, under a fresh
        // segment ID.
        speaker.addRawEmbedding(RawEmbedding(DiarUuid::random(), n, diarizationNow()));
        speakerDatabase_.emplace(id, speaker);
        logger_.info("Created new speaker " + id + " (distance to closest: " + platform::formatNumber(best.distance) +
                     ")");
        // The returned speaker is a copy; later changes go to the database entry only.
        return speaker;
    }
    logger_.debug("Audio segment too short (" + platform::formatNumber(speechDuration) + "s) to create new speaker");
    return std::nullopt;
}

void SpeakerManager::updateExistingSpeaker(const std::string& id, std::span<const float> e, float duration,
                                           float distance) {
    auto it = speakerDatabase_.find(id);
    // A missing ID leaves the database unchanged.
    if (it == speakerDatabase_.end()) return;
    Speaker& s = it->second;
    // Only close matches, below embeddingThreshold, are blended into the main embedding with
    // factor 0.9, and only when the embedding isn't near zero; farther matches just add duration
    // and touch updatedAt, leaving the embedding as it was.
    if (distance < embeddingThreshold) {
        if (sumOfSquares(e) > 0.01f) s.updateMainEmbedding(duration, e, DiarUuid::random(), 0.9f);
    } else {
        s.duration += duration;
        s.updatedAt = diarizationNow();
    }
}

SpeakerMatch SpeakerManager::findSpeaker(std::span<const float> e, std::optional<float> threshold) const {
    // The embedding is compared as given, not normalized, and a distance equal to the threshold
    // still matches.
    float t = threshold ? *threshold : speakerThreshold;
    SpeakerMatch best = findClosestSpeaker(e);
    if (best.id && best.distance <= t) return best;
    return {std::nullopt, inf};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(std::span<const float> e,
                                                                                std::optional<float> threshold) const {
    float t = threshold ? *threshold : speakerThreshold;
    std::vector<std::pair<std::string, float>> out;
    for (const auto& [key, s] : speakerDatabase_) {
        float d = SpeakerUtilities::cosineDistance(e, s.currentEmbedding);
        if (d <= t) out.emplace_back(key, d);
    }
    // Ascending by distance; equal distances keep iteration order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& predicate) const {
    std::vector<std::string> out;
    for (const auto& [key, s] : speakerDatabase_)
        if (predicate(s)) out.push_back(key);
    return out;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> out;
    for (const auto& [key, s] : speakerDatabase_) out.push_back(key);
    // Sorted as strings, so "10" comes before "2".
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) return std::nullopt;
    return it->second;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> out;
    for (const auto& [key, s] : speakerDatabase_) out.push_back(s);
    return out;
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    // Reset mode first clears the database, sparing permanent speakers when preserveIfPermanent is
    // set; then skip keeps existing entries, merge folds the incoming speaker into the stored one
    // under the incoming name, and any other mode overwrites.
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    // maxId counts only loaded speakers that were added, merged or overwritten; skipped ones and
    // wrong-size ones don't raise it.
    std::int64_t maxId = 0;
    for (const auto& s : speakers) {
        if (s.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + s.id +
                            " - invalid embedding size: " + std::to_string(s.currentEmbedding.size()));
            continue;
        }
        auto it = speakerDatabase_.find(s.id);
        if (it != speakerDatabase_.end()) {
            Speaker& x = it->second;
            if (mode == SpeakerInitializationMode::skip) {
                logger_.warning("Speaker " + s.id + " is already initialized. Skipping new speaker.");
                continue;
            }
            if (mode == SpeakerInitializationMode::merge) {
                if (x.isPermanent && preserveIfPermanent) {
                    logger_.warning("Failed to merge Speaker " + s.id + " into Speaker " + x.id +
                                    " because the existing speaker is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + s.id + " is already initialized. Merging with old speaker.");
                x.mergeWith(s, s.name);
            } else {
                if (x.isPermanent && preserveIfPermanent) {
                    logger_.warning("Failed to overwrite Speaker " + s.id + " because it is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + s.id + " is already initialized. Overwriting old speaker.");
                it->second = s;
            }
        } else {
            speakerDatabase_.emplace(s.id, s);
        }
        if (auto n = numericSpeakerId(s.id); n && *n > maxId) maxId = *n;
        logger_.info("Initialized known speaker: " + s.id + " with " + std::to_string(s.rawEmbeddings.size()) +
                     " raw embeddings");
    }
    // The counters follow the loaded speakers only: loading "3", "7" and "guest" sets highest to 7
    // and next to 8, even if higher numbers were stored before; assignSpeaker's loop then passes
    // over any ID still taken.
    highestSpeakerId_ = maxId;
    nextSpeakerId_ = maxId + 1;
    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::reset(bool keepIfPermanent) {
    if (!keepIfPermanent) {
        speakerDatabase_.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    } else {
        std::int64_t highest = 0;
        // erase returns the following iterator, so the loop advances by hand only when it keeps an
        // entry.
        for (auto it = speakerDatabase_.begin(); it != speakerDatabase_.end();) {
            if (!it->second.isPermanent) {
                it = speakerDatabase_.erase(it);
                continue;
            }
            if (auto n = numericSpeakerId(it->first); n && *n > highest) highest = *n;
            ++it;
        }
        // Counters are rebuilt from the surviving permanent IDs, so new speakers number on from
        // the highest kept one, or from 1 if none is numeric.
        highestSpeakerId_ = highest;
        nextSpeakerId_ = highest + 1;
    }
    logger_.info("Speaker database reset");
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    std::vector<std::string> out;
    for (const auto& [key, s] : speakerDatabase_)
        if (s.isPermanent) out.push_back(key);
    std::sort(out.begin(), out.end());
    return out;
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    it->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    it->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    for (auto& [key, s] : speakerDatabase_) s.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    // Equal IDs, a missing speaker or a permanent source under stopIfPermanent make this a silent
    // no-op; the destination's permanence is not checked.
    if (source == destination) return;
    auto src = speakerDatabase_.find(source);
    auto dst = speakerDatabase_.find(destination);
    if (src == speakerDatabase_.end() || dst == speakerDatabase_.end()) return;
    if (stopIfPermanent && src->second.isPermanent) return;
    dst->second.mergeWith(src->second, mergedName);
    // The source is erased only after its data has been folded into the destination.
    speakerDatabase_.erase(src);
}

std::vector<MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                              bool excludeIfBothPermanent) const {
    float t = threshold ? *threshold : speakerThreshold;
    std::vector<MergeablePair> out;
    std::vector<const Speaker*> list;
    // Pointers into the database stay valid because this method does not change it.
    for (const auto& [key, s] : speakerDatabase_) list.push_back(&s);
    for (std::size_t i = 0; i < list.size(); ++i) {
        for (std::size_t j = i + 1; j < list.size(); ++j) {
            const Speaker& a = *list[i];
            const Speaker& b = *list[j];
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + a.id + " and " + b.id + " as both are permanent");
                continue;
            }
            if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < t) {
                // When b is permanent the pair is {a, b}, otherwise {b, a}, so a single permanent
                // speaker always ends up second.
                if (b.isPermanent) out.push_back({a.id, b.id});
                else out.push_back({b.id, a.id});
            }
        }
    }
    return out;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    auto it = speakerDatabase_.find(id);
    // Permanence is checked before existence; either failure only logs.
    if (keepIfPermanent && it != speakerDatabase_.end() && it->second.isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (it == speakerDatabase_.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    speakerDatabase_.erase(it);
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(platform::WallTime since, bool keepIfPermanent) {
    // The loop walks a copy so erasing from the database cannot disturb the iteration; speakers
    // updated strictly before since are removed.
    auto copy = speakerDatabase_;
    for (const auto& [key, s] : copy) {
        if (s.updatedAt < since && !(keepIfPermanent && s.isPermanent)) {
            speakerDatabase_.erase(key);
            logger_.info("Removing speaker " + key + " due to inactivity");
        }
    }
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    // The cutoff is now minus the given seconds: 600 removes speakers not updated in the last ten
    // minutes.
    auto cutoff = diarizationNow() - std::chrono::duration_cast<platform::WallTime::duration>(
                                         std::chrono::duration<double>(seconds));
    removeSpeakersInactive(cutoff, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent) {
    auto copy = speakerDatabase_;
    for (const auto& [key, s] : copy) {
        bool hit = predicate(s);
        if (hit && !(keepIfPermanent && s.isPermanent)) {
            speakerDatabase_.erase(key);
            logger_.info("Removing speaker " + key + " based on predicate");
        }
    }
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   std::span<const float> embedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<platform::WallTime> createdAt,
                                   std::optional<platform::WallTime> updatedAt, bool isPermanent) {
    platform::WallTime now = diarizationNow();
    auto it = speakerDatabase_.find(id);
    if (it != speakerDatabase_.end()) {
        Speaker& s = it->second;
        // An existing speaker has its embedding, duration, raw history and update count replaced;
        // createdAt is kept, the name changes only when one is given, and the permanent flag can
        // be set here but never cleared.
        s.currentEmbedding.assign(embedding.begin(), embedding.end());
        s.duration = duration;
        s.rawEmbeddings = rawEmbeddings;
        s.updateCount = updateCount;
        s.updatedAt = updatedAt ? *updatedAt : now;
        if (name) s.name = *name;
        if (isPermanent) s.isPermanent = true;
        logger_.info("Updated existing speaker: " + id);
        return;
    }
    // A new speaker given no name is named by its ID, and missing timestamps take the current
    // time.
    Speaker s(id, name ? *name : id, embedding, duration, createdAt ? *createdAt : now, updatedAt ? *updatedAt : now,
              isPermanent);
    s.updateCount = updateCount;
    s.rawEmbeddings = rawEmbeddings;
    speakerDatabase_.emplace(id, std::move(s));
    // Only insertions move the counters: a numeric ID such as "12" lifts highest to at least 12
    // and next to at least 13.
    if (auto m = numericSpeakerId(id)) {
        highestSpeakerId_ = std::max(highestSpeakerId_, *m);
        // The guard keeps m + 1 from overflowing at the largest int64.
        if (*m < std::numeric_limits<std::int64_t>::max()) nextSpeakerId_ = std::max(nextSpeakerId_, *m + 1);
    }
    logger_.info("Inserted new speaker: " + id);
}

void SpeakerManager::upsertSpeaker(const Speaker& s) {
    upsertSpeaker(s.id, s.name, s.currentEmbedding, s.duration, s.rawEmbeddings, s.updateCount, s.createdAt,
                  s.updatedAt, s.isPermanent);
}

bool SpeakerManager::reassignSegment(const DiarUuid& segmentId, const std::string& from, const std::string& to) {
    auto f = speakerDatabase_.find(from);
    auto t = speakerDatabase_.find(to);
    // Returns false with a warning when either speaker is missing or the segment is not in the
    // source's history.
    if (f == speakerDatabase_.end() || t == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    auto& fromHistory = f->second.rawEmbeddings;
    auto it = std::find_if(fromHistory.begin(), fromHistory.end(),
                           [&](const RawEmbedding& r) { return r.segmentId == segmentId; });
    if (it == fromHistory.end()) {
        logger_.warning("Segment " + segmentId.upperString() + " not found in speaker " + from);
        return false;
    }
    // The entry is copied before erase, which invalidates it.
    RawEmbedding entry = *it;
    if (from == to) {
        // Moving an entry within one speaker moves it to the end of its history.
        fromHistory.erase(it);
        fromHistory.push_back(entry);
    } else {
        fromHistory.erase(it);
        t->second.rawEmbeddings.push_back(entry);
    }
    logger_.info("Reassigned segment " + segmentId.upperString() + " from " + from + " to " + to);
    return true;
}

GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
    GlobalSpeakerStats st;
    // An empty database returns default stats without logging.
    if (speakerDatabase_.empty()) return st;
    std::int64_t updates = 0;
    for (const auto& [key, s] : speakerDatabase_) {
        st.totalSpeakers += 1;
        st.totalDuration += s.duration;
        updates += s.updateCount;
        if (!s.rawEmbeddings.empty()) st.speakersWithHistory += 1;
    }
    // averageConfidence is updates per speaker divided by 10 and capped at 1: 3 speakers with 12
    // updates give 0.4, with 45 updates 1.5 → 1.0; the log shows the uncapped value.
    float q = static_cast<float>(updates) / static_cast<float>(st.totalSpeakers) / 10.0f;
    st.averageConfidence = std::min(q, 1.0f);
    logger_.info(platform::format("Global stats - Speakers: %lld, Duration: %.1fs, Avg confidence: %.2f, With history: %lld",
                                  static_cast<long long>(st.totalSpeakers), static_cast<double>(st.totalDuration),
                                  static_cast<double>(q), static_cast<long long>(st.speakersWithHistory)));
    return st;
}

}  // namespace sonorin

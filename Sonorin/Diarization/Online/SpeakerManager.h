/*
 * Declares the speaker database class and the small value types its queries return: a
 * closest-match result, a merge candidate pair and totals over the whole table. All state sits in
 * one std::map from speaker id to Speaker record, plus two integer counters, so every query reads
 * that map and every mutating member rewrites it. Public members return values, never references
 * into the map, so a result a caller holds keeps its copy after later calls change the table. The
 * four thresholds are plain public fields that a caller may change between calls.
 */
#pragma once
// The in-memory speaker database of the chunked diarizer: known speakers keyed by id,
// assignment of segment embeddings to them (or to new numbered speakers), loading,
// reset, queries and maintenance. A plain value; one owner changes it at a time. It
// never throws: refusals are logged under "SpeakerManager" and answered with none, false
// or an unchanged table.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Sonorin/Diarization/Online/SpeakerRecords.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

// An empty id means no speaker. Distance has no default initializer, so code that builds one must
// set it.
struct SpeakerMatch {
    std::optional<std::string> id;
    float distance;
};

struct MergeablePair {
    std::string speakerToMerge;
    std::string destination;
    // Defaulted equality compares both ids in order, so the pair (a, b) and the pair (b, a) are
    // not equal.
    bool operator==(const MergeablePair&) const = default;
};

// Every total starts at zero, so a default-built value reads as an empty table.
struct GlobalSpeakerStats {
    std::int64_t totalSpeakers = 0;
    float totalDuration = 0;
    float averageConfidence = 0;
    std::int64_t speakersWithHistory = 0;
};

class SpeakerManager {
public:
    static constexpr std::size_t embeddingSize = 256;

    // The defaults 0.65 and 0.45 match the first two values of the macOS assignment config in
    // SpeakerUtilities.
    SpeakerManager(float speakerThreshold = 0.65f, float embeddingThreshold = 0.45f, float minSpeechDuration = 1.0f,
                   float minEmbeddingUpdateDuration = 2.0f);

    float speakerThreshold;
    float embeddingThreshold;
    float minSpeechDuration;
    float minEmbeddingUpdateDuration;

    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                                 bool preserveIfPermanent = true);
    void reset(bool keepIfPermanent = false);

    std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration, float confidence = 1.0f,
                                         std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);

    SpeakerMatch findSpeaker(std::span<const float> embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::pair<std::string, float>> findMatchingSpeakers(
        std::span<const float> embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;
    // count on a std::map is 0 or 1, so this is a membership test on the exact id string.
    bool hasSpeaker(const std::string& id) const { return speakerDatabase_.count(id) != 0; }
    std::size_t speakerCount() const { return speakerDatabase_.size(); }
    std::vector<std::string> speakerIds() const;
    // This returns the ids, not the display names, so a renamed speaker still appears under its
    // id.
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    // Copies the whole map, each Speaker with its history of raw embeddings. std::map orders keys
    // as strings, so an id "10" comes before "2".
    std::map<std::string, Speaker> getAllSpeakers() const { return speakerDatabase_; }
    std::vector<Speaker> getSpeakerList() const;

    // Maintenance.
    std::vector<std::string> permanentSpeakerIds() const;
    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();
    void mergeSpeaker(const std::string& source, const std::string& destination,
                      const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
    std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                  bool excludeIfBothPermanent = true) const;
    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    void removeSpeakersInactive(platform::WallTime since, bool keepIfPermanent = true);
    void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
    void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent = true);
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                       std::span<const float> currentEmbedding, float duration,
                       const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                       std::optional<platform::WallTime> createdAt, std::optional<platform::WallTime> updatedAt,
                       bool isPermanent);
    void upsertSpeaker(const Speaker& speaker);
    bool reassignSegment(const DiarUuid& segmentId, const std::string& from, const std::string& to);
    GlobalSpeakerStats getGlobalSpeakerStats() const;

    // The counters (for inspection).
    std::int64_t nextSpeakerId() const { return nextSpeakerId_; }
    std::int64_t highestSpeakerId() const { return highestSpeakerId_; }

private:
    SpeakerMatch findClosestSpeaker(std::span<const float> embedding) const;
    void updateExistingSpeaker(const std::string& id, std::span<const float> embedding, float duration,
                               float distance);

    AppLogger logger_{"SpeakerManager"};
    // Keyed by the id string. std::map keeps keys unique, so there is at most one record per id.
    std::map<std::string, Speaker> speakerDatabase_;
    // The next id to hand out starts at 1 while the highest seen starts at 0.
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

}  // namespace sonorin

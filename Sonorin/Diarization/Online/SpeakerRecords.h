#pragma once
// The records of the speaker database: a known voice with its representative embedding
// and bounded history, one history entry, a flattened snapshot for callers, and the
// ways a list of known speakers is loaded.
//
// Keyed JSON forms: time stamps are UTC ISO 8601 texts with nine fractional digits
// ("2026-12-12T11:37:29.123456789Z"), so that a record reads back exactly as written;
// UUIDs are upper-case 36-character texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Sonorin/Diarization/Online/DecodingError.h"
#include "Sonorin/Diarization/Online/Uuid.h"

namespace sonorin {

// The clock the speaker records and the speaker database read "now" from (the system
// clock unless replaced; nullptr restores it).
void setDiarizationClock(platform::Clock* clock);
platform::WallTime diarizationNow();

std::string encodeTimestamp(platform::WallTime time);
// Throws DiarizationDecodingError for anything encodeTimestamp does not write.
platform::WallTime decodeTimestamp(std::string_view text);

// An id that reads as a number: optional sign, then decimal digits only, within 64 bits.
std::optional<std::int64_t> numericSpeakerId(std::string_view id);

struct RawEmbedding {
    RawEmbedding(DiarUuid segmentId, std::span<const float> embedding, platform::WallTime timestamp);

    DiarUuid segmentId;
    std::vector<float> embedding;  // unit length as constructed
    platform::WallTime timestamp;

    std::string encodeJson() const;
    static RawEmbedding decodeJson(std::string_view json);

private:
    RawEmbedding() = default;
    friend struct Speaker;
};

struct SendableSpeaker;

struct Speaker {
    static constexpr std::size_t historyCapacity = 50;

    Speaker(std::optional<std::string> id, std::optional<std::string> name, std::span<const float> currentEmbedding,
            float duration = 0, std::optional<platform::WallTime> createdAt = std::nullopt,
            std::optional<platform::WallTime> updatedAt = std::nullopt, bool isPermanent = false);

    std::string id;
    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    platform::WallTime createdAt;
    platform::WallTime updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    void updateMainEmbedding(float duration, std::span<const float> embedding, DiarUuid segmentId, float alpha);
    void addRawEmbedding(const RawEmbedding& entry);
    std::optional<RawEmbedding> removeRawEmbedding(const DiarUuid& segmentId);
    void recalculateMainEmbedding();
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);
    SendableSpeaker toSendable() const;

    // Identity is the id alone.
    bool operator==(const Speaker& other) const { return id == other.id; }

    // Nine keys in field order, all required when reading; nothing is normalised.
    std::string encodeJson() const;
    static Speaker decodeJson(std::string_view json);

private:
    Speaker() = default;
};

struct SpeakerHash {
    std::size_t operator()(const Speaker& s) const { return std::hash<std::string>()(s.id); }
};

struct SendableSpeaker {
    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    platform::WallTime createdAt, platform::WallTime updatedAt);
    explicit SendableSpeaker(const Speaker& speaker);

    std::int64_t id;
    std::string name;
    float duration;
    std::vector<float> mainEmbedding;
    platform::WallTime createdAt;
    platform::WallTime updatedAt;

    // The name, or "Speaker #<id>" when it is empty.
    std::string label() const;
    bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

struct SendableSpeakerHash {
    std::size_t operator()(const SendableSpeaker& s) const { return std::hash<std::int64_t>()(s.id); }
};

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace sonorin

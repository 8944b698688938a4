/*
 * Implements the speaker records: a clock for "now" that can be replaced, a fixed-width UTC
 * timestamp codec, recognition of numeric ids, and the embedding history kept on each Speaker.
 * Adding, removing or merging history calls recalculateMainEmbedding, which resets the
 * representative embedding to the normalised mean of the stored entries. Most record changes stamp
 * updatedAt from diarizationNow. JSON is written through nlohmann ordered_json, so keys keep their
 * insertion order, and is read back through the diarjson readers. SendableSpeaker flattens a
 * Speaker to an integer id for callers.
 */
#include "Sonorin/Diarization/Online/SpeakerRecords.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "Sonorin/Diarization/Online/AudioValidation.h"
#include "Sonorin/Diarization/Online/JsonRead.h"
#include "Sonorin/Diarization/Online/OnlineHelpers.h"

namespace sonorin {

namespace {
// Atomic so one thread can swap the clock while others read it. A null value means the system
// clock.
std::atomic<platform::Clock*> clockOverride{nullptr};

using online::sumOfSquares;
}  // namespace

void setDiarizationClock(platform::Clock* clock) { clockOverride.store(clock); }

platform::WallTime diarizationNow() {
    platform::Clock* c = clockOverride.load();
    return c ? c->wallNow() : platform::Clock::system().wallNow();
}

std::string encodeTimestamp(platform::WallTime time) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    long long secs = ns / 1000000000LL;
    long long frac = ns % 1000000000LL;
    // Division truncates toward zero, so before 1970 the remainder is negative. For example, -1.5
    // s gives secs -1 and frac -500000000; the correction makes these secs -2 and frac 500000000,
    // written as 1969-12-31T23:59:58.500000000Z.
    if (frac < 0) {
        frac += 1000000000LL;
        secs -= 1;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

platform::WallTime decodeTimestamp(std::string_view text) {
    int Y, M, D, h, m, s;
    long long frac = 0;
    char z = 0;
    std::string copy(text);
    int n = std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%9lld%c", &Y, &M, &D, &h, &m, &s, &frac, &z);
    // Thirty is the width encodeTimestamp writes for a four-digit year. The length check also
    // rejects trailing text and a short fraction such as ".5Z", which sscanf would otherwise read
    // as 5 nanoseconds.
    if (n != 8 || z != 'Z' || copy.size() != 30) throw DiarizationDecodingError("Invalid date: " + copy);
    std::tm tm{};
    tm.tm_year = Y - 1900;
    tm.tm_mon = M - 1;
    tm.tm_mday = D;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, matching gmtime_r on the way out, so the local timezone
    // never shifts the result.
    long long secs = timegm(&tm);
    return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
        std::chrono::nanoseconds(secs * 1000000000LL + frac)));
}

// For example, "+007" gives 7, while "-" and "12a" give none. "9223372036854775808" also gives
// none, because from_chars reports it out of range.
std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
    if (id.empty()) return std::nullopt;
    std::size_t start = 0;
    bool negative = false;
    if (id[0] == '+' || id[0] == '-') {
        negative = id[0] == '-';
        start = 1;
    }
    if (start == id.size()) return std::nullopt;
    for (std::size_t i = start; i < id.size(); ++i)
        if (id[i] < '0' || id[i] > '9') return std::nullopt;
    std::int64_t value = 0;
    // Parse with the sign so that the most negative value reads.
    std::string digits = (negative ? "-" : "") + std::string(id.substr(start));
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

RawEmbedding::RawEmbedding(DiarUuid segmentId_, std::span<const float> embedding_, platform::WallTime timestamp_)
    : segmentId(segmentId_), embedding(VDSPOperations::l2Normalize(embedding_)), timestamp(timestamp_) {}

namespace {
nlohmann::ordered_json rawToJson(const RawEmbedding& r) {
    nlohmann::ordered_json j;
    j["segmentId"] = r.segmentId.upperString();
    j["embedding"] = r.embedding;
    j["timestamp"] = encodeTimestamp(r.timestamp);
    return j;
}
}  // namespace

std::string RawEmbedding::encodeJson() const { return rawToJson(*this).dump(); }

namespace {
DiarUuid uuidAt(const nlohmann::json& j, const char* key) {
    auto parsed = DiarUuid::parse(diarjson::string(j, key));
    if (!parsed) throw DiarizationDecodingError(std::string("Invalid UUID string for key \"") + key + "\".");
    return *parsed;
}
std::vector<float> floatsAt(const nlohmann::json& j, const char* key) {
    std::vector<float> out;
    for (double d : diarjson::numbers(j, key)) out.push_back(static_cast<float>(d));
    return out;
}
}  // namespace

RawEmbedding RawEmbedding::decodeJson(std::string_view text) {
    nlohmann::json j = diarjson::parseObject(text);
    RawEmbedding r;
    r.segmentId = uuidAt(j, "segmentId");
    r.embedding = floatsAt(j, "embedding");
    r.timestamp = decodeTimestamp(diarjson::string(j, "timestamp"));
    return r;
}

Speaker::Speaker(std::optional<std::string> id_, std::optional<std::string> name_,
                 std::span<const float> currentEmbedding_, float duration_,
                 std::optional<platform::WallTime> createdAt_, std::optional<platform::WallTime> updatedAt_,
                 bool isPermanent_) {
    platform::WallTime now = diarizationNow();
    id = id_ ? *id_ : DiarUuid::random().upperString();
    name = name_ ? *name_ : id;
    currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding_);
    duration = duration_;
    createdAt = createdAt_ ? *createdAt_ : now;
    updatedAt = updatedAt_ ? *updatedAt_ : now;
    isPermanent = isPermanent_;
}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
    // The squared norm must exceed 0.01, which is a magnitude above 0.1. The negated test also
    // rejects a NaN sum. A rejected entry leaves both the history and the embedding untouched.
    if (!(sumOfSquares(entry.embedding) > 0.01f)) return;
    // At capacity the front entry is dropped before the append, so an append to a full history
    // keeps its size unchanged.
    if (rawEmbeddings.size() >= historyCapacity) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(entry);
    recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const DiarUuid& segmentId) {
    auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                           [&](const RawEmbedding& r) { return r.segmentId == segmentId; });
    if (it == rawEmbeddings.end()) return std::nullopt;
    RawEmbedding removed = *it;
    rawEmbeddings.erase(it);
    recalculateMainEmbedding();
    return removed;
}

void Speaker::recalculateMainEmbedding() {
    // With no history, or a first entry of width zero, currentEmbedding is left as it is and
    // updatedAt is not touched.
    if (rawEmbeddings.empty()) return;
    std::size_t dim = rawEmbeddings.front().embedding.size();
    if (dim == 0) return;
    std::vector<float> sum(dim, 0.0f);
    int count = 0;
    for (const auto& r : rawEmbeddings) {
        // The first entry fixes the width. Entries of any other width are left out of the mean
        // instead of failing it.
        if (r.embedding.size() != dim) continue;
        for (std::size_t i = 0; i < dim; ++i) sum[i] += r.embedding[i];
        ++count;
    }
    if (count == 0) return;
    for (float& v : sum) v /= static_cast<float>(count);
    currentEmbedding = VDSPOperations::l2Normalize(sum);
    updatedAt = diarizationNow();
}

void Speaker::updateMainEmbedding(float duration_, std::span<const float> embedding, DiarUuid segmentId,
                                  float alpha) {
    // This is the same gate as addRawEmbedding, checked first so that a rejected segment changes
    // neither duration nor updateCount.
    if (!(sumOfSquares(embedding) > 0.01f)) return;
    std::vector<float> n = VDSPOperations::l2Normalize(embedding);
    // Adding the entry already recomputes currentEmbedding as the history mean. The blend below
    // therefore mixes the new vector into that mean, not into the embedding held before this call.
    // With alpha 0.8, the result is 0.8 of the mean plus 0.2 of the new vector, then normalised.
    addRawEmbedding(RawEmbedding(segmentId, n, diarizationNow()));
    // On a width mismatch the blend is skipped, but duration, updatedAt and updateCount still
    // advance.
    if (currentEmbedding.size() == n.size()) {
        std::vector<float> blended(n.size());
        for (std::size_t i = 0; i < n.size(); ++i) blended[i] = alpha * currentEmbedding[i] + (1 - alpha) * n[i];
        currentEmbedding = VDSPOperations::l2Normalize(blended);
    }
    duration += duration_;
    updatedAt = diarizationNow();
    updateCount += 1;
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    std::vector<RawEmbedding> combined = rawEmbeddings;
    combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    // The list is reordered only when over capacity: newest first, with this speaker's entries
    // kept ahead on equal timestamps, then trimmed. For example, 30 plus 30 entries keep the 50
    // newest. Under capacity, the order stays this speaker's entries followed by the other's.
    if (combined.size() > historyCapacity) {
        std::stable_sort(combined.begin(), combined.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
        combined.erase(combined.begin() + historyCapacity, combined.end());
    }
    rawEmbeddings = std::move(combined);
    duration += other.duration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding();
    updatedAt = diarizationNow();
    updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

std::string Speaker::encodeJson() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["name"] = name;
    j["currentEmbedding"] = currentEmbedding;
    j["duration"] = duration;
    j["createdAt"] = encodeTimestamp(createdAt);
    j["updatedAt"] = encodeTimestamp(updatedAt);
    j["updateCount"] = updateCount;
    nlohmann::ordered_json raws = nlohmann::ordered_json::array();
    for (const auto& r : rawEmbeddings) raws.push_back(rawToJson(r));
    j["rawEmbeddings"] = std::move(raws);
    j["isPermanent"] = isPermanent;
    return j.dump();
}

Speaker Speaker::decodeJson(std::string_view text) {
    nlohmann::json j = diarjson::parseObject(text);
    Speaker s;
    s.id = diarjson::string(j, "id");
    s.name = diarjson::string(j, "name");
    s.currentEmbedding = floatsAt(j, "currentEmbedding");
    s.duration = static_cast<float>(diarjson::number(j, "duration"));
    s.createdAt = decodeTimestamp(diarjson::string(j, "createdAt"));
    s.updatedAt = decodeTimestamp(diarjson::string(j, "updatedAt"));
    s.updateCount = diarjson::integer(j, "updateCount");
    const auto& raws = diarjson::member(j, "rawEmbeddings");
    if (!raws.is_array()) throw DiarizationDecodingError("Expected to decode an array for key \"rawEmbeddings\".");
    // Each history entry is serialised again and passed to RawEmbedding::decodeJson, so it is read
    // by the same rules as a standalone entry. An entry that throws fails the whole speaker.
    for (const auto& r : raws) s.rawEmbeddings.push_back(RawEmbedding::decodeJson(r.dump()));
    s.isPermanent = diarjson::boolean(j, "isPermanent");
    return s;
}

SendableSpeaker::SendableSpeaker(std::int64_t id_, std::string name_, float duration_,
                                 std::vector<float> mainEmbedding_, platform::WallTime createdAt_,
                                 platform::WallTime updatedAt_)
    : id(id_),
      name(std::move(name_)),
      duration(duration_),
      mainEmbedding(std::move(mainEmbedding_)),
      createdAt(createdAt_),
      updatedAt(updatedAt_) {}

SendableSpeaker::SendableSpeaker(const Speaker& s)
    : name(s.name), duration(s.duration), mainEmbedding(s.currentEmbedding), createdAt(s.createdAt),
      updatedAt(s.updatedAt) {
    // A numeric id keeps both its value and its sign, so "-3" becomes -3. Any other id is hashed.
    if (auto n = numericSpeakerId(s.id)) {
        id = *n;
    } else {
        // std::hash on strings is only required to agree within one run of a program, so these
        // hashed ids may differ between runs or standard libraries.
        auto h = static_cast<std::int64_t>(std::hash<std::string>()(s.id));
        // The most negative value has no positive counterpart: fold it onto the largest.
        id = h == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                           : (h < 0 ? -h : h);
    }
}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

}  // namespace sonorin

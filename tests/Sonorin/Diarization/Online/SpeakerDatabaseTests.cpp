/*
 * Exercises the online speaker store at three levels: the single Speaker record (history cap,
 * moving-average update, merge, snapshot and JSON form), the SpeakerUtilities free functions that
 * compute distances, validation and assignment decisions, and SpeakerManager, which holds many
 * speakers and assigns incoming embeddings to them. Every test derives from ClockedTest, which
 * installs a manual clock as the diarization clock before each test and removes it afterwards, so
 * timestamps move only when a test calls advance and orderings by time are exact. Embeddings come
 * from axis and atDistance, so their cosine distances are known in advance, and captured log lines
 * let the tests check exact messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Core/Clock.h"
#include "Sonorin/Diarization/Online/SpeakerManager.h"
#include "Sonorin/Diarization/Online/SpeakerRecords.h"
#include "Sonorin/Diarization/Online/SpeakerUtilities.h"
#include "tests/Support/LogCapture.h"

using namespace sonorin;
namespace SU = sonorin::SpeakerUtilities;

namespace {
// A 256-value unit vector along axis `k`, optionally tilted towards axis k + 1.
std::vector<float> axis(std::size_t k, float tilt = 0) {
    // The vector is divided by sqrt(1 + tilt²), so axis(k, 1) holds 1/√2 ≈ 0.707 at k and k + 1;
    // both indices wrap modulo 256, so axis(255, t) tilts towards axis 0.
    std::vector<float> v(256, 0.0f);
    v[k % 256] = 1.0f;
    v[(k + 1) % 256] = tilt;
    float n = std::sqrt(1 + tilt * tilt);
    for (float& x : v) x /= n;
    return v;
}
// A vector at cosine distance d from axis(0), in the plane of axes 0 and 1.
std::vector<float> atDistance(float d) {
    std::vector<float> v(256, 0.0f);
    // The cosine with axis(0) is c = 1 − d and v[1] = √(1 − c²) makes the vector unit length: d =
    // 0.5 gives (0.5, 0.866). The max with 0 keeps rounding from passing a tiny negative number to
    // sqrt.
    float c = 1 - d;
    v[0] = c;
    v[1] = std::sqrt(std::max(0.0f, 1 - c * c));
    return v;
}

// Each test gets its own manual clock and log capture; diarizationNow reads this clock while it is
// installed.
struct ClockedTest : ::testing::Test {
    platform::ManualClock clock;
    testsupport::LogCapture log;
    void SetUp() override { setDiarizationClock(&clock); }
    // The clock is a member of the fixture and dies with it, so the global pointer is cleared
    // before the next test runs.
    void TearDown() override { setDiarizationClock(nullptr); }
    void advance(double s) { clock.advance(platform::fromSeconds(s)); }
};
}  // namespace

using SpeakerRecords = ClockedTest;

// A missing id is generated (36 characters) and the name falls back to it; the embedding {3, 4} is
// stored normalised to (0.6, 0.8), while an empty one stays empty.
TEST_F(SpeakerRecords, CreationDefaultsAndIdentity) {
    Speaker s(std::nullopt, std::nullopt, std::vector<float>{3, 4});
    EXPECT_EQ(s.id.size(), 36u);
    EXPECT_EQ(s.name, s.id);
    EXPECT_EQ(s.updateCount, 1);
    EXPECT_TRUE(s.rawEmbeddings.empty());
    EXPECT_FLOAT_EQ(s.currentEmbedding[0], 0.6f);
    EXPECT_EQ(s.createdAt, s.updatedAt);
    Speaker empty("x", std::nullopt, std::vector<float>{});
    EXPECT_TRUE(empty.currentEmbedding.empty());

    // Equality and hashing look only at the id here: a and b differ in name and embedding yet
    // compare and hash equal.
    Speaker a("7", "A", axis(0)), b("7", "B", axis(5));
    EXPECT_EQ(a, b);
    EXPECT_EQ(SpeakerHash()(a), SpeakerHash()(b));
}

// Fifty additions fill the history; the fifty-first drops the oldest, so the former second entry
// moves to the front and the newest sits at the back.
TEST_F(SpeakerRecords, HistoryCapEnergyGateAndRemoval) {
    Speaker s("1", std::nullopt, axis(0));
    for (int i = 0; i < 50; ++i) s.addRawEmbedding(RawEmbedding(DiarUuid::random(), axis(i), diarizationNow()));
    ASSERT_EQ(s.rawEmbeddings.size(), 50u);
    DiarUuid second = s.rawEmbeddings[1].segmentId;
    DiarUuid last = DiarUuid::random();
    s.addRawEmbedding(RawEmbedding(last, axis(200), diarizationNow()));
    EXPECT_EQ(s.rawEmbeddings.size(), 50u);
    EXPECT_EQ(s.rawEmbeddings.front().segmentId, second);
    EXPECT_EQ(s.rawEmbeddings.back().segmentId, last);

    // All zeros, or squares summing to exactly 0.01 (after normalisation the gate sees the
    // stored vector; updateMainEmbedding sees the given one): nothing changes.
    Speaker t("2", std::nullopt, axis(0));
    // The clock moves first so that any accepted change would show as a later updatedAt.
    advance(5);
    auto before = t.updatedAt;
    t.addRawEmbedding(RawEmbedding(DiarUuid::random(), std::vector<float>(256, 0.0f), diarizationNow()));
    std::vector<float> tiny(256, 0.0f);
    tiny[0] = 0.09f;
    // Neither the all-zero raw entry nor this low-magnitude update is taken: history, updatedAt,
    // duration and updateCount all keep their creation values.
    t.updateMainEmbedding(3, tiny, DiarUuid::random(), 0.9f);
    EXPECT_TRUE(t.rawEmbeddings.empty());
    EXPECT_EQ(t.updatedAt, before);
    EXPECT_EQ(t.duration, 0);
    EXPECT_EQ(t.updateCount, 1);

    DiarUuid only = DiarUuid::random();
    t.addRawEmbedding(RawEmbedding(only, axis(3), diarizationNow()));
    auto main = t.currentEmbedding;
    // Removal hands back the removed entry and does not recompute currentEmbedding; removing the
    // same segment again finds nothing.
    auto removed = t.removeRawEmbedding(only);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->segmentId, only);
    EXPECT_EQ(t.currentEmbedding, main);
    EXPECT_FALSE(t.removeRawEmbedding(only));
}

TEST_F(SpeakerRecords, MovingAverageUpdateAndForeignLengths) {
    auto e = axis(0);
    Speaker s("1", std::nullopt, e);
    s.addRawEmbedding(RawEmbedding(DiarUuid::random(), e, diarizationNow()));
    auto n = axis(1);
    // The update appends n to the history, adds 2.5 s to a duration of 0 and raises updateCount
    // from 1 to 2. With m = 0.7071, x = 0.6364 and y = 0.7364, len ≈ 0.9733, giving about (0.654,
    // 0.757).
    s.updateMainEmbedding(2.5f, n, DiarUuid::random(), 0.9f);
    ASSERT_EQ(s.rawEmbeddings.size(), 2u);
    // mean(e, n) normalised = (1/√2, 1/√2); blended 0.9 : 0.1 with n; normalised again.
    float m = 1 / std::sqrt(2.0f);
    float x = 0.9f * m, y = 0.9f * m + 0.1f;
    float len = std::sqrt(x * x + y * y);
    EXPECT_NEAR(s.currentEmbedding[0], x / len, 1e-6);
    EXPECT_NEAR(s.currentEmbedding[1], y / len, 1e-6);
    EXPECT_FLOAT_EQ(s.duration, 2.5f);
    EXPECT_EQ(s.updateCount, 2);

    Speaker f("2", std::nullopt, axis(0));
    f.addRawEmbedding(RawEmbedding(DiarUuid::random(), axis(4), diarizationNow()));
    // Pushing directly bypasses addRawEmbedding; the 128-value entry has a foreign length and is
    // left out of the average, and the creation embedding axis(0) is not in the history, so only
    // axis(4) remains.
    f.rawEmbeddings.push_back(RawEmbedding(DiarUuid::random(), std::vector<float>(128, 1.0f), diarizationNow()));
    f.recalculateMainEmbedding();
    EXPECT_EQ(f.currentEmbedding, axis(4));
}

// The loop alternates a and b one second apart, so a holds timestamps 0, 2, …, 58 and b holds 1,
// 3, …, 59; the merge must keep 50 of the 60 and put b's entry at 59 first.
TEST_F(SpeakerRecords, MergeKeepsTheNewestFiftyNewestFirst) {
    Speaker a("1", "A", axis(0)), b("2", "B", axis(1));
    a.duration = 1;
    b.duration = 2;
    a.updateCount = 3;
    b.updateCount = 4;
    for (int i = 0; i < 30; ++i) {
        a.addRawEmbedding(RawEmbedding(DiarUuid::random(), axis(0), diarizationNow()));
        advance(1);
        b.addRawEmbedding(RawEmbedding(DiarUuid::random(), axis(1), diarizationNow()));
        advance(1);
    }
    auto newest = b.rawEmbeddings.back().timestamp;
    // Merging a copy leaves a unmerged for the renaming merge below.
    Speaker merged = a;
    merged.mergeWith(b);
    EXPECT_EQ(merged.rawEmbeddings.size(), 50u);
    EXPECT_EQ(merged.rawEmbeddings.front().timestamp, newest);
    for (std::size_t i = 1; i < merged.rawEmbeddings.size(); ++i)
        EXPECT_GE(merged.rawEmbeddings[i - 1].timestamp, merged.rawEmbeddings[i].timestamp);
    // The receiver keeps its name unless one is given, durations add (1 + 2 = 3) and update counts
    // add (3 + 4 = 7); the id never changes.
    EXPECT_EQ(merged.name, "A");
    EXPECT_FLOAT_EQ(merged.duration, 3);
    EXPECT_EQ(merged.updateCount, 7);
    a.mergeWith(b, std::string("Z"));
    EXPECT_EQ(a.name, "Z");
    EXPECT_EQ(a.id, "1");
}

TEST_F(SpeakerRecords, SendableSnapshots) {
    struct Case {
        std::string id;
        std::optional<std::int64_t> expected;
    };
    // toSendable reads the string id as a signed integer, so "+7" gives 7 and "-3" gives −3; ids
    // that are not numbers, empty or beyond the 64-bit range still give some id of at least 0.
    for (const Case& c : std::vector<Case>{{"7", 7}, {"+7", 7}, {"-3", -3}, {"abc", std::nullopt},
                                           {"", std::nullopt}, {"99999999999999999999", std::nullopt}}) {
        Speaker s(c.id, std::string(""), axis(0));
        SendableSpeaker snap = s.toSendable();
        if (c.expected) EXPECT_EQ(snap.id, *c.expected) << c.id;
        else EXPECT_GE(snap.id, 0) << c.id;
    }
    Speaker seven("7", std::string(""), axis(0));
    EXPECT_EQ(seven.toSendable().label(), "Speaker #7");
    // x and y differ only in name: unequal as values, yet their hashes match.
    SendableSpeaker x(1, "a", 0, {}, {}, {}), y(1, "b", 0, {}, {}, {});
    EXPECT_FALSE(x == y);
    EXPECT_EQ(SendableSpeakerHash()(x), SendableSpeakerHash()(y));
}

TEST_F(SpeakerRecords, JsonRoundTripIsExactAndEveryKeyIsRequired) {
    Speaker s("4", "Four", axis(2, 0.5f), 3.25f);
    // The extra 123 ns checks that timestamps survive encoding below microsecond precision;
    // encodeTimestamp writes nine fractional digits.
    s.addRawEmbedding(RawEmbedding(DiarUuid::random(), axis(2), diarizationNow() + std::chrono::nanoseconds(123)));
    s.isPermanent = true;
    std::string json = s.encodeJson();
    // The encoded object starts with id, name and currentEmbedding in that order, and segment ids
    // are written in upper case.
    EXPECT_EQ(json.rfind("{\"id\":\"4\",\"name\":\"Four\",\"currentEmbedding\":[", 0), 0u);
    EXPECT_NE(json.find(s.rawEmbeddings[0].segmentId.upperString()), std::string::npos);
    Speaker back = Speaker::decodeJson(json);
    EXPECT_EQ(back.name, "Four");
    EXPECT_EQ(back.currentEmbedding, s.currentEmbedding);
    EXPECT_EQ(back.createdAt, s.createdAt);
    EXPECT_EQ(back.rawEmbeddings[0].timestamp, s.rawEmbeddings[0].timestamp);
    EXPECT_EQ(back.rawEmbeddings[0].segmentId, s.rawEmbeddings[0].segmentId);
    EXPECT_TRUE(back.isPermanent);
    EXPECT_EQ(encodeTimestamp(platform::WallTime{}), "1970-01-01T00:00:00.000000000Z");

    // The JSON is parsed afresh on each pass so exactly one required key is missing at a time.
    for (const char* key : {"isPermanent", "updateCount", "rawEmbeddings", "createdAt"}) {
        auto j = nlohmann::json::parse(json);
        j.erase(key);
        EXPECT_THROW(Speaker::decodeJson(j.dump()), DiarizationDecodingError) << key;
    }
    auto wrong = nlohmann::json::parse(json);
    // A key of the wrong type is refused just as a missing one is.
    wrong["duration"] = "long";
    EXPECT_THROW(Speaker::decodeJson(wrong.dump()), DiarizationDecodingError);
}

using SpeakerUtilitiesTest = ClockedTest;

TEST_F(SpeakerUtilitiesTest, CosineDistanceAndValidation) {
    // Identical vectors give 0, opposite ones 2 and orthogonal ones 1; mismatched lengths and a
    // zero-magnitude input both give infinity and log why.
    EXPECT_FLOAT_EQ(SU::cosineDistance(axis(0), axis(0)), 0.0f);
    auto neg = axis(0);
    neg[0] = -1;
    EXPECT_FLOAT_EQ(SU::cosineDistance(axis(0), neg), 2.0f);
    EXPECT_FLOAT_EQ(SU::cosineDistance(axis(0), axis(1)), 1.0f);
    EXPECT_EQ(SU::cosineDistance(axis(0), std::vector<float>(255, 1.0f)), std::numeric_limits<float>::infinity());
    EXPECT_EQ(log.messages("SpeakerUtilities").back(), "Invalid embeddings: a.count=256, b.count=255");
    EXPECT_EQ(SU::cosineDistance(std::vector<float>(256, 0.0f), axis(0)), std::numeric_limits<float>::infinity());
    EXPECT_EQ(log.messages("SpeakerUtilities").back(), "Zero magnitude embedding detected");
    // A sum of squares of 1.002 is divided by the norms; 1.0005 is taken as unit.
    const float th = 0.5f;
    std::vector<float> b{1, 0};
    // far has squared norm 1.002 and is divided through, so the distance is 1 − cos 0.5 ≈ 0.1224;
    // near, at 1.0005, is used as if unit, so the result is 1 − 1.00025·0.87758 ≈ 0.1222.
    std::vector<float> far{std::sqrt(1.002f) * std::cos(th), std::sqrt(1.002f) * std::sin(th)};
    EXPECT_NEAR(SU::cosineDistance(far, b), 1 - std::cos(th), 1e-6);
    std::vector<float> near{std::sqrt(1.0005f) * std::cos(th), std::sqrt(1.0005f) * std::sin(th)};
    EXPECT_NEAR(SU::cosineDistance(near, b), 1 - std::sqrt(1.0005f) * std::cos(th), 1e-6);

    // The magnitude bound is strict: exactly 0.1 against a minimum of 0.1 is refused.
    EXPECT_FALSE(SU::validateEmbedding(std::vector<float>{0.1f, 0}, 0.1f));
    EXPECT_EQ(log.messages("SpeakerUtilities").back(), "Low magnitude embedding: 0.1");
    EXPECT_FALSE(SU::validateEmbedding(std::vector<float>{1, NAN}, 0.1f));
    EXPECT_EQ(log.messages("SpeakerUtilities").back(), "Embedding contains NaN or Inf");
    EXPECT_FALSE(SU::validateEmbedding(std::vector<float>{}, 0.1f));
    EXPECT_EQ(log.messages("SpeakerUtilities").back(), "Empty embedding");
}

TEST_F(SpeakerUtilitiesTest, AssignmentDecisionsAtTheirBounds) {
    struct Case {
        float distance, duration;
        bool assign, update;
        const char* reason;
    };
    // Read with the macOS config: distance 0.1 assigns at any duration but updates only at 4 s;
    // 0.45 updates while 0.5 only assigns; 0.65, the maximum itself, is too far; and NaN fails
    // every comparison, so it lands in the duration branch.
    const Case cases[] = {
        {0.1f, 2, true, false, "Very high confidence match"},
        {0.1f, 4, true, true, "Very high confidence match"},
        {0.4f, 5, true, true, "Sufficient confidence and duration"},
        {0.5f, 5, true, false, "Sufficient confidence and duration"},
        {0.5f, 0.5f, false, false, "Duration too short"},
        {0.65f, 5, false, false, "Distance too far"},
        {0.45f, 4, true, true, "Sufficient confidence and duration"},
        {NAN, 5, false, false, "Duration too short"},
    };
    for (const auto& c : cases) {
        auto d = SU::shouldAssignSpeaker(c.distance, c.duration, SU::AssignmentConfig::macOS);
        EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.duration;
        EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.duration;
        EXPECT_EQ(d.reason, c.reason) << c.distance << " " << c.duration;
    }
    // The test expects current() to carry 0.65, the macOS maximum, while iOS allows only 0.55.
    EXPECT_FLOAT_EQ(SU::AssignmentConfig::current().maxDistanceForAssignment, 0.65f);
    EXPECT_FLOAT_EQ(SU::AssignmentConfig::iOS.maxDistanceForAssignment, 0.55f);
}

TEST_F(SpeakerUtilitiesTest, CreationHistoriesAndMerging) {
    // Creation needs at least 4.0 s: 3.9 is refused and logged, exactly 4.0 is accepted and the
    // default name becomes "Speaker 9".
    EXPECT_FALSE(SU::createSpeaker("9", std::nullopt, 3.9f, axis(0)));
    EXPECT_EQ(log.messages("SpeakerUtilities").back(), "Failed to create speaker: Duration 3.9 < minimum 4.0");
    auto created = SU::createSpeaker("9", std::nullopt, 4.0f, axis(0, 1.0f));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->name, "Speaker 9");
    EXPECT_NEAR(created->currentEmbedding[0], 1 / std::sqrt(2.0f), 1e-6);

    std::vector<RawEmbedding> list;
    for (int i = 0; i < 3; ++i) list.emplace_back(DiarUuid::random(), axis(i), diarizationNow());
    // With a cap of 3 a full list drops its oldest entry, and the second value of the pair reports
    // that an entry was dropped; lists of 0 and 1 entries report false.
    auto three = SU::addRawEmbedding(list, DiarUuid::random(), axis(9), diarizationNow(), 3);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->first.size(), 3u);
    EXPECT_EQ(three->first.front().segmentId, list[1].segmentId);
    EXPECT_EQ(three->first.back().embedding, axis(9));
    EXPECT_TRUE(three->second);
    auto one = SU::addRawEmbedding({}, DiarUuid::random(), axis(1), diarizationNow(), 3);
    EXPECT_FALSE(one->second);
    auto two = SU::addRawEmbedding(one->first, DiarUuid::random(), axis(1), diarizationNow(), 3);
    EXPECT_EQ(two->first.size(), 2u);
    EXPECT_FALSE(two->second);

    std::vector<RawEmbedding> fifty;
    for (int i = 0; i < 50; ++i) fifty.emplace_back(DiarUuid::random(), axis(i), diarizationNow());
    log.clear();
    // With 0.5 in the fourth argument the call returns nothing and logs nothing; with 2 it returns
    // a history still capped at 50 (the first entry dropped) and a duration of 1 + 2 = 3.
    EXPECT_FALSE(SU::updateSpeakerWithSegment(axis(0), fifty, 1, 0.5f, axis(1), DiarUuid::random(), 0.9f, 1.0f));
    EXPECT_TRUE(log.messages().empty());
    auto updated = SU::updateSpeakerWithSegment(axis(0), fifty, 1, 2, axis(1), DiarUuid::random(), 0.9f, 1.0f);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->updatedRawEmbeddings.size(), 50u);
    EXPECT_EQ(updated->updatedRawEmbeddings.front().segmentId, fifty[1].segmentId);
    EXPECT_FLOAT_EQ(updated->updatedDuration, 3);

    std::vector<RawEmbedding> x, y;
    for (int i = 0; i < 30; ++i) {
        x.emplace_back(DiarUuid::random(), axis(0), diarizationNow());
        advance(1);
        y.emplace_back(DiarUuid::random(), axis(1), diarizationNow());
        advance(1);
    }
    // Sixty timestamped entries under a cap of 50 keep the newest, starting with y's last;
    // durations add to 3.
    auto merged = SU::mergeSpeakers(x, 1, y, 2, 50);
    EXPECT_EQ(merged.mergedRaw.size(), 50u);
    EXPECT_EQ(merged.mergedRaw.front().segmentId, y.back().segmentId);
    EXPECT_FLOAT_EQ(merged.mergedDuration, 3);
    // Forty entries fit under the cap, and the front is then x's first, oldest entry rather than
    // the newest.
    auto small = SU::mergeSpeakers(std::vector<RawEmbedding>(x.begin(), x.begin() + 20), 0,
                                   std::vector<RawEmbedding>(y.begin(), y.begin() + 20), 0, 50);
    EXPECT_EQ(small.mergedRaw.size(), 40u);
    EXPECT_EQ(small.mergedRaw.front().segmentId, x.front().segmentId);

    // The three-value vector has another length than the first and takes no part, so the average
    // is {1, 0}.
    auto avg = SU::averageEmbeddings({{1, 0}, {0, 1, 0}});
    EXPECT_EQ(*avg, (std::vector<float>{1, 0}));
    EXPECT_FALSE(SU::updateEmbedding(std::vector<float>{}, axis(0)));
    EXPECT_EQ(log.messages("SpeakerUtilities").back(), "Invalid embeddings for update");
}

using SpeakerDatabase = ClockedTest;

TEST_F(SpeakerDatabase, AssignmentCreatesNumberedSpeakersAndMatchesBelowTheThreshold) {
    // The tests below use 0.5 as the assignment threshold, 0.2 as embeddingThreshold and 1.0 as
    // minSpeechDuration.
    SpeakerManager db(0.5f, 0.2f, 1.0f, 2.0f);
    // With no speakers yet the closest distance is infinity, so the first embedding always creates
    // speaker "1".
    auto first = db.assignSpeaker(axis(0), 1.0f);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(first->rawEmbeddings.size(), 1u);
    EXPECT_EQ(log.messages("SpeakerManager").back(), "Created new speaker 1 (distance to closest: inf)");

    // Exactly the threshold: not a match in assignment, a match in the lookups.
    auto edge = atDistance(0.5f);
    float d = SU::cosineDistance(edge, db.getSpeaker("1")->currentEmbedding);
    auto second = db.assignSpeaker(edge, 2.0f, 1.0f, d);
    EXPECT_EQ(second->id, "2");
    EXPECT_EQ(db.findSpeaker(edge, d).id, std::optional<std::string>("2"));
    // Reset clears speakers and the id counter, so the next creation is "1" again.
    db.reset();

    db.assignSpeaker(axis(0), 1.0f);
    // Between embeddingThreshold and the threshold: duration only.
    auto s1 = *db.getSpeaker("1");
    // The clock moves so the duration-only update can be seen in updatedAt.
    advance(3);
    // Distance 0.3 lies between 0.2 and 0.5: duration grows 1 + 2 = 3, but the embedding, history
    // and updateCount stay as they were.
    auto mid = db.assignSpeaker(atDistance(0.3f), 2.0f);
    EXPECT_EQ(mid->id, "1");
    EXPECT_FLOAT_EQ(mid->duration, 3.0f);
    EXPECT_EQ(mid->currentEmbedding, s1.currentEmbedding);
    EXPECT_EQ(mid->updateCount, 1);
    EXPECT_EQ(mid->rawEmbeddings.size(), 1u);
    EXPECT_GT(mid->updatedAt, s1.updatedAt);
    // Below embeddingThreshold: history and update count grow.
    auto close = db.assignSpeaker(atDistance(0.05f), 2.0f);
    EXPECT_EQ(close->rawEmbeddings.size(), 2u);
    EXPECT_EQ(close->updateCount, 2);

    // Too short, wrong sizes: none, nothing changes.
    EXPECT_FALSE(db.assignSpeaker(axis(7), 0.5f));
    EXPECT_EQ(log.messages("SpeakerManager").back(), "Audio segment too short (0.5s) to create new speaker");
    // Only 256 values are accepted; one fewer or one more is refused before any distance is
    // computed.
    for (std::size_t n : {255u, 257u}) {
        EXPECT_FALSE(db.assignSpeaker(std::vector<float>(n, 1.0f), 5.0f, 1.0f, 2.0f));
        EXPECT_EQ(log.messages("SpeakerManager").back(), "Invalid embedding size: " + std::to_string(n));
    }
    auto withNan = axis(3);
    withNan[5] = NAN;
    EXPECT_FALSE(db.assignSpeaker(withNan, 5.0f));
    EXPECT_EQ(log.messages("SpeakerManager").back(), "Embedding contains NaN or Inf");
    // None of the refused calls added a speaker.
    EXPECT_EQ(db.speakerCount(), 1u);
    // Exactly minSpeechDuration creates.
    EXPECT_EQ(db.assignSpeaker(axis(9), 1.0f)->id, "2");
}

TEST_F(SpeakerDatabase, LoadingModesAndCounters) {
    struct Case {
        SpeakerInitializationMode mode;
        bool permanent;
        std::string expectedName;
        std::size_t expectedHistory;
        std::string message;
    };
    const Case cases[] = {
        {SpeakerInitializationMode::skip, false, "old", 1, "Speaker 3 is already initialized. Skipping new speaker."},
        {SpeakerInitializationMode::merge, false, "new", 2, "Speaker 3 is already initialized. Merging with old speaker."},
        {SpeakerInitializationMode::overwrite, false, "new", 1,
         "Speaker 3 is already initialized. Overwriting old speaker."},
        {SpeakerInitializationMode::merge, true, "old", 1,
         "Failed to merge Speaker 3 into Speaker 3 because the existing speaker is permanent. Skipping"},
        {SpeakerInitializationMode::overwrite, true, "old", 1,
         "Failed to overwrite Speaker 3 because it is permanent. Skipping"},
        {SpeakerInitializationMode::reset, true, "old", 1,
         "Failed to overwrite Speaker 3 because it is permanent. Skipping"},
    };
    // Each case starts a fresh manager, loads "old" with one history entry, then loads a second
    // "3" alongside "7" in the case's mode.
    for (const auto& c : cases) {
        SpeakerManager db;
        Speaker old("3", "old", axis(0));
        old.addRawEmbedding(RawEmbedding(DiarUuid::random(), axis(0), diarizationNow()));
        old.isPermanent = c.permanent;
        db.initializeKnownSpeakers({old}, SpeakerInitializationMode::skip, true);
        Speaker incoming("3", "new", axis(1));
        incoming.addRawEmbedding(RawEmbedding(DiarUuid::random(), axis(1), diarizationNow()));
        log.clear();
        db.initializeKnownSpeakers({incoming, Speaker("7", std::nullopt, axis(2))}, c.mode, true);
        auto stored = *db.getSpeaker("3");
        EXPECT_EQ(stored.name, c.expectedName) << int(c.mode);
        EXPECT_EQ(stored.rawEmbeddings.size(), c.expectedHistory) << int(c.mode);
        auto messages = log.messages("SpeakerManager");
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.message), messages.end()) << c.message;
        // Both branches give 8: after loading ids 3 and 7 the counter is one past the largest
        // numeric id in every mode.
        EXPECT_EQ(db.nextSpeakerId(), c.message.find("Skipping") != std::string::npos &&
                                              c.mode == SpeakerInitializationMode::skip
                                          ? 8
                                          : 8);
        // The summary counts both given speakers even when one of them was skipped.
        EXPECT_EQ(messages.back(), "Initialized with 2 known speakers, next ID will be: 8");
    }
    SpeakerManager words;
    // Ids that are not numbers leave the counter at 1.
    words.initializeKnownSpeakers({Speaker("alice", std::nullopt, axis(0)), Speaker("bob", std::nullopt, axis(1))});
    EXPECT_EQ(words.nextSpeakerId(), 1);
    words.initializeKnownSpeakers({Speaker("x", std::nullopt, std::vector<float>(10, 1.0f))});
    // The skip message is second to last because the summary line is logged after it.
    EXPECT_EQ(log.messages("SpeakerManager")[log.messages("SpeakerManager").size() - 2],
              "Skipping speaker x - invalid embedding size: 10");
}

TEST_F(SpeakerDatabase, ANewSpeakerNeverReplacesAStoredOne) {
    // Loading in skip mode sets the counter from the loaded list only: "1" is taken by a
    // speaker created earlier, so the next new speaker must pass over it.
    SpeakerManager db(0.3f, 0.1f, 1.0f, 2.0f);
    db.assignSpeaker(axis(0), 2.0f);
    db.assignSpeaker(axis(10), 2.0f);
    db.initializeKnownSpeakers({Speaker("alice", std::nullopt, axis(20))});
    // The counter now says 1, yet creation must skip the stored "1" and "2" and use "3"; the count
    // of 4 is 1, 2, alice and 3.
    EXPECT_EQ(db.nextSpeakerId(), 1);
    auto created = db.assignSpeaker(axis(30), 2.0f);
    EXPECT_EQ(created->id, "3");
    EXPECT_EQ(db.getSpeaker("1")->currentEmbedding, axis(0));
    EXPECT_EQ(db.getSpeaker("2")->currentEmbedding, axis(10));
    EXPECT_EQ(db.speakerCount(), 4u);
}

TEST_F(SpeakerDatabase, ResetQueriesAndOrdering) {
    SpeakerManager db(0.5f, 0.2f, 1.0f, 2.0f);
    for (const char* id : {"2", "5", "9", "10"}) db.upsertSpeaker(Speaker(id, std::nullopt, axis(std::stoul(id))));
    db.makeSpeakerPermanent("2");
    db.makeSpeakerPermanent("5");
    // Ids are sorted as strings, so "10" comes before "2".
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"10", "2", "5", "9"}));
    EXPECT_EQ(db.getCurrentSpeakerNames(), db.speakerIds());
    EXPECT_EQ(db.permanentSpeakerIds(), (std::vector<std::string>{"2", "5"}));
    // A threshold of 1.5 lets all four match; axis(9, 0.2) is at about 0.019 from "9" and 0.804
    // from "10", and results come in ascending distance.
    auto matches = db.findMatchingSpeakers(axis(9, 0.2f), 1.5f);
    ASSERT_GE(matches.size(), 2u);
    for (std::size_t i = 1; i < matches.size(); ++i) EXPECT_LE(matches[i - 1].second, matches[i].second);
    EXPECT_EQ(matches.front().first, "9");
    EXPECT_EQ(db.findSpeakers([](const Speaker& s) { return s.isPermanent; }), (std::vector<std::string>{"2", "5"}));
    // Reset keeping permanent speakers leaves 2 and 5 and sets the counter to 5 + 1 = 6; a full
    // reset empties everything and restarts at 1.
    db.reset(true);
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"2", "5"}));
    EXPECT_EQ(db.nextSpeakerId(), 6);
    EXPECT_EQ(log.messages("SpeakerManager").back(), "Speaker database reset");
    db.reset(false);
    EXPECT_EQ(db.speakerCount(), 0u);
    EXPECT_EQ(db.nextSpeakerId(), 1);
}

TEST_F(SpeakerDatabase, Maintenance) {
    SpeakerManager db(0.5f, 0.2f, 1.0f, 2.0f);
    db.upsertSpeaker(Speaker("1", std::nullopt, axis(0)));
    db.upsertSpeaker(Speaker("2", std::nullopt, atDistance(0.1f)));
    db.upsertSpeaker(Speaker("3", std::nullopt, atDistance(0.2f)));
    EXPECT_EQ(db.nextSpeakerId(), 4);
    // The pairwise distances are 0.1, 0.2 and about 0.019, all under 0.5, so all three pairs are
    // mergeable before any speaker is permanent.
    EXPECT_EQ(db.findMergeablePairs().size(), 3u);
    db.makeSpeakerPermanent("2");
    auto pairs = db.findMergeablePairs();
    EXPECT_EQ(pairs[0], (MergeablePair{"1", "2"}));
    float d13 = SU::cosineDistance(db.getSpeaker("1")->currentEmbedding, db.getSpeaker("3")->currentEmbedding);
    EXPECT_EQ(db.findMergeablePairs(d13).size(), 2u) << "a distance equal to the threshold gives no pair";

    // With true the permanent speaker 2 is not removed, and the refusal is logged.
    db.removeSpeaker("2", true);
    EXPECT_TRUE(db.hasSpeaker("2"));
    EXPECT_EQ(log.messages("SpeakerManager").back(), "Failed to remove speaker: 2 (Speaker is permanent)");
    db.mergeSpeaker("2", "1", std::nullopt, true);
    EXPECT_TRUE(db.hasSpeaker("2"));
    db.mergeSpeaker("1", "1");
    EXPECT_TRUE(db.hasSpeaker("1"));
    // Merging 2 into 1 removes 2, renames 1 to "M" and adds update counts (1 + 1 = 2); merging a
    // speaker into itself above changed nothing.
    db.mergeSpeaker("2", "1", std::string("M"), false);
    EXPECT_FALSE(db.hasSpeaker("2"));
    EXPECT_EQ(db.getSpeaker("1")->name, "M");
    EXPECT_EQ(db.getSpeaker("1")->updateCount, 2);
    db.removeSpeaker("42");
    EXPECT_EQ(log.messages("SpeakerManager").back(), "Failed to remove speaker: 42 (Speaker not found)");

    // Upsert: counters, no normalisation on update, permanence never cleared.
    db.upsertSpeaker("12", std::nullopt, axis(4), 1, {}, 1, std::nullopt, std::nullopt, true);
    EXPECT_EQ(db.nextSpeakerId(), 13);
    db.upsertSpeaker("word", std::nullopt, axis(4), 1, {}, 1, std::nullopt, std::nullopt, false);
    EXPECT_EQ(db.nextSpeakerId(), 13);
    auto created = db.getSpeaker("12")->createdAt;
    advance(2);
    // Updating an existing speaker stores the embedding as given (2.0, not normalised), keeps
    // createdAt and does not clear permanence though false is passed.
    db.upsertSpeaker("12", std::nullopt, std::vector<float>(256, 2.0f), 5, {}, 9, std::nullopt, std::nullopt, false);
    auto s12 = *db.getSpeaker("12");
    EXPECT_EQ(s12.currentEmbedding[0], 2.0f);
    EXPECT_TRUE(s12.isPermanent);
    EXPECT_EQ(s12.createdAt, created);
    EXPECT_EQ(log.messages("SpeakerManager").back(), "Updated existing speaker: 12");

    // Reassignment moves exactly one entry and recomputes nothing.
    DiarUuid seg = DiarUuid::random();
    Speaker a("a", std::nullopt, axis(0));
    a.addRawEmbedding(RawEmbedding(seg, axis(0), diarizationNow()));
    db.upsertSpeaker(a);
    auto before = db.getSpeaker("3")->currentEmbedding;
    // Exactly one entry moves and speaker 3's current embedding is not recomputed; repeating the
    // move or naming an unknown target fails and logs the cause.
    EXPECT_TRUE(db.reassignSegment(seg, "a", "3"));
    EXPECT_TRUE(db.getSpeaker("a")->rawEmbeddings.empty());
    EXPECT_EQ(db.getSpeaker("3")->rawEmbeddings.size(), 1u);
    EXPECT_EQ(db.getSpeaker("3")->currentEmbedding, before);
    EXPECT_EQ(log.messages("SpeakerManager").back(),
              "Reassigned segment " + seg.upperString() + " from a to 3");
    EXPECT_FALSE(db.reassignSegment(seg, "a", "3"));
    EXPECT_EQ(log.messages("SpeakerManager").back(), "Segment " + seg.upperString() + " not found in speaker a");
    EXPECT_FALSE(db.reassignSegment(seg, "a", "zz"));
    EXPECT_EQ(log.messages("SpeakerManager").back(), "One or both speakers not found: from=a, to=zz");

    // Inactivity: older than 60 s and not permanent.
    advance(100);
    db.upsertSpeaker(Speaker("fresh", std::nullopt, axis(5)));
    db.removeSpeakersInactive(60.0, true);
    EXPECT_TRUE(db.hasSpeaker("12"));
    EXPECT_TRUE(db.hasSpeaker("fresh"));
    EXPECT_FALSE(db.hasSpeaker("3"));
    int calls = 0;
    // The predicate is called for both remaining speakers, yet the permanent 12 stays.
    db.removeSpeakers([&](const Speaker&) {
        ++calls;
        return true;
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"12"}));
    EXPECT_EQ(log.messages("SpeakerManager").back(), "Removing speaker fresh based on predicate");
}

TEST_F(SpeakerDatabase, Statistics) {
    SpeakerManager db;
    Speaker a("1", std::nullopt, axis(0)), b("2", std::nullopt, axis(1));
    a.updateCount = 5;
    b.updateCount = 25;
    a.duration = 1.25f;
    // Two speakers with update counts 5 and 25 and one with a duration of 1.25 s; the log prints
    // the duration to one decimal.
    db.upsertSpeaker(a);
    db.upsertSpeaker(b);
    auto st = db.getGlobalSpeakerStats();
    EXPECT_EQ(st.totalSpeakers, 2);
    EXPECT_FLOAT_EQ(st.averageConfidence, 1.0f);
    EXPECT_EQ(log.messages("SpeakerManager").back(),
              "Global stats - Speakers: 2, Duration: 1.2s, Avg confidence: 1.50, With history: 0");
    SpeakerManager ones;
    ones.upsertSpeaker(Speaker("1", std::nullopt, axis(0)));
    ones.upsertSpeaker(Speaker("2", std::nullopt, axis(1)));
    // Two fresh speakers, each with updateCount 1, give an average of 0.1.
    EXPECT_FLOAT_EQ(ones.getGlobalSpeakerStats().averageConfidence, 0.1f);
    SpeakerManager none;
    // Clearing permanence and computing stats on an empty manager both work and report zero
    // speakers.
    none.resetPermanentFlags();
    EXPECT_EQ(none.getGlobalSpeakerStats().totalSpeakers, 0);
}

/*
 * Checks DiarizationDER::compute against a JSON fixture of reference results and against
 * hand-worked cases. These cover frame rounding, the collar, empty inputs, refused parameters and
 * the hypothesis-to-reference speaker mapping. Further tests check hungarianSolve on small cost
 * matrices and check that DERSpeakerSegment hashing agrees with equality.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Sonorin/Diarization/Online/DiarizationDER.h"

using namespace sonorin;

namespace {
// Each fixture segment is an array of label, start and end.
std::vector<DERSpeakerSegment> segments(const nlohmann::json& list) {
    std::vector<DERSpeakerSegment> out;
    for (const auto& s : list) out.push_back({s[0].get<std::string>(), s[1].get<double>(), s[2].get<double>()});
    return out;
}
}  // namespace

TEST(DiarizationDER, MatchesTheReferenceComputation) {
    std::ifstream in(std::string(VX_DIAR_FIXTURES) + "/der_cases.json");
    ASSERT_TRUE(in) << "fixture missing";
    nlohmann::json cases = nlohmann::json::parse(in);
    // At least ten cases are required, so a fixture that was cut short fails.
    ASSERT_GE(cases.size(), 10u);
    int index = 0;
    for (const auto& c : cases) {
        // Each case supplies its own frame step and collar.
        auto r = DiarizationDER::compute(segments(c["ref"]), segments(c["hyp"]), c["frameStep"].get<double>(),
                                         c["collar"].get<double>());
        const auto& e = c["expected"];
        EXPECT_NEAR(r.der, e["der"].get<double>(), 1e-9) << index;
        EXPECT_NEAR(r.miss, e["miss"].get<double>(), 1e-9) << index;
        EXPECT_NEAR(r.falseAlarm, e["falseAlarm"].get<double>(), 1e-9) << index;
        EXPECT_NEAR(r.confusion, e["confusion"].get<double>(), 1e-9) << index;
        EXPECT_NEAR(r.totalRefSpeech, e["totalRefSpeech"].get<double>(), 1e-9) << index;
        // mapping is compared as a map from hypothesis label to reference label.
        EXPECT_EQ(r.mapping, (e["mapping"].get<std::map<std::string, std::string>>())) << index;
        ++index;
    }
}

TEST(DiarizationDER, WorkedCases) {
    // Same turns, other labels.
    auto same = DiarizationDER::compute({{"A", 0, 3}, {"B", 3, 6}}, {{"x", 0, 3}, {"y", 3, 6}}, 0.01, 0);
    EXPECT_EQ(same.der, 0);
    EXPECT_EQ(same.confusion, 0);
    EXPECT_EQ(same.mapping, (std::map<std::string, std::string>{{"x", "A"}, {"y", "B"}}));

    // One reference speaker split in two hypothesis speakers.
    auto split = DiarizationDER::compute({{"A", 0, 10}}, {{"B", 0, 5}, {"C", 5, 10}}, 0.01, 0);
    EXPECT_NEAR(split.confusion, 5.0, 0.011);
    EXPECT_NEAR(split.der, 0.5, 0.002);
    EXPECT_EQ(split.mapping.size(), 1u);

    auto empty = DiarizationDER::compute({{"A", 0, 10}}, {}, 0.01, 0);
    EXPECT_DOUBLE_EQ(empty.miss, empty.totalRefSpeech);
    EXPECT_DOUBLE_EQ(empty.der, 1.0);
    // With no reference speech, DER is reported as 0 instead of dividing by zero, while the false
    // alarm still counts 10 s.
    auto noRef = DiarizationDER::compute({}, {{"A", 0, 10}}, 0.01, 0);
    EXPECT_EQ(noRef.der, 0);
    EXPECT_NEAR(noRef.falseAlarm, 10.0, 1e-9);
    auto nothing = DiarizationDER::compute({}, {}, 0.01, 0.5);
    EXPECT_EQ(nothing.der, 0);
    EXPECT_TRUE(nothing.mapping.empty());

    // Collar: 25 frames each side of the two boundaries at 0.01 s.
    auto collared = DiarizationDER::compute({{"A", 1, 5}}, {{"A", 1, 5}}, 0.01, 0.5);
    EXPECT_NEAR(collared.totalRefSpeech, 4.0 - 0.5, 1e-9);
    auto plain = DiarizationDER::compute({{"A", 1, 5}}, {{"A", 1, 5}}, 0.01, 0);
    EXPECT_NEAR(plain.totalRefSpeech, 4.0, 1e-9);

    // A zero-length segment: a label, no frames, no collar.
    auto zero = DiarizationDER::compute({{"A", 1, 5}, {"Z", 2, 2}}, {{"h", 1, 5}}, 0.01, 0.5);
    EXPECT_NEAR(zero.totalRefSpeech, 3.5, 1e-9);

    // Halfway times go to the lower frame: 0.025 s at 0.01 s is 2.5 frames → frame 2.
    auto half = DiarizationDER::compute({{"A", 0.025, 0.055}}, {{"h", 0.025, 0.055}}, 0.01, 0);
    EXPECT_NEAR(half.totalRefSpeech, 0.03, 1e-12);

    // A hypothesis speaker without overlap stays unmapped even when paired.
    auto lone = DiarizationDER::compute({{"A", 0, 2}, {"B", 5, 6}}, {{"h", 0, 2}, {"g", 3, 4}}, 0.01, 0);
    EXPECT_EQ(lone.mapping, (std::map<std::string, std::string>{{"h", "A"}}));

    // Refused steps and collars give zeros.
    EXPECT_EQ(DiarizationDER::compute({{"A", 0, 2}}, {}, 0, 0).totalRefSpeech, 0);
    EXPECT_EQ(DiarizationDER::compute({{"A", 0, 2}}, {}, 0.01, -1).totalRefSpeech, 0);
}

TEST(DiarizationDER, HungarianSolverFindsTheMinimum) {
    EXPECT_TRUE(DiarizationDER::hungarianSolve({}, 0).empty());
    // The 3×3 row-major costs are [4,1,3], [2,0,5] and [3,2,2]. They are minimised by rows 0, 1
    // and 2 taking columns 1, 0 and 2 for 1 + 2 + 2 = 5, the only assignment with that total.
    EXPECT_EQ(DiarizationDER::hungarianSolve({4, 1, 3, 2, 0, 5, 3, 2, 2}, 3), (std::vector<int>{1, 0, 2}));
    EXPECT_EQ(DiarizationDER::hungarianSolve({7}, 1), (std::vector<int>{0}));
}

TEST(DiarizationDER, SegmentsHashConsistentlyWithEquality) {
    const std::hash<DERSpeakerSegment> hash;
    const DERSpeakerSegment a{"A", 0.0, 1.5};
    // Equal segments, −0 against +0 included, hash alike and collapse in a set.
    EXPECT_EQ(hash(a), hash(DERSpeakerSegment{"A", -0.0, 1.5}));
    EXPECT_EQ(hash(DERSpeakerSegment{"A", 1.0, -0.0}), hash(DERSpeakerSegment{"A", 1.0, 0.0}));
    // Of the five segments, the two that differ only in the sign of zero are equal, leaving 4.
    std::unordered_set<DERSpeakerSegment> set{a, {"A", -0.0, 1.5}, {"B", 0.0, 1.5}, {"A", 0.0, 1.25}, {"A", 0.5, 1.5}};
    EXPECT_EQ(set.size(), 4u);
    // Each field takes part: swapping start and end or changing the label changes the hash.
    EXPECT_NE(hash(DERSpeakerSegment{"A", 1.0, 2.0}), hash(DERSpeakerSegment{"A", 2.0, 1.0}));
    EXPECT_NE(hash(a), hash(DERSpeakerSegment{"B", 0.0, 1.5}));
    EXPECT_NE(hash(a), hash(DERSpeakerSegment{"A", 0.0, 1.75}));
}

/*
 * Unit tests for OfflineReconstruction. They cover turning a per-frame speaker-weight grid,
 * cluster assignments and centroids into timed turns, and rounding per-frame speaker counts. They
 * also cover merging, filtering and cutting overlapping turns, and the per-speaker mean-embedding
 * database. window builds a one-chunk input with 0.1 s frames and three local speakers. lenient
 * zeroes the duration and gap thresholds and turns off exclusive segments, so the grid tests see
 * each turn unmerged and unfiltered.
 */
#include "Sonorin/Diarization/Offline/OfflineReconstruction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Support/LogCapture.h"

namespace sonorin {
namespace {

using Segments = std::vector<TimedSpeakerSegment>;

// A comparable summary of a segment. The defaulted == lets EXPECT_EQ compare whole vectors of
// turns.
struct Turn {
    std::string speaker;
    float start, end;
    friend bool operator==(const Turn&, const Turn&) = default;
};

std::vector<Turn> turns(const Segments& segments) {
    std::vector<Turn> out;
    for (const auto& s : segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return out;
}

// gtest finds this by argument-dependent lookup and uses it to print mismatching turns readably.
void PrintTo(const Turn& t, std::ostream* os) { *os << t.speaker << " " << t.start << "-" << t.end; }

// One window of `frames` frames of 0.1 s whose local speakers carry the given weights.
SegmentationOutput window(std::vector<std::vector<float>> weights) {
    SegmentationOutput s;
    s.numChunks = 1;
    s.numFrames = static_cast<std::int64_t>(weights.size());
    s.numSpeakers = 3;
    s.chunkOffsets = {0.0};
    s.frameDuration = 0.1;
    s.speakerWeights = {std::move(weights)};
    return s;
}

OfflineReconstruction lenient() {
    OfflineReconstruction r;
    r.config.embedding.minSegmentDurationSeconds = 0;
    r.config.postProcessing.minGapDurationSeconds = 0;
    r.config.postProcessing.exclusiveSegments = false;
    return r;
}

TEST(OfflineReconstruction, GridToTurns) {
    OfflineReconstruction r = lenient();
    // An empty segmentation with no assignments or centroids yields no turns.
    EXPECT_TRUE(r.buildSegments(SegmentationOutput{}, {}, {}).empty());

    // Cluster active in frames 3-7 only: one turn from 0.3 s to 0.8 s.
    std::vector<std::vector<float>> weights(12, {0, 0, 0});
    for (int k = 3; k <= 7; ++k) weights[k] = {1, 0, 0};
    // Local speaker 0 maps to cluster 1, which is named "S2" and takes centroid {0, 1}. Frames 3
    // to 7 at 0.1 s run from 0.3 s to (7 + 1)·0.1 = 0.8 s.
    Segments out = r.buildSegments(window(weights), {{1, 0, 0}}, {{1, 0}, {0, 1}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].speakerId, "S2");
    EXPECT_FLOAT_EQ(out[0].startTimeSeconds, 0.3f);
    EXPECT_FLOAT_EQ(out[0].endTimeSeconds, 0.8f);
    EXPECT_EQ(out[0].embedding, (std::vector<float>{0, 1}));
    EXPECT_FLOAT_EQ(out[0].qualityScore, 1.0f);

    // Without centroids only "S1" exists, with an empty embedding.
    Segments single = r.buildSegments(window(weights), {{0, 1, 2}}, {});
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].speakerId, "S1");
    EXPECT_TRUE(single[0].embedding.empty());
}

TEST(OfflineReconstruction, SpeakerCountRoundsHalvesToEven) {
    testsupport::LogCapture log;
    OfflineReconstruction r = lenient();
    // 0.5 → 0 speakers for frames 0-4, 1.5 → 2 speakers for frames 5-9.
    std::vector<std::vector<float>> weights;
    for (int k = 0; k < 5; ++k) weights.push_back({0.5f, 0, 0});
    for (int k = 0; k < 5; ++k) weights.push_back({1, 0.5f, 0});
    // Local speaker 2 is assigned -1 but is never active here. In frames 5 to 9, local speakers 0
    // and 1 map to S1 and S2 and both count. In frames 0 to 4 the count rounds to 0, so local
    // speaker 0's weight of 0.5 yields no turn.
    Segments out = r.buildSegments(window(weights), {{0, 1, -1}}, {{1}, {2}});
    EXPECT_EQ(turns(out), (std::vector<Turn>{{"S1", 0.5f, 1.0f}, {"S2", 0.5f, 1.0f}}));
    // The histogram lists speaker count against number of frames.
    EXPECT_TRUE(log.contains("Speaker-count histogram 0:5, 2:5"));
}

TEST(OfflineReconstruction, MergeFilterAndExclusiveCases) {
    // Builds a turn with an empty embedding and a default quality of 1.
    auto seg = [](const char* id, float a, float b, float q = 1.0f) {
        return TimedSpeakerSegment(id, {}, a, b, q);
    };
    // These cases use the default config apart from exclusiveSegments. Under it a 1.15 s turn
    // survives, while a 0.9 s turn and a 0.5 s remainder (12 to 12.5 s after the cut) are dropped.
    struct Case {
        const char* name;
        Segments input;
        double minGap;
        bool exclusive;
        std::vector<Turn> expected;
    } cases[] = {
        {"gap equal to the threshold merges", {seg("S2", 0, 1.5f), seg("S2", 1.75f, 3)}, 0.25, false, {{"S2", 0, 3}}},
        {"gap above the threshold stays apart", {seg("S2", 0, 1.5f), seg("S2", 1.8f, 3)}, 0.25, false,
         {{"S2", 0, 1.5f}, {"S2", 1.8f, 3}}},
        {"another speaker between prevents merging",
         {seg("S2", 0, 1.5f), seg("S1", 1.55f, 2.7f), seg("S2", 1.6f, 3)}, 5.0, false,
         {{"S2", 0, 1.5f}, {"S1", 1.55f, 2.7f}, {"S2", 1.6f, 3}}},
        {"a 0.9 s turn is dropped", {seg("S1", 0, 0.9f), seg("S2", 2, 3.5f)}, 0.1, false, {{"S2", 2, 3.5f}}},
        {"overlap is cut to the earlier end", {seg("S1", 8, 12), seg("S2", 10, 14)}, 0.1, true,
         {{"S1", 8, 12}, {"S2", 12, 14}}},
        {"a remainder below the minimum is dropped", {seg("S1", 8, 12), seg("S2", 10, 12.5f)}, 0.1, true,
         {{"S1", 8, 12}}},
    };
    for (const Case& c : cases) {
        OfflineReconstruction r;
        r.config.postProcessing.exclusiveSegments = c.exclusive;
        // mergeSegments joins same-speaker turns whose gap is at most minGap. sanitize then
        // applies the config's filtering and, when exclusive, its overlap cutting.
        Segments out = r.sanitize(OfflineReconstruction::mergeSegments(c.input, c.minGap));
        EXPECT_EQ(turns(out), c.expected) << c.name;
    }
    // The cut turn keeps half its quality.
    OfflineReconstruction r;
    // S2 loses 2 of its 4 s to the overlap, and its quality goes from 0.8 to 0.4.
    Segments cut = r.excludeOverlaps({seg("S1", 8, 12), seg("S2", 10, 14, 0.8f)});
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_FLOAT_EQ(cut[1].qualityScore, 0.4f);
    // Merged quality is weighted by duration.
    Segments merged = OfflineReconstruction::mergeSegments({seg("S1", 0, 1, 1.0f), seg("S1", 1, 4, 0.2f)}, 0.1);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_FLOAT_EQ(merged[0].qualityScore, 0.4f);
}

TEST(OfflineReconstruction, SpeakerDatabaseIsTheMeanEmbedding) {
    Segments segments = {TimedSpeakerSegment("S1", {1, 2}, 0, 1, 1), TimedSpeakerSegment("S2", {4, 4}, 1, 2, 1),
                         TimedSpeakerSegment("S1", {3, 4}, 2, 3, 1)};
    // S1 averages {1, 2} and {3, 4} to {2, 3}. S2 has one segment, so its entry is that embedding,
    // and an empty input gives an empty database.
    auto db = OfflineReconstruction::buildSpeakerDatabase(segments);
    EXPECT_EQ(db.size(), 2u);
    EXPECT_EQ(db["S1"], (std::vector<float>{2, 3}));
    EXPECT_EQ(db["S2"], (std::vector<float>{4, 4}));
    EXPECT_TRUE(OfflineReconstruction::buildSpeakerDatabase({}).empty());
}

}  // namespace
}  // namespace sonorin

/*
 * Exercises the streaming diarizer timeline, which turns per-frame speaker probabilities into
 * per-slot speaker segments. The tests cover config conversion between seconds and frames, segment
 * overlap, merging and ordering, and per-speaker lists of finalized and tentative segments.
 * Predictions enter through addPredictions as flat arrays laid out frame by frame, one value per
 * slot, so their length must be a multiple of the slot count. Snapshots, rollback, reset policies
 * and the whole-recording constructors restore or rebuild that state. Expected segments are
 * written as plain (slot, start, end) triples.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "Sonorin/Diarization/Streaming/DiarizerTimeline.h"

using namespace sonorin;

namespace {
// Keeps only slot and frame range, so id, finalized flag and activity don't affect comparisons;
// the defaulted == compares the three fields memberwise.
struct Seg {
    std::int64_t slot, start, end;
    bool operator==(const Seg&) const = default;
};
std::vector<Seg> seg(const std::vector<DiarizerSegment>& list) {
    std::vector<Seg> out;
    for (const auto& s : list) out.push_back({s.speakerIndex, s.startFrame, s.endFrame});
    return out;
}
// Lets gtest print a mismatched Seg as {slot,start,end} in failure output.
std::ostream& operator<<(std::ostream& o, const Seg& s) {
    return o << "{" << s.slot << "," << s.start << "," << s.end << "}";
}
// One slot at 0.08 s per frame, the baseline for most cases below.
DiarizerTimelineConfig one() { return DiarizerTimelineConfig::defaults(1, 0.08f); }
}  // namespace

TEST(DiarizerTimelineModel, ConfigSegmentsAndSpeakers) {
    auto c = DiarizerTimelineConfig::defaults(2, 0.5f);
    EXPECT_EQ(c.onsetPadSeconds(), 0);
    EXPECT_TRUE(c.storeSegments);
    // 1.25 s at 0.5 s per frame is 2.5 frames, stored as 3, so reading it back gives 3 × 0.5 = 1.5
    // s rather than 1.25.
    c.setOnsetPadSeconds(1.25f);
    EXPECT_EQ(c.onsetPadFrames, 3);
    EXPECT_FLOAT_EQ(c.onsetPadSeconds(), 1.5f);
    // With both optionals absent the config falls back to one slot and 0.08 s frames.
    auto d = DiarizerTimelineConfig::fromSeconds(std::nullopt, std::nullopt, 0.5f, 0.5f, 0, 0, 0, 0);
    EXPECT_EQ(d.numSpeakers, 1);
    EXPECT_FLOAT_EQ(d.frameDurationSeconds, 0.08f);
    // −0.12 / 0.08 = −1.5 frames comes out as −2.
    EXPECT_EQ(framesFromSeconds(-0.12f, 0.08f), -2);

    // a ends at 7 and b starts at 7, and that counts as overlapping; c2 starts at 8 and doesn't.
    DiarizerSegment a(0, 3, 7, true, 0.08f, 0.4f), b(0, 7, 9, true, 0.08f, 0.8f), c2(0, 8, 9, true, 0.08f, 0);
    EXPECT_TRUE(a.overlaps(b));
    EXPECT_FALSE(a.overlaps(c2));
    DiarizerSegment six(0, 0, 6, true, 0.08f, 0.4f);
    // Activity is weighted by frame count and skips the 6–10 gap: (6 × 0.4 + 2 × 0.8) / 8 = 0.5.
    six.absorb(DiarizerSegment(0, 10, 12, true, 0.08f, 0.8f));
    EXPECT_FLOAT_EQ(six.activity, 0.5f);
    EXPECT_EQ(six.endFrame, 12);
    // Both segments have zero length, so there is no weight and activity comes out 0.
    DiarizerSegment e1(0, 2, 2, true, 0.08f, 0.3f);
    e1.absorb(DiarizerSegment(0, 5, 5, true, 0.08f, 0.9f));
    EXPECT_EQ(e1.activity, 0);
    // Equality uses slot and frames only, and each construction gets a fresh id.
    DiarizerSegment same(0, 3, 7, false, 0.1f, 0.9f);
    EXPECT_EQ(a, same);
    EXPECT_NE(a.id, same.id);
    std::vector<DiarizerSegment> sorted{DiarizerSegment(1, 3, 7, true, 1, 0), DiarizerSegment(0, 3, 7, true, 1, 0),
                                        DiarizerSegment(0, 2, 9, true, 1, 0)};
    // The earlier start comes first, and the tie at 3–7 goes to the lower slot.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(seg(sorted), (std::vector<Seg>{{0, 2, 9}, {0, 3, 7}, {1, 3, 7}}));
    EXPECT_EQ(DiarizerSegment(2, 0, 1, true, 1, 0).speakerLabel(), "Speaker 2");

    DiarizerChunkResult chunk(0, {0.1f, 0.2f, 0.3f}, 3, {}, 0);
    // Lookups outside the stored values return 0 rather than throwing.
    EXPECT_FLOAT_EQ(chunk.probability(0, 2, 1), 0.3f);
    EXPECT_EQ(chunk.probability(0, 3, 1), 0);
    EXPECT_EQ(chunk.probability(1, 0, 1), 0);

    DiarizerSpeaker sp(DiarUuid::random(), 2);
    EXPECT_EQ(sp.description(), "Speaker 2");
    sp.appendFinalized(DiarizerSegment(2, 0, 2, true, 1, 0));
    sp.appendTentative(DiarizerSegment(2, 4, 5, false, 1, 0));
    // A predicate that rejects leaves the list alone; popLast then takes the tentative 4–5 before
    // any finalized segment.
    EXPECT_FALSE(sp.popLastIf([](const DiarizerSegment&) { return false; }));
    EXPECT_EQ(sp.popLast()->startFrame, 4);
    EXPECT_EQ(sp.finalizedSegmentCount(), 1u);
    sp.appendTentative(DiarizerSegment(2, 6, 8, false, 1, 0));
    // finalize moves the tentative 6–8 into the finalized list without setting its flag, so speech
    // frames are 2 + 2 = 4.
    sp.finalize();
    EXPECT_EQ(sp.finalizedSegmentCount(), 2u);
    EXPECT_FALSE(sp.finalizedSegments().back().isFinalized);
    EXPECT_EQ(sp.numSpeechFrames(), 4);
    // A copy built from a snapshot keeps the segments but gets its own id.
    DiarizerSpeaker copy(sp.takeSnapshot());
    EXPECT_NE(copy.id(), sp.id());
    EXPECT_EQ(copy.finalizedSegmentCount(), 2u);
    EXPECT_STREQ(DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedFinalizedPredictions, 7, 4).what(),
                 "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
    // A probability of 0.5 has logit 0. A probability of 0 is clamped to 1e-6, which keeps the
    // logit finite, and NaN passes through.
    EXPECT_FLOAT_EQ(evaluateActivity(DiarizerActivityType::logits, 0.5f), 0.0f);
    EXPECT_FLOAT_EQ(evaluateActivity(DiarizerActivityType::logits, 0.0f), std::log(0.000001f / 0.999999f));
    EXPECT_TRUE(std::isnan(evaluateActivity(DiarizerActivityType::logits, NAN)));
}

TEST(DiarizerTimeline, WorkedCases) {
    struct Step {
        std::vector<float> finalized, tentative;
        std::vector<Seg> expectFinalized, expectTentative;
    };
    struct Case {
        const char* name;
        std::int64_t onsetPad = 0, offsetPad = 0, minOn = 0, minOff = 0;
        std::vector<Step> steps;
    };
    const float nan = NAN;
    // With default thresholds, 0.5 doesn't start a run but does keep one going, 0.4 ends it, and
    // NaN closes one. Tentative values are re-sent on every call and replace the previous ones, so
    // they start again right after the last finalized frame. In "gap bridged", minOff 2 joins the
    // two low frames at 1–2, and 0–4 stays tentative until three more low frames arrive. In "run
    // across steps", the tentative frame 2 is replaced by finalized frames 2–3, closing 0–3.
    const std::vector<Case> cases{
        {"one run", 0, 0, 0, 0, {{{0.2f, 0.9f, 0.8f, 0.1f, 0.1f}, {}, {{0, 1, 3}}, {}}}},
        {"gap bridged and held",
         0, 0, 0, 2,
         {{{0.9f, 0.1f, 0.1f, 0.9f, 0.1f}, {}, {}, {{0, 0, 4}}}, {{0.1f, 0.1f, 0.1f}, {}, {{0, 0, 4}}, {}}}},
        {"too short", 0, 0, 2, 0, {{{0.9f, 0.1f, 0.1f}, {}, {}, {}}}},
        {"onset pad before zero (held: it ends at the finalize limit)", 1, 0, 0, 0, {{{0.9f, 0.1f}, {}, {}, {{0, -1, 1}}}}},
        {"tentative only", 0, 0, 0, 0, {{{}, {0.9f, 0.9f}, {}, {{0, 0, 2}}}, {{}, {0.1f}, {}, {}}}},
        {"offset threshold keeps, onset threshold does not start",
         0, 0, 0, 0, {{{0.5f, 0.9f, 0.5f, 0.4f}, {}, {{0, 1, 3}}, {}}}},
        {"NaN ends a run", 0, 0, 0, 0, {{{0.9f, nan, 0.1f}, {}, {{0, 0, 1}}, {}}}},
        {"run across steps with trailing tentative",
         0, 0, 0, 0, {{{0.9f, 0.9f}, {0.9f}, {}, {{0, 0, 3}}}, {{0.9f, 0.1f}, {}, {{0, 0, 3}}, {}}}},
    };
    // Each case gets a fresh one-slot timeline and compares the segments returned by each step's
    // update.
    for (const auto& c : cases) {
        auto config = one();
        config.onsetPadFrames = c.onsetPad;
        config.offsetPadFrames = c.offsetPad;
        config.minFramesOn = c.minOn;
        config.minFramesOff = c.minOff;
        DiarizerTimeline t(config);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            auto u = t.addPredictions(c.steps[i].finalized, c.steps[i].tentative);
            EXPECT_EQ(seg(u.finalizedSegments), c.steps[i].expectFinalized) << c.name << " step " << i;
            EXPECT_EQ(seg(u.tentativeSegments), c.steps[i].expectTentative) << c.name << " step " << i;
        }
    }
    DiarizerTimeline t(one());
    auto u = t.addPredictions({0.2f, 0.9f, 0.8f, 0.1f, 0.1f}, {});
    // The mean of the two active frames, 0.9 and 0.8, while the frame count covers all five
    // frames, quiet ones included.
    EXPECT_FLOAT_EQ(u.finalizedSegments[0].activity, 0.85f);
    EXPECT_EQ(t.numFinalizedFrames(), 5);
    EXPECT_EQ(t.speakers().at(0)->finalizedSegmentCount(), 1u);
}

TEST(DiarizerTimeline, StorageLookupsAndErrors) {
    auto c = one();
    // Only the latest two finalized frames (3 and 4) are kept. Older ones, tentative frame 5 and
    // slot 1 read as NaN through probability, and tentativeProbability serves frame 5.
    c.maxStoredFrames = 2;
    DiarizerTimeline t(c);
    t.addPredictions({0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {0.6f});
    EXPECT_FLOAT_EQ(t.probability(0, 3), 0.4f);
    EXPECT_FLOAT_EQ(t.probability(0, 4), 0.5f);
    EXPECT_TRUE(std::isnan(t.probability(0, 2)));
    EXPECT_TRUE(std::isnan(t.probability(0, 5)));
    EXPECT_FLOAT_EQ(t.tentativeProbability(0, 5), 0.6f);
    EXPECT_TRUE(std::isnan(t.probability(1, 4)));
    c.maxStoredFrames = 0;
    // With nothing stored, lookups give NaN, but frames are still counted.
    DiarizerTimeline none(c);
    none.addPredictions({0.1f, 0.2f}, {});
    EXPECT_TRUE(std::isnan(none.probability(0, 1)));
    EXPECT_EQ(none.numFinalizedFrames(), 2);

    DiarizerTimeline three(DiarizerTimelineConfig::defaults(3, 0.08f));
    three.addPredictions({0.9f, 0.9f, 0.9f}, {});
    auto snap = three.takeSnapshot();
    try {
        // Four values can't split into three slots; the error reports the count 4.
        three.addPredictions({1, 2, 3, 4}, {1});
        FAIL();
    } catch (const DiarizerTimelineError& e) {
        EXPECT_EQ(e.kind(), DiarizerTimelineError::Kind::misalignedFinalizedPredictions);
        EXPECT_EQ(e.count(), 4);
    }
    // The finalized count 3 is fine but the tentative count 1 isn't a multiple of 3. Neither
    // failure changes the frame count or the stored predictions.
    EXPECT_THROW(three.addPredictions({1, 2, 3}, {1}), DiarizerTimelineError);
    EXPECT_EQ(three.numFinalizedFrames(), 1);
    EXPECT_EQ(three.finalizedPredictions(), snap.finalizedPredictions);

    auto noStore = one();
    noStore.storeSegments = false;
    // Without segment storage no speakers are created, and upsert and remove fail.
    DiarizerTimeline bare(noStore);
    bare.addPredictions({0.9f, 0.1f}, {});
    EXPECT_TRUE(bare.speakers().empty());
    EXPECT_FALSE(bare.upsertSpeaker(std::string("x")));
    EXPECT_FALSE(bare.removeSpeaker(0));
}

TEST(DiarizerTimeline, SpeakersSnapshotsRollbackAndFinalize) {
    DiarizerTimeline t(DiarizerTimelineConfig::defaults(3, 0.08f));
    // Named upserts fill the lowest free slot. Once all three are used, further upserts fail, and
    // slot 3 is out of range.
    EXPECT_EQ(t.upsertSpeaker(std::string("a"))->index, 0);
    EXPECT_EQ(t.upsertSpeaker(std::string("b"))->index, 1);
    EXPECT_EQ(t.upsertSpeaker(std::string("c"))->index, 2);
    EXPECT_FALSE(t.upsertSpeaker(std::string("d")));
    EXPECT_FALSE(t.upsertSpeaker(std::string("d"), 3));
    // Upserting slot 1 with no name returns that slot's speaker with its name cleared.
    auto renamed = t.upsertSpeaker(std::nullopt, 1);
    EXPECT_FALSE(renamed->name);
    renamed->rename(std::string("b"));
    t.removeSpeaker(2);

    auto snap = t.takeSnapshot();
    t.upsertSpeaker(std::string("late"), 2);
    t.speakers().at(0)->rename(std::string("changed"));
    t.addPredictions({0.9f, 0.1f, 0.1f}, {0.1f, 0.9f, 0.1f});
    // With true the current speakers stay (three slots, the renamed "changed") while frames return
    // to zero; with false the snapshot's two speakers and names come back.
    t.rollback(snap, true);
    EXPECT_EQ(t.speakers().size(), 3u);
    EXPECT_EQ(*t.speakers().at(0)->name, "changed");
    EXPECT_EQ(t.numFinalizedFrames(), 0);
    t.rollback(snap, false);
    EXPECT_EQ(t.speakers().size(), 2u);
    EXPECT_EQ(*t.speakers().at(0)->name, "a");

    // A snapshot of another slot count is refused and changes nothing.
    DiarizerTimeline four(DiarizerTimelineConfig::defaults(4, 0.08f));
    // The four-slot state, captured before the refused calls, shows they leave frames and speakers
    // unchanged.
    four.addPredictions({0.9f, 0.9f, 0.9f, 0.9f}, {});
    auto before = four.takeSnapshot();
    EXPECT_THROW(four.rollback(snap, false), DiarizerTimelineSnapshotError);
    EXPECT_EQ(four.numFinalizedFrames(), 1);
    EXPECT_EQ(four.speakers().size(), 4u);
    EXPECT_THROW(DiarizerTimeline(snap, DiarizerTimelineConfig::defaults(4, 0.08f)), DiarizerTimelineSnapshotError);
    DiarizerTimeline restored(before, DiarizerTimelineConfig::defaults(4, 0.08f));
    EXPECT_EQ(restored.numFinalizedFrames(), 1);

    // Finalize moves tentative segments behind finalized ones, still tentative-flagged.
    DiarizerTimeline f(one());
    // Two finalized frames plus two tentative ones become four finalized frames. The run at 2–4
    // comes from tentative data and keeps its not-finalized flag.
    f.addPredictions({0.9f, 0.1f}, {0.9f, 0.9f});
    f.finalize();
    auto segs = f.speakers().at(0)->finalizedSegments();
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_TRUE(segs[0].isFinalized);
    EXPECT_FALSE(segs[1].isFinalized);
    EXPECT_EQ(f.numTentativeFrames(), 0);
    EXPECT_EQ(f.numFinalizedFrames(), 4);

    // Rebuild and the whole-recording initialiser.
    DiarizerTimeline whole({0.9f, 0.9f, 0.1f, 0.9f}, {0.9f}, one(), true);
    EXPECT_EQ(seg(whole.speakers().at(0)->finalizedSegments()), (std::vector<Seg>{{0, 0, 2}, {0, 3, 5}}));
    EXPECT_THROW(DiarizerTimeline({0.9f}, {}, DiarizerTimelineConfig::defaults(2, 0.08f), true), DiarizerTimelineError);
    DiarizerTimeline all({0.9f, 0.9f, 0.1f, 0.9f}, one(), true);
    EXPECT_EQ(seg(all.speakers().at(0)->finalizedSegments()), (std::vector<Seg>{{0, 0, 2}, {0, 3, 4}}));
    EXPECT_EQ(all.numFinalizedFrames(), 4);
    EXPECT_EQ(all.numTentativeFrames(), 0);
    // With false the run still open at frame 4 stays tentative.
    DiarizerTimeline open({0.9f, 0.9f, 0.1f, 0.9f}, one(), false);
    EXPECT_EQ(seg(open.speakers().at(0)->finalizedSegments()), (std::vector<Seg>{{0, 0, 2}}));
    EXPECT_EQ(seg(open.speakers().at(0)->tentativeSegments()), (std::vector<Seg>{{0, 3, 4}}));
    EXPECT_THROW(DiarizerTimeline({0.9f}, DiarizerTimelineConfig::defaults(2, 0.08f), true), DiarizerTimelineError);

    // t holds "a" and "b" after the rollback, so both are named and kept; reset(false) keeps none.
    t.reset(DiarizerTimeline::keepPredicate(DiarizerTimeline::KeptOnReset::namedSpeakers));
    EXPECT_EQ(t.speakers().size(), 2u);
    t.reset(false);
    EXPECT_TRUE(t.speakers().empty());
    EXPECT_EQ(t.numFrames(), 0);
}

// Slot 0: named, with a segment; slot 1: unnamed, with a segment; slot 2: named, none.
TEST(DiarizerTimeline, ResetKeepsTheSpeakersThePolicyChoosesAsTheyWereBefore) {
    using Kept = DiarizerTimeline::KeptOnReset;
    const std::pair<Kept, std::vector<std::int64_t>> cases[] = {
        {Kept::nothing, {}},
        {Kept::namedSpeakers, {0, 2}},
        {Kept::allSpeakers, {0, 1, 2}},
        {Kept::speakersWithoutSegments, {2}},
        {Kept::speakersWithSegments, {0, 1}},
    };
    for (const auto& [policy, kept] : cases) {
        SCOPED_TRACE(static_cast<int>(policy));
        DiarizerTimeline t(DiarizerTimelineConfig::defaults(3, 0.08f));
        // Frame-major layout: frame 0 is (0.9, 0.9, 0.1), so slots 0 and 1 get segments and slot 2
        // gets none.
        t.addPredictions({0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {});
        t.upsertSpeaker(std::string("a"), 0);
        t.upsertSpeaker(std::string("c"), 2);
        auto before = t.speakers();
        ASSERT_EQ(before.size(), 3u);
        ASSERT_TRUE(before.at(1)->hasSegments());
        ASSERT_FALSE(before.at(2)->hasSegments());

        t.reset(DiarizerTimeline::keepPredicate(policy));
        std::vector<std::int64_t> slots;
        for (const auto& [slot, speaker] : t.speakers()) {
            slots.push_back(slot);
            // Kept speakers are the same objects as before, with their segments cleared.
            EXPECT_EQ(speaker, before.at(slot));
            EXPECT_FALSE(speaker->hasSegments());
        }
        EXPECT_EQ(slots, kept);
        EXPECT_EQ(t.numFrames(), 0);
    }
}

TEST(DiarizerTimeline, TransferringTheOpenTurnToAnotherSpeaker) {
    DiarizerTimeline t(one());
    t.addPredictions({0.9f, 0.9f}, {0.9f});
    auto named = std::make_shared<DiarizerSpeaker>(DiarUuid::random(), 5, std::string("Ann"));
    // The open turn's trailing segment moves with the speaker.
    t.upsertSpeaker(named, 0, true);
    EXPECT_EQ(named->index, 0);
    EXPECT_EQ(named->tentativeSegmentCount(), 1u);
    // Frames 2–3 arrive as 0.9 and 0.1, which closes 0–3 into the new speaker's finalized list.
    auto u = t.addPredictions({0.9f, 0.1f}, {});
    EXPECT_EQ(seg(u.finalizedSegments), (std::vector<Seg>{{0, 0, 3}}));
    EXPECT_EQ(named->finalizedSegmentCount(), 1u);
}

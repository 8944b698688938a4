/*
 * Tests FlowBarContent, which maps a FlowBarView to the pieces the bar draws (waveform, hands-free
 * badge, hint and its emphasis, time, partial transcript and its line limit), plus the time
 * formatting and the Waveform level helpers. viewOf fixes the elapsed time at 75.9 s, so every
 * shown state is expected to read "1:15".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Voxelle/Core/Shell/FlowBarContent.h"

using namespace voxelle;

namespace {
// Builds a view with 75.9 s elapsed; that is 1 minute and 15.9 seconds, and the expected "1:15"
// shows seconds are cut, not rounded.
FlowBarView viewOf(DictationState state, bool holdOverdue = false, std::string partial = {},
                   PreviewDisplay display = PreviewDisplay::compact) {
    FlowBarView v;
    v.state = state;
    v.elapsed = 75.9;
    v.holdOverdue = holdOverdue;
    v.partialTranscript = std::move(partial);
    v.previewDisplay = display;
    return v;
}
}  // namespace

TEST(FlowBarContentTest, EachStateShowsItsPieces) {
    const auto ptt = DictationState::recording(RecordingMode::pushToTalk);
    const auto handsFree = DictationState::recording(RecordingMode::handsFree);
    struct Row {
        FlowBarView view;
        bool waveform, badge;
        const char* hint;
        bool strong;
    };
    // Push-to-talk shows the waveform and the plain hint; once the hold is overdue the hint
    // changes and becomes strong; hands-free adds the badge; transcribing drops the waveform and
    // shows a finishing hint.
    const Row rows[] = {
        {viewOf(ptt), true, false, "Esc cancel", false},
        {viewOf(ptt, true), true, false, "Press again to finish · Esc discards", true},
        {viewOf(handsFree), true, true, "Esc cancel", false},
        {viewOf(DictationState::transcribing()), false, false, "Finishing…", false},
    };
    for (const Row& r : rows) {
        const FlowBarContent c = FlowBarContent::of(r.view);
        EXPECT_EQ(c.waveform, r.waveform) << r.hint;
        EXPECT_EQ(c.handsFreeBadge, r.badge) << r.hint;
        EXPECT_EQ(c.hint, r.hint);
        EXPECT_EQ(c.hintStrong, r.strong) << r.hint;
        // The time is shown in every row, transcribing included.
        EXPECT_EQ(c.time, "1:15");
    }
    EXPECT_TRUE(FlowBarContent::isShown(ptt));
    EXPECT_TRUE(FlowBarContent::isShown(DictationState::transcribing()));
    EXPECT_FALSE(FlowBarContent::isShown(DictationState::idle()));
    // Idle and inserting do not show the bar; recording and transcribing do.
    EXPECT_FALSE(FlowBarContent::isShown(DictationState::inserting()));
    EXPECT_STREQ(FlowBarContent::handsFreeText, "HANDS-FREE");
}

TEST(FlowBarContentTest, ThePartialTakesTwoLinesCompactAndTenFull) {
    const auto ptt = DictationState::recording(RecordingMode::pushToTalk);
    EXPECT_EQ(FlowBarContent::of(viewOf(ptt)).partial, "");
    const FlowBarContent compact = FlowBarContent::of(viewOf(ptt, false, "hello there", PreviewDisplay::compact));
    EXPECT_EQ(compact.partial, "hello there");
    EXPECT_EQ(compact.partialMaxLines, 2);
    // Full display allows ten lines for the partial transcript where compact allows two.
    EXPECT_EQ(FlowBarContent::of(viewOf(ptt, false, "x", PreviewDisplay::full)).partialMaxLines, 10);
}

TEST(FlowBarContentTest, AFailureIsTheBarsErrorState) {
    const std::string sentence = "Could not start recording: No audio input device is available.";
    // A failure on an idle view takes over the hint with strong emphasis and clears the waveform,
    // time and the leftover partial transcript.
    FlowBarView after = viewOf(DictationState::idle(), false, "left over");
    after.failure = sentence;
    const FlowBarContent alone = FlowBarContent::of(after);
    EXPECT_TRUE(alone.failure);
    EXPECT_EQ(alone.hint, sentence);
    EXPECT_TRUE(alone.hintStrong);
    EXPECT_FALSE(alone.waveform);
    EXPECT_EQ(alone.time, "") << "nothing is being recorded";
    EXPECT_EQ(alone.partial, "");

    // A failure while recording replaces only the hint; the waveform, time and partial transcript
    // stay.
    FlowBarView during = viewOf(DictationState::recording(RecordingMode::pushToTalk), false, "hello");
    during.failure = "Live typing is blocked while a secure field is focused.";
    const FlowBarContent over = FlowBarContent::of(during);
    EXPECT_TRUE(over.waveform) << "the recording goes on";
    EXPECT_EQ(over.time, "1:15");
    EXPECT_EQ(over.hint, during.failure);
    EXPECT_EQ(over.partial, "hello");
    EXPECT_FALSE(FlowBarContent::of(viewOf(DictationState::idle())).failure);
}

TEST(FlowBarContentTest, TimeStringsKeepWholeSecondsAndMinutes) {
    struct Row {
        double seconds;
        const char* text;
    };
    // 59.99 gives 0:59 because seconds are cut; 3600 gives 60:00 because minutes never roll into
    // hours; 6000.5 shows that minutes can take three digits.
    const Row rows[] = {
        {0, "0:00"},     {59.99, "0:59"},  {60, "1:00"},
        {75.9, "1:15"},  {3600, "60:00"}, {6000.5, "100:00"},
        // Not a finite count of seconds: shown as nothing elapsed rather than ending the program.
        {std::numeric_limits<double>::quiet_NaN(), "0:00"},
        {std::numeric_limits<double>::infinity(), "0:00"},
        {-3, "0:00"},
    };
    for (const Row& r : rows) EXPECT_EQ(FlowBarContent::timeString(r.seconds), r.text) << r.seconds;
}

TEST(WaveformTest, BarHeightsFollowThePatternBetweenTheFloorAndTheFullHeight) {
    // Zero bars gives an empty list, while a negative count is rejected with invalid_argument.
    EXPECT_TRUE(Waveform::barHeights(0.5f, 0, 0.2).empty());
    EXPECT_THROW(Waveform::barHeights(0.5f, -1, 0.2), std::invalid_argument);

    // At level 0 every bar sits at the floor of 0.2.
    const std::vector<double> quiet = Waveform::barHeights(0, 6, 0.2);
    for (double h : quiet) EXPECT_DOUBLE_EQ(h, 0.2);

    const std::vector<double> full = Waveform::barHeights(1, 8, 0.2);
    // At level 1 with floor 0.2 the heights lie between the floor and 1.0, and the seventh and
    // eighth bars repeat the first two.
    const double expected[] = {0.6, 0.84, 1.0, 0.76, 0.92, 0.52, 0.6, 0.84};
    ASSERT_EQ(full.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(full[i], expected[i], 1e-12) << i;

    // Levels outside 0...1 draw as the nearest bound.
    EXPECT_EQ(Waveform::barHeights(-0.5f, 6, 0.2), quiet);
    EXPECT_EQ(Waveform::barHeights(3.0f, 8, 0.2), full);
    EXPECT_EQ(Waveform::barHeights(std::nanf(""), 6, 0.2), quiet);
}

TEST(WaveformTest, HearingStartsAboveFiveHundredths) {
    // Exactly 0.05 still counts as quiet; 0.06 counts as hearing, and the accessible value text
    // follows the same split.
    EXPECT_FALSE(Waveform::isHearing(0.05f));
    EXPECT_TRUE(Waveform::isHearing(0.06f));
    EXPECT_STREQ(Waveform::accessibleValue(0.05f), "Quiet");
    EXPECT_STREQ(Waveform::accessibleValue(0.06f), "Hearing you");
    EXPECT_STREQ(Waveform::accessibleName, "Microphone level");
}

// The punctuation commit layer on the manual clock.
#include <gtest/gtest.h>

#include "Platform/Core/Clock.h"
#include "Sonorin/ASR/Streaming/PunctuationCommitLayer.h"

namespace {

using namespace sonorin;
using namespace std::chrono_literals;

// Builds layers on the manual clock with a 1 s pause as the first constructor argument, as the
// timing tests show. Every update a layer reports is collected.
struct CommitLayer : ::testing::Test {
    platform::ManualClock clock;
    std::vector<CommitLayerUpdate> updates;
    std::unique_ptr<PunctuationCommitLayer> make(bool commitOnTimeout = true, std::set<std::string> marks = {".", "?", "!"}) {
        auto layer = std::make_unique<PunctuationCommitLayer>(1.0, std::move(marks), commitOnTimeout, &clock);
        layer->setUpdateCallback([this](const CommitLayerUpdate& u) { updates.push_back(u); });
        return layer;
    }
};

TEST_F(CommitLayer, WorkedExample) {
    auto layer = make();
    struct Step {
        std::function<CommitLayerUpdate()> call;
        std::string committed, ghost, total;
        std::optional<CommitReason> reason;
    };
    auto& l = *layer;
    // Each partial is only the text not yet committed. After "hello there. " is committed at the
    // full stop, the next partial is just "how are", and the total is committed plus ghost text.
    const Step steps[] = {
        {[&] { return l.processPartialText("hello there"); }, "", "hello there", "hello there", std::nullopt},
        {[&] { return l.processPartialText("hello there. how"); }, "hello there. ", "how", "hello there. how",
         CommitReason::punctuation(".")},
        {[&] { return l.processPartialText("how are"); }, "hello there. ", "how are", "hello there. how are", std::nullopt},
    };
    for (const auto& step : steps) {
        auto u = step.call();
        EXPECT_EQ(u.committedText, step.committed);
        EXPECT_EQ(u.ghostText, step.ghost);
        EXPECT_EQ(u.totalText, step.total);
        EXPECT_EQ(u.lastCommitReason, step.reason);
        EXPECT_EQ(u.timestamp, clock.wallNow());
    }
    EXPECT_EQ(updates.size(), 3u);
    // The pause counts from the last partial, so at 999 ms nothing has fired yet.
    clock.advance(999ms);
    EXPECT_EQ(updates.size(), 3u);
    clock.advance(1ms);  // the pause has lasted 1 s: the ghost text is committed
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_EQ(updates[3].committedText, "hello there. how are");
    EXPECT_EQ(updates[3].ghostText, "");
    EXPECT_EQ(updates[3].lastCommitReason, CommitReason::debounceTimeout());
    auto eou = layer->processEOU();
    EXPECT_EQ(eou.totalText, "hello there. how are");
    EXPECT_EQ(eou.lastCommitReason, CommitReason::endOfUtterance());
    EXPECT_EQ(updates.size(), 5u) << "end of utterance reports even with nothing to commit";

    // The total shows committed and ghost text apart; committing puts the space in.
    auto partial = layer->processPartialText("I think");
    EXPECT_EQ(partial.totalText, "hello there. how are I think");
    EXPECT_EQ(layer->manualCommit().committedText, "hello there. how are I think");
}

TEST_F(CommitLayer, PunctuationCases) {
    struct Case {
        std::string text;
        std::string committed, ghost;
        std::string mark;
    };
    // The commit runs through the last mark and any whitespace after it, and the reason names that
    // last mark. A combining accent before a mark does not hide the mark.
    const Case cases[] = {
        {"Hi.", "Hi. ", "", "."},
        {"One. Two? three", "One. Two? ", "three", "?"},
        {"Wait!  \n next", "Wait!  \n ", "next", "!"},
        {"e\u0301. ok", "e\u0301. ", "ok", "."},
    };
    for (const auto& c : cases) {
        auto layer = make();
        auto u = layer->processPartialText(c.text);
        EXPECT_EQ(u.committedText, c.committed) << c.text;
        EXPECT_EQ(u.ghostText, c.ghost) << c.text;
        EXPECT_EQ(u.lastCommitReason, CommitReason::punctuation(c.mark)) << c.text;
        EXPECT_EQ(clock.pendingTimers(), 0u) << "no timer after a punctuation commit";
    }
    // A mark given in decomposed form matches its composed spelling.
    auto accents = make(true, {"e\u0301"});
    EXPECT_EQ(accents->processPartialText("caf\u00e9 ok").committedText, "caf\u00e9 ");
    // With an empty mark set, punctuation never commits.
    auto none = make(true, {});
    EXPECT_EQ(none->processPartialText("No marks. here").committedText, "");
}

TEST_F(CommitLayer, TimerRules) {
    auto layer = make();
    // An empty partial still reports an update.
    layer->processPartialText("");
    EXPECT_EQ(updates.back().totalText, "");
    clock.advance(2s);
    EXPECT_EQ(updates.size(), 1u) << "an empty ghost text commits nothing";

    // Timeline: "a b" comes 500 ms after "a". 600 ms later the pause is only 600 ms old, and 400
    // ms more complete the 1 s.
    layer->processPartialText("a");
    clock.advance(500ms);
    layer->processPartialText("a b");
    clock.advance(600ms);
    EXPECT_EQ(layer->committedText(), "") << "the second partial restarted the pause";
    clock.advance(400ms);
    EXPECT_EQ(layer->committedText(), "a b");

    // With commit on timeout off, no pause ever commits.
    auto quiet = make(false);
    quiet->processPartialText("never by time");
    clock.advance(10s);
    EXPECT_EQ(quiet->committedText(), "");

    auto resetting = make();
    resetting->processPartialText("pending");
    updates.clear();
    // reset reports once with empty text and no reason, and the pending timer it leaves must not
    // fire later.
    resetting->reset();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].totalText, "");
    EXPECT_EQ(updates[0].lastCommitReason, std::nullopt);
    clock.advance(5s);
    EXPECT_EQ(updates.size(), 1u);

    // A timer that outlives its layer finds it gone.
    auto gone = make();
    // Passes if advancing the clock past the timer never touches the destroyed layer.
    gone->processPartialText("x");
    gone.reset();
    clock.advance(5s);
}

TEST_F(CommitLayer, ManualCommitJoinsWithOneSpace) {
    auto layer = make();
    layer->processPartialText("Hi. there");
    EXPECT_EQ(layer->manualCommit().committedText, "Hi. there");
    layer->processPartialText("again");
    EXPECT_EQ(layer->manualCommit().committedText, "Hi. there again");
    // commitLayerTotal adds a space only when both sides are non-empty and neither already has
    // whitespace at the join.
    EXPECT_EQ(commitLayerTotal("a ", "b"), "a b");
    EXPECT_EQ(commitLayerTotal("a", " b"), "a b");
    EXPECT_EQ(commitLayerTotal("", "b"), "b");
    EXPECT_EQ(commitLayerTotal("a", ""), "a");
}

TEST_F(CommitLayer, CallbackMayCallTheLayer) {
    PunctuationCommitLayer layer(1.0, {"."}, true, &clock);
    std::string seen;
    // The callback reads the layer back and sees the state after the update: committed "Yes. " and
    // ghost "no".
    layer.setUpdateCallback([&](const CommitLayerUpdate&) { seen = layer.committedText() + "|" + layer.ghostText(); });
    layer.processPartialText("Yes. no");
    EXPECT_EQ(seen, "Yes. |no");
}

}  // namespace

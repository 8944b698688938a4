// Live typing output: the incremental edits, the pieces text is typed in, the steady
// style's word window, the posting of edits as key events and the field guard.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Platform/Input/EventPoster.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Platform/Testing/RecordingEventPoster.h"
#include "Platform/Testing/ScriptedAccessibility.h"
#include "Voxelle/Core/LiveTyping.h"
#include "Voxelle/Core/LiveTypingText.h"
#include "Voxelle/Text/FocusedFieldDetector.h"
#include "tests/Voxelle/Core/DictationTestSupport.h"

using namespace voxelle;

namespace {

TEST(IncrementalTextEmitter, Edits) {
    struct Case {
        std::string name, oldText, newText;
        std::size_t frozen;
        TextEdit expected;
    } cases[] = {
        {"from empty", "", "hello there", 0, {0, "hello there"}},
        {"to empty", "hello there", "", 0, {11, ""}},
        {"identical", "same text", "same text", 0, {0, ""}},
        {"appending", "hello", "hello world", 0, {0, " world"}},
        {"revising the last word", "hello word", "hello world.", 0, {1, "ld."}},
        {"counts characters, not bytes", "caf\u00e9 ok", "caf\u00e9 no", 0, {2, "no"}},
        // A precomposed é and e + combining acute are the same character.
        {"canonical equivalence", "cafe\u0301 au", "caf\u00e9 au lait", 0, {0, " lait"}},
        {"frozen part agreed", "one two three", "one two three four", 8, {0, " four"}},
        {"shorter than the frozen part", "one two three four", "uno", 8, {0, ""}},
        // The boundary (inside "wonderful") snaps back to "hello "; the frozen word is
        // found again and the comma follows it directly.
        {"snaps back to a word start", "hello wonderful world", "hello, wonderful world", 9, {16, ", wonderful world"}},
        {"no word start in the frozen part", "helloworld again", "Helloworld again", 5, {16, "Helloworld again"}},
        // Two frozen words and a trailing space; the new text glues a comma to the second:
        // the first anchoring (with the space) fails, the second finds the two words.
        {"comma glued to a frozen word", "Hello world and more", "Hello world, and more", 12, {9, ", and more"}},
        // The frozen words are kept though the recogniser revised them, and the new text
        // continues after the place where their tail is found.
        {"frozen words kept", "I think the cat sat on", "I thing the cat sat on the mat", 16, {6, "sat on the mat"}},
        {"no anchor: plain edit", "abc def ghi", "xyz uvw rst", 8, {11, "xyz uvw rst"}},
    };
    for (auto& c : cases) {
        auto edit = IncrementalTextEmitter::edit(c.oldText, c.newText, c.frozen);
        EXPECT_EQ(edit, c.expected) << c.name << ": (" << edit.backspaces << ", " << edit.insertion << ")";
    }
}

TEST(IncrementalTextEmitter, GraftPrefersTheMatchNearestTheExpectedEnd) {
    auto frozen = textCharacters("the cat ");
    auto text = textCharacters("the cat sat the cat on");
    // "the cat " ends at 8 and at 20: the one nearest 20 wins, though it comes later.
    EXPECT_EQ(IncrementalTextEmitter::graftIndex(frozen, text, 20), 20u);
    EXPECT_EQ(IncrementalTextEmitter::graftIndex(frozen, text, 9), 8u);
    // Equally near: the earlier one.
    EXPECT_EQ(IncrementalTextEmitter::graftIndex(frozen, text, 14), 8u);

    // A match further away than max(2 * length, 8) does not count.
    auto dog = textCharacters("big dog ");
    auto far = textCharacters("dog and then a great many words follow");
    EXPECT_EQ(IncrementalTextEmitter::graftIndex(dog, far, 38), std::nullopt);
    EXPECT_EQ(IncrementalTextEmitter::graftIndex(dog, far, 9), 4u);
    // Tails start at word starts only ("og " is not tried).
    auto bog = textCharacters("bog and");
    EXPECT_EQ(IncrementalTextEmitter::graftIndex(dog, bog, 4), std::nullopt);
    EXPECT_EQ(IncrementalTextEmitter::graftIndex(textCharacters("a"), bog, 1), std::nullopt);
}

TEST(IncrementalTextEmitter, EditsApplyToTheNewText) {
    // Whatever the edit, applying it gives a text ending in the new text's tail.
    const std::string steps[] = {"so", "so I", "so I think", "So I think that", "So I thing that the", "So, I think that the plan"};
    std::string shown;
    for (auto& next : steps) {
        auto edit = IncrementalTextEmitter::edit(shown, next, 0);
        shown = edit.appliedTo(shown);
        EXPECT_EQ(shown, next);
    }
}

TEST(Chunked, PiecesOfAtMostTheSize) {
    const std::string text45(45, 'x');
    EXPECT_EQ(chunked(text45, 20), (std::vector<std::string>{std::string(20, 'x'), std::string(20, 'x'), "xxxxx"}));
    EXPECT_EQ(chunked(std::string(20, 'y'), 20), (std::vector<std::string>{std::string(20, 'y')}));
    EXPECT_EQ(chunked("", 20), (std::vector<std::string>{""}));
    // Cut at characters: a flag emoji (two code points, 8 bytes) stays whole.
    auto pieces = chunked("ab\U0001F1E6\U0001F1FAcd", 3);
    EXPECT_EQ(pieces, (std::vector<std::string>{"ab\U0001F1E6\U0001F1FA", "cd"}));
}

TEST(SteadyWindow, FreezeBoundary) {
    EXPECT_EQ(SteadyWindow::freezeBoundary("one two", 0), 7u);
    EXPECT_EQ(SteadyWindow::freezeBoundary("a b c d e f g h i j k l", 12), 0u);
    EXPECT_EQ(SteadyWindow::freezeBoundary("a b c d e f g h i j k l m", 12), 2u);
    EXPECT_EQ(SteadyWindow::freezeBoundary("   one  two\nthree", 2), 8u);
    EXPECT_EQ(SteadyWindow::freezeBoundary("   one two", 1), 7u);
    // 30 words: the start of the 19th.
    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += (i > 1 ? " w" : "w") + std::to_string(i);
    EXPECT_EQ(SteadyWindow::freezeBoundary(thirty, 12), thirty.find("w19"));
}

TEST(SteadyWindow, LightlyCapitalised) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"hello there", "Hello there"}, {"  hello", "  Hello"}, {"Hello", "Hello"},
        {"3 apples", "3 apples"},       {"\"quoted\"", "\"quoted\""}, {"", ""},
        {"   ", "   "},                {"\u00e9t\u00e9", "\u00c9t\u00e9"}, {"\u00dfo", "SSo"},
    };
    for (auto& c : cases) EXPECT_EQ(SteadyWindow::lightlyCapitalised(c.in), c.out) << c.in;
}

class LiveTypistTest : public ::testing::Test {
protected:
    platform::RecordingEventPoster poster;
    std::shared_ptr<platform::MemoryLogSink> logs = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<platform::LogSink> previous = platform::logSink();
    void SetUp() override { platform::setLogSink(logs); }
    void TearDown() override { platform::setLogSink(previous); }
};

TEST_F(LiveTypistTest, BackspacesThenTextInPiecesFromTheMarkedSource) {
    const std::string text = "The quick brown fox jumps over the lazy dog.";  // 44 characters
    ASSERT_TRUE(LiveTypist::apply(TextEdit{2, text}, poster, true));
    auto events = poster.posted();
    ASSERT_EQ(events.size(), 4u + 6u);
    for (auto& e : events) EXPECT_EQ(e.sourceUserData, platform::syntheticEventMarker);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].virtualKey, 51);
        EXPECT_EQ(events[i].keyDown, i % 2 == 0);
    }
    std::vector<std::string> typed;
    for (std::size_t i = 4; i < events.size(); i += 2) {
        EXPECT_EQ(events[i].virtualKey, 0);
        EXPECT_TRUE(events[i].keyDown);
        EXPECT_FALSE(events[i + 1].keyDown);
        EXPECT_EQ(events[i].text, events[i + 1].text);
        typed.push_back(events[i].text);
    }
    EXPECT_EQ(typed, (std::vector<std::string>{text.substr(0, 20), text.substr(20, 20), text.substr(40)}));
    EXPECT_EQ(dictationtest::replayTyped(events, "ab"), text);
}

TEST_F(LiveTypistTest, EmptyEditPostsNothing) {
    EXPECT_TRUE(LiveTypist::apply(TextEdit{}, poster, true));
    EXPECT_EQ(poster.sourcesRequested(), 0u);
    EXPECT_TRUE(poster.posted().empty());
}

TEST_F(LiveTypistTest, UntrustedProcessPostsNothingAndSaysWhy) {
    EXPECT_FALSE(LiveTypist::apply(TextEdit{1, "x"}, poster, false));
    EXPECT_EQ(poster.sourcesRequested(), 0u);
    EXPECT_EQ(logs->messages("LiveTypist"),
              (std::vector<std::string>{"cannot post events — Accessibility not trusted"}));
    ASSERT_EQ(logs->entries().size(), 1u);
    EXPECT_EQ(logs->entries()[0].level, platform::LogLevel::error);
    EXPECT_EQ(logs->entries()[0].subsystem, "com.voxelle.mac");
}

TEST_F(LiveTypistTest, NoSourceIsAFailure) {
    poster.setSourcesAvailable(false);
    EXPECT_FALSE(LiveTypist::apply(TextEdit{0, "x"}, poster, true));
    EXPECT_TRUE(poster.posted().empty());
}

TEST_F(LiveTypistTest, PostsTheDeviceRefusesAreReportedAsAFailure) {
    // A keyboard device that cannot type the text (uinput beyond the US layout) refuses
    // the post: the edit is not reported as typed, and nothing after the refusal goes out.
    poster.setPostingRefused(true);
    EXPECT_FALSE(LiveTypist::apply(TextEdit{1, "naïve café, and more text than one piece"}, poster, true));
    EXPECT_FALSE(LiveTypist::apply(TextEdit{0, "x"}, poster, true));
    EXPECT_FALSE(LiveTypist::apply(TextEdit{2, ""}, poster, true));
    EXPECT_TRUE(poster.posted().empty());
}

TEST_F(LiveTypistTest, KeysThatCannotBeMadeAreReportedAsAFailure) {
    // Backspaces that cannot be made are skipped, the text still goes out, but the edit
    // did not happen as asked.
    poster.refuseKey(platform::virtual_keys::deleteBackward);
    EXPECT_FALSE(LiveTypist::apply(TextEdit{2, "ok"}, poster, true));
    EXPECT_EQ(dictationtest::replayTyped(poster.posted(), "ab"), "abok");

    platform::RecordingEventPoster textRefused;
    textRefused.refuseKey(platform::virtual_keys::a);
    EXPECT_FALSE(LiveTypist::apply(TextEdit{1, "hello"}, textRefused, true));
    EXPECT_EQ(dictationtest::replayTyped(textRefused.posted(), "ab"), "a");
}

class FieldGuard : public ::testing::Test {
protected:
    platform::TestMainQueue main;
    std::shared_ptr<platform::ScriptedAccessibility> ax = std::make_shared<platform::ScriptedAccessibility>();
    std::shared_ptr<FocusedFieldDetector> detector = std::make_shared<FocusedFieldDetector>(ax);
    FocusedFieldLiveGuard guard{detector, ax};
    platform::ScriptedElementRef field = platform::ScriptedElement::make("field");
    platform::ScriptedElementRef other = platform::ScriptedElement::make("other");
    platform::ScriptedElementRef password = platform::ScriptedElement::make("password");

    void SetUp() override {
        ax->setFrontmost(platform::RunningApplication{42, "com.example.editor", "Editor"});
        field->role("AXTextField");
        other->role("AXTextArea");
        password->role("AXTextField").subrole("AXSecureTextField");
    }
    bool run(platform::Task<bool> task) {
        std::optional<bool> answer;
        platform::spawn(main, std::move(task), [&](platform::Outcome<bool> o) { answer = std::move(o).get(); });
        main.drain();
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(false);
    }
};

TEST_F(FieldGuard, AnchorsTheFieldAndRefusesWhenTheFocusMoves) {
    ax->focus(field);
    EXPECT_TRUE(run(guard.beginUtterance()));
    EXPECT_TRUE(platform::sameElement(guard.anchor(), field));
    EXPECT_TRUE(run(guard.allowsTyping()));
    ax->focus(other);
    EXPECT_FALSE(run(guard.allowsTyping()));
    ax->focus(nullptr);
    EXPECT_TRUE(run(guard.allowsTyping())) << "no focused element at all does not stop typing";
    ax->focus(field);
    EXPECT_TRUE(run(guard.allowsTyping()));
}

TEST_F(FieldGuard, SecureInputOrASecureFieldStopsTyping) {
    ax->focus(field);
    EXPECT_TRUE(run(guard.beginUtterance()));
    ax->setSecureInput(true);
    EXPECT_FALSE(run(guard.beginUtterance()));
    EXPECT_EQ(guard.anchor(), nullptr) << "the anchor is cleared first";
    EXPECT_FALSE(run(guard.allowsTyping()));
    ax->setSecureInput(false);
    EXPECT_TRUE(run(guard.allowsTyping())) << "without an anchor typing is allowed";

    ax->focus(password);
    EXPECT_FALSE(run(guard.beginUtterance()));
    EXPECT_EQ(guard.anchor(), nullptr);
}

}  // namespace

/*
 * Checks the small value types of dictation. It covers how stored defaults are read back into a
 * dictation mode, a preview display, a live-transcription style and the recording-cue switch. It
 * also covers how dictation states compare and describe themselves, how a TextEdit deletes and
 * appends characters, and how audio input devices compare and hash. Each test builds its own
 * MemoryDefaults, so nothing stored leaks from one test into another.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Core/DictationTypes.h"

using namespace voxelle;

// An absent key reads as standard, and only exact, case-sensitive raw names pick another mode. A
// miscased or unknown name, an empty text and a non-text value all fall back to standard.
TEST(DictationTypes, StoredDefaultModeReadsOnlyExactRawValues) {
    platform::MemoryDefaults d;
    EXPECT_EQ(storedDefaultDictationMode(d), DictationMode::standard);
    struct Case {
        const char* stored;
        DictationMode expected;
    } cases[] = {{"livePreview", DictationMode::livePreview}, {"liveType", DictationMode::liveType},
                 {"standard", DictationMode::standard},       {"LivePreview", DictationMode::standard},
                 {"livetype", DictationMode::standard},       {"whisper", DictationMode::standard},
                 {"", DictationMode::standard}};
    // Each case overwrites the same key, so each read sees only that case's value, and the
    // streamed text names the case that failed.
    for (auto& c : cases) {
        d.setString("dictationMode", c.stored);
        EXPECT_EQ(storedDefaultDictationMode(d), c.expected) << c.stored;
    }
    // A boolean stored under the mode key is not text, so it falls back to standard just like an
    // unknown name.
    d.setBool("dictationMode", true);
    EXPECT_EQ(storedDefaultDictationMode(d), DictationMode::standard);
}

TEST(DictationTypes, PreviewDisplayAndLiveStyleFallBackToTheirDefaults) {
    platform::MemoryDefaults d;
    EXPECT_EQ(storedPreviewDisplay(d), PreviewDisplay::compact);
    EXPECT_EQ(storedLiveTranscriptionStyle(d), LiveTranscriptionStyle::polished);
    d.setString("previewDisplay", "full");
    d.setString("liveTranscriptionStyle", "steady");
    EXPECT_EQ(storedPreviewDisplay(d), PreviewDisplay::full);
    EXPECT_EQ(storedLiveTranscriptionStyle(d), LiveTranscriptionStyle::steady);
    // Miscased names are refused here too, so both settings return to their defaults, compact and
    // polished, rather than keeping the last valid value.
    d.setString("previewDisplay", "Full");
    d.setString("liveTranscriptionStyle", "Steady");
    EXPECT_EQ(storedPreviewDisplay(d), PreviewDisplay::compact);
    EXPECT_EQ(storedLiveTranscriptionStyle(d), LiveTranscriptionStyle::polished);
    EXPECT_EQ(toRaw(PreviewDisplay::compact), "compact");
    EXPECT_EQ(toRaw(LiveTranscriptionStyle::polished), "polished");
}

// With nothing stored the cues are on. Of the values tried, the boolean false and the text "off"
// turn them off, while the integer 1 reads as true.
TEST(DictationTypes, RecordingCuesAreOnUnlessAFalseValueIsStored) {
    platform::MemoryDefaults d;
    EXPECT_TRUE(RecordingSound::enabled(d));
    d.setBool("sounds.recordingCues", false);
    EXPECT_FALSE(RecordingSound::enabled(d));
    // Any stored object is read as a boolean: a string that is not a true word is false.
    d.setString("sounds.recordingCues", "off");
    EXPECT_FALSE(RecordingSound::enabled(d));
    d.setInteger("sounds.recordingCues", 1);
    EXPECT_TRUE(RecordingSound::enabled(d));
}

// Two states with the same case but different recording modes are unequal, and a
// default-constructed state equals idle.
TEST(DictationTypes, StatesCompareByCaseAndRecordingMode) {
    EXPECT_NE(DictationState::recording(RecordingMode::pushToTalk), DictationState::recording(RecordingMode::handsFree));
    EXPECT_EQ(DictationState::idle(), DictationState{});
    EXPECT_NE(DictationState::transcribing(), DictationState::inserting());
    EXPECT_TRUE(DictationState::recording(RecordingMode::handsFree).isRecording());
    EXPECT_EQ(DictationState::recording(RecordingMode::handsFree).description(), "recording(handsFree)");
    EXPECT_EQ(DictationState::inserting().description(), "inserting");
}

// The edit's number counts characters to delete from the end before its text is appended. For
// example, {2, "xy"} on "abc" drops "bc" and gives "axy". Asking for more deletions than there are
// characters, as 5 on "ab", empties the text first.
TEST(DictationTypes, TextEditAppliesOnCharacters) {
    struct Case {
        TextEdit edit;
        std::string text, expected;
    } cases[] = {
        {{2, "xy"}, "abc", "axy"},
        {{0, ""}, "abc", "abc"},
        {{5, "z"}, "ab", "z"},
        // One backspace removes one user-perceived character, not one byte.
        {{1, ""}, "caf\u00e9", "caf"},
        {{1, "!"}, "hi \U0001F44D\U0001F3FD", "hi !"},
        {{0, " more"}, "", " more"},
    };
    for (auto& c : cases) EXPECT_EQ(c.edit.appliedTo(c.text), c.expected) << c.text;
    // An edit with no deletions and no text counts as empty, while a single deletion alone makes
    // it non-empty.
    EXPECT_TRUE((TextEdit{0, ""}).isEmpty());
    EXPECT_FALSE((TextEdit{1, ""}).isEmpty());
}

// The display name takes part in equality, so a renamed device with the same id and uid is a
// different value. The set therefore keeps it beside the original and drops only the repeated a,
// leaving two entries.
TEST(DictationTypes, AudioInputDeviceEqualityUsesEveryField) {
    AudioInputDevice a{7, "uid-7", "USB Mic"};
    AudioInputDevice renamed{7, "uid-7", "Desk Mic"};
    EXPECT_NE(a, renamed);
    EXPECT_EQ(a.id, renamed.id);
    EXPECT_EQ(a, (AudioInputDevice{7, "uid-7", "USB Mic"}));
    std::unordered_set<AudioInputDevice, AudioInputDeviceHash> set{a, renamed, a};
    EXPECT_EQ(set.size(), 2u);
}

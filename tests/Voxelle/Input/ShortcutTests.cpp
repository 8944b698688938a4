/*
 * Tests the shortcut value types and their JSON coding. A Shortcut pairs a ShortcutModifiers bit
 * mask with a trigger that is a key code, a mouse button, or nothing; displayString names the
 * modifiers in a fixed order, then the trigger via KeyCodeName. encodeShortcut and decodeShortcut
 * map one shortcut to a JSON object and back, and decodeShortcutDocument maps a stored document to
 * a table of actions. Malformed input throws ShortcutDecodingError. Raw enum strings and the
 * stored dictation mode are matched exactly.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Input/Shortcut.h"
#include "Voxelle/Input/ShortcutCoding.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Voxelle/Input/ShortcutHelpers.h"

using namespace voxelle;

namespace {
}  // namespace

// Modifiers print as Fn, Ctrl, Alt, Shift, Super, joined with " + ". Mouse button n prints as
// Mouse n+1, except button 2, which prints as Middle Click. An empty chord prints nothing, and an
// unnamed code prints as Key N.
TEST(Shortcut, DisplayStrings) {
    struct Case {
        Shortcut shortcut;
        std::string expected;
    } cases[] = {
        {key(opt, 49), "Alt + Space"},
        {key(ctl | sft, 2), "Ctrl + Shift + D"},
        {chord(fn), "Fn"},
        {chord(opt | cmd), "Alt + Super"},
        {button(cmd, 4), "Super + Mouse 5"},
        {button(0, 3), "Mouse 4"},
        {button(0, 0), "Mouse 1"},
        {button(0, 2), "Middle Click"},
        {chord(0), ""},
        {key(0, 10), "Key 10"},
        {key(0, 65535), "Key 65535"},
        {key(0, 53), "Esc"},
        {key(ctl, 36), "Ctrl + Enter"},
        {key(opt, 48), "Alt + Tab"},
        // Every modifier, in the fixed order whatever the bit order.
        {key(cmd | opt | ctl | sft | fn, 43), "Fn + Ctrl + Alt + Shift + Super + ,"},
        {button(0, INT64_MAX), "Mouse 9223372036854775808"},
    };
    // Button INT64_MAX shows 9223372036854775808, one past the int64 maximum, so adding one does
    // not wrap to a negative number.
    for (auto& c : cases) EXPECT_EQ(c.shortcut.displayString(), c.expected) << c.expected;
}

// The table has 82 entries and no code appears twice, so no code carries two labels. Codes outside
// it, such as 10, 76 and 82, fall back to Key N.
TEST(KeyCodeName, TableHasEightyTwoDistinctKeysAndFallsBack) {
    const auto& table = KeyCodeName::table();
    ASSERT_EQ(table.size(), 82u);
    std::set<std::uint16_t> codes;
    for (auto& [code, label] : table) codes.insert(code);
    EXPECT_EQ(codes.size(), 82u);
    struct Case {
        std::uint16_t code;
        const char* label;
    } cases[] = {{0, "A"},         {1, "S"},           {12, "Q"},          {46, "M"},          {18, "1"},
                 {23, "5"},        {22, "6"},          {29, "0"},          {27, "-"},          {24, "="},
                 {33, "["},        {30, "]"},          {41, ";"},          {39, "'"},          {43, ","},
                 {47, "."},        {44, "/"},          {42, "\\"},         {50, "`"},          {36, "Enter"},
                 {48, "Tab"},   {49, "Space"},      {51, "Backspace"},     {53, "Esc"},     {117, "Delete"},
                 {123, "\u2190"},  {124, "\u2192"},    {125, "\u2193"},    {126, "\u2191"},    {115, "Home"},
                 {119, "End"},  {116, "Page Up"},    {121, "Page Down"},    {122, "F1"},        {120, "F2"},
                 {99, "F3"},       {118, "F4"},        {96, "F5"},         {109, "F10"},       {111, "F12"},
                 {64, "F17"},      {90, "F20"},        {10, "Key 10"},     {82, "Key 82"},     {76, "Key 76"}};
    for (auto& c : cases) EXPECT_EQ(KeyCodeName::name(c.code), c.label) << c.code;
}

// Every code of the key positions (0-127): the 82 labelled keys, and the fallback for
// each of the others (code 10, the keypad, the unnamed keys).
TEST(KeyCodeName, EveryCodeOfTheKeyPositions) {
    // Built apart from the table, so the size check and the loop over 0 to 127 test every label
    // and every fallback against an independent list.
    const std::map<std::uint16_t, std::string> labels{
        {0, "A"}, {1, "S"}, {2, "D"}, {3, "F"}, {4, "H"}, {5, "G"}, {6, "Z"}, {7, "X"},
        {8, "C"}, {9, "V"}, {11, "B"}, {12, "Q"}, {13, "W"}, {14, "E"}, {15, "R"}, {16, "Y"},
        {17, "T"}, {32, "U"}, {31, "O"}, {34, "I"}, {35, "P"}, {37, "L"}, {38, "J"}, {40, "K"},
        {45, "N"}, {46, "M"}, {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {23, "5"}, {22, "6"},
        {26, "7"}, {28, "8"}, {25, "9"}, {29, "0"}, {27, "-"}, {24, "="}, {33, "["}, {30, "]"},
        {41, ";"}, {39, "'"}, {43, ","}, {47, "."}, {44, "/"}, {42, "\\"}, {50, "`"},
        {36, "Enter"}, {48, "Tab"}, {49, "Space"}, {51, "Backspace"}, {53, "Esc"}, {117, "Delete"},
        {123, "\u2190"}, {124, "\u2192"}, {125, "\u2193"}, {126, "\u2191"}, {115, "Home"}, {119, "End"},
        {116, "Page Up"}, {121, "Page Down"},
        {122, "F1"}, {120, "F2"}, {99, "F3"}, {118, "F4"}, {96, "F5"}, {97, "F6"}, {98, "F7"},
        {100, "F8"}, {101, "F9"}, {109, "F10"}, {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"},
        {113, "F15"}, {106, "F16"}, {64, "F17"}, {79, "F18"}, {80, "F19"}, {90, "F20"}, {112, "Print"},
    };
    ASSERT_EQ(labels.size(), 82u);
    for (unsigned code = 0; code < 128; ++code) {
        auto it = labels.find(static_cast<std::uint16_t>(code));
        // A code absent from the map must read as "Key " plus its decimal value; for example, 10
        // gives Key 10.
        const std::string expected = it != labels.end() ? it->second : "Key " + std::to_string(code);
        EXPECT_EQ(KeyCodeName::name(static_cast<std::uint16_t>(code)), expected) << code;
    }
}

// fromEventFlags maps the event flags 0x100000, 0x80000, 0x40000, 0x20000 and 0x800000 to command,
// option, control, shift and fn. The other flag bits tried here add nothing.
TEST(ShortcutModifiers, CountAndEventFlags) {
    EXPECT_EQ(ShortcutModifiers{cmd | opt | ctl | sft | fn}.count(), 5);
    EXPECT_EQ(ShortcutModifiers{64 | 128}.count(), 0);  // unknown bits are not counted
    EXPECT_EQ(ShortcutModifiers{opt | 64}.count(), 1);
    struct Case {
        std::uint64_t flags;
        std::int64_t raw;
    } cases[] = {
        {0x10000, 0},                       // caps lock alone
        {0x100000 | 0x8 | 0x10, cmd},       // left and right command down: command alone
        {0x80000, opt}, {0x40000, ctl}, {0x20000, sft}, {0x800000, fn},
        {0x200000 | 0x2000 | 0x1, 0},       // numeric pad and side bits are dropped
        {0x100000 | 0x80000 | 0x40000 | 0x20000 | 0x800000, cmd | opt | ctl | sft | fn},
    };
    for (auto& c : cases) EXPECT_EQ(ShortcutModifiers::fromEventFlags(c.flags).rawValue, c.raw) << std::hex << c.flags;
}

// Raw strings follow allShortcutActions order. Parsing is exact, so a capital letter or a trailing
// space gives nullopt.
TEST(ShortcutEnums, RawValuesInOrder) {
    std::vector<std::string> raws;
    for (auto a : allShortcutActions) raws.emplace_back(toRaw(a));
    EXPECT_EQ(raws, (std::vector<std::string>{"dictation", "dictationHold", "dictationToggle",
                                              "dictationLivePreview", "dictationLiveType", "cancel"}));
    EXPECT_EQ(shortcutActionFromRaw("dictationLiveType"), ShortcutAction::dictationLiveType);
    EXPECT_EQ(shortcutActionFromRaw("Dictation"), std::nullopt);
    EXPECT_EQ(triggerModeFromRaw("toggle"), TriggerMode::toggle);
    EXPECT_EQ(triggerModeFromRaw("combined "), std::nullopt);
    EXPECT_EQ(toRaw(TriggerMode::hold), "hold");
}

// With no stored value the mode is standard. Only exact raw names match, so a wrongly cased name
// also reads as standard.
TEST(DictationMode, StoredDefaultReadsKnownValuesOnly) {
    platform::MemoryDefaults defaults;
    EXPECT_EQ(storedDictationMode(defaults), DictationMode::standard);
    defaults.setString("dictationMode", "liveType");
    EXPECT_EQ(storedDictationMode(defaults), DictationMode::liveType);
    defaults.setString("dictationMode", "livepreview");
    EXPECT_EQ(storedDictationMode(defaults), DictationMode::standard);
    defaults.setString("dictationMode", "livePreview");
    EXPECT_EQ(storedDictationMode(defaults), DictationMode::livePreview);
}

// A shortcut encodes as modifiers, then trigger. The trigger holds one member naming its kind,
// whose payload is {"_0": value}, or {} for a chord. Option is 2 and control plus option is 6. The
// document lists dictation before cancel whatever order the table was given in, and it keeps an
// empty list as [].
TEST(ShortcutCoding, EncodesTheStoredLayoutExactly) {
    EXPECT_EQ(encodeShortcut(key(opt, 49)), R"({"modifiers":2,"trigger":{"key":{"_0":49}}})");
    EXPECT_EQ(encodeShortcut(button(0, 3)), R"({"modifiers":0,"trigger":{"mouseButton":{"_0":3}}})");
    EXPECT_EQ(encodeShortcut(chord(ctl | opt)), R"({"modifiers":6,"trigger":{"modifiersOnly":{}}})");
    EXPECT_EQ(encodeShortcutDocument({{ShortcutAction::cancel, {}}, {ShortcutAction::dictation, {key(opt, 49)}}}),
              R"({"dictation":[{"modifiers":2,"trigger":{"key":{"_0":49}}}],"cancel":[]})");
}

// Covers the edges: key codes 0 and 65535, a negative and the largest button number, and the empty
// and full modifier masks all return unchanged.
TEST(ShortcutCoding, RoundTripsEveryKind) {
    for (auto& s : {key(opt, 49), key(0, 0), key(cmd | fn, 65535), button(0, 0), button(cmd, 4), button(0, -7),
                    button(0, INT64_MAX), chord(0), chord(fn), chord(cmd | opt | ctl | sft | fn)}) {
        auto decoded = decodeShortcut(encodeShortcut(s));
        EXPECT_EQ(decoded, s) << encodeShortcut(s);
    }
}

// Extra members at the top level, inside a chord's payload or beside the one known trigger kind
// are tolerated, and member order does not matter.
TEST(ShortcutCoding, DecodesForeignButValidForms) {
    struct Case {
        const char* json;
        Shortcut expected;
    } cases[] = {
        {R"({"modifiers":1,"trigger":{"key":{"_0":8}},"note":1})", key(cmd, 8)},
        {R"({"trigger":{"mouseButton":{"_0":3}},"modifiers":0})", button(0, 3)},
        {R"({"modifiers":16,"trigger":{"modifiersOnly":{"extra":true}}})", chord(fn)},
        {R"({"modifiers":2,"trigger":{"other":{},"key":{"_0":49}}})", key(opt, 49)},
    };
    for (auto& c : cases) EXPECT_EQ(decodeShortcut(c.json), c.expected) << c.json;
}

TEST(ShortcutCoding, RefusesMalformedShortcuts) {
    // Each case breaks one rule: zero or two trigger kinds, a missing member, a wrong value type,
    // a key code outside 0 to 65535, a fractional button, a null or non-object payload, a
    // top-level array, or truncated text.
    const char* cases[] = {
        R"({"modifiers":1,"trigger":{}})",
        R"({"modifiers":1,"trigger":{"key":{"_0":8},"modifiersOnly":{}}})",
        R"({"modifiers":1})",
        R"({"trigger":{"key":{"_0":8}}})",
        R"({"modifiers":"1","trigger":{"key":{"_0":8}}})",
        R"({"modifiers":1,"trigger":{"key":{"_0":65536}}})",
        R"({"modifiers":1,"trigger":{"key":{"_0":-1}}})",
        R"({"modifiers":1,"trigger":{"key":{"_0":"49"}}})",
        R"({"modifiers":1,"trigger":{"key":{}}})",
        R"({"modifiers":1,"trigger":{"key":49}})",
        R"({"modifiers":1,"trigger":{"mouseButton":{"_0":2.5}}})",
        R"({"modifiers":1,"trigger":{"modifiersOnly":null}})",
        R"({"modifiers":1,"trigger":[]})",
        R"([1,2])",
        R"({"modifiers":1,"trigger":{"key":{"_0":8}})",
    };
    for (auto* c : cases) EXPECT_THROW(decodeShortcut(c), ShortcutDecodingError) << c;
}

// A trigger with no kind and a trigger with two kinds fail with the same sentence.
TEST(ShortcutCoding, TriggerCaseCountErrorCarriesItsSentence) {
    for (auto* json : {R"({"modifiers":1,"trigger":{}})", R"({"modifiers":1,"trigger":{"key":{"_0":8},"mouseButton":{"_0":3}}})"}) {
        try {
            decodeShortcut(json);
            ADD_FAILURE() << json;
        } catch (const ShortcutDecodingError& e) {
            EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
        }
    }
}

// The unknown action "later" is dropped, and known actions are kept even when empty. One invalid
// shortcut, a list that is not an array, an unknown member holding a number, or text that is not a
// JSON object fails the whole document.
TEST(ShortcutCoding, DocumentKeepsActionsAndFailsWhole) {
    auto table = decodeShortcutDocument(
        R"({"dictation":[{"modifiers":2,"trigger":{"key":{"_0":49}}}],"later":[{"modifiers":0,"trigger":{"mouseButton":{"_0":3}}}],"cancel":[]})");
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at(ShortcutAction::dictation), (std::vector<Shortcut>{key(opt, 49)}));
    EXPECT_TRUE(table.at(ShortcutAction::cancel).empty());

    const char* broken[] = {
        R"({"dictation":[{"modifiers":2,"trigger":{"key":{"_0":49},"modifiersOnly":{}}}]})",
        R"({"dictation":[{"modifiers":2,"trigger":{"key":{"_0":49}}}],"cancel":[{"modifiers":0,"trigger":{"key":{"_0":70000}}}]})",
        R"({"dictation":{"modifiers":2}})",
        R"({"unknown":5})",
        R"(["dictation"])",
        "not json",
        "",
    };
    for (auto* doc : broken) EXPECT_THROW(decodeShortcutDocument(doc), ShortcutDecodingError) << doc;

    // A stored document is a settings value of up to megabytes: one that nests or numbers
    // far more than a document of shortcuts is refused before it becomes a tree (a
    // megabyte of "[" once cost some hundred times its bytes).
    const struct {
        std::string text;
        std::string reason;
    } costly[] = {
        {testsupport::nestedBrackets(1 << 20), "Malformed JSON: JSON values nest deeper than 16 levels"},
        {testsupport::manyItems(1 << 18), "Malformed JSON: JSON text holds more than 65536 values"},
    };
    // Each refusal must start its message with the reason, and peak heap growth during the attempt
    // must stay under 8 MiB (8 << 20 bytes).
    for (const auto& c : costly) {
        testsupport::AllocationWatch watch(testsupport::AllocationWatch::withPeak);
        try {
            (void)decodeShortcutDocument(c.text);
            ADD_FAILURE() << "decoded";
        } catch (const ShortcutDecodingError& e) {
            EXPECT_EQ(std::string(e.what()).find(c.reason), 0u) << e.what();
        }
        EXPECT_LT(watch.peakGrowth(), std::size_t{8} << 20);
    }
}

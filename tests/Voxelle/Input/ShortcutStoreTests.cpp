/*
 * Tests the stored shortcut table and the validator that guards new shortcuts. ShortcutStore reads
 * one JSON document from the defaults entry "shortcuts.v1" and falls back to the built-in default
 * for each action the document lacks. On set it rewrites the whole document, then calls onChange.
 * A document that fails to decode reads as all defaults and stays stored until the next set
 * replaces it. ShortcutValidator::validate checks a candidate for one action against a table of
 * every action, and the first rule that fails names the error.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Input/ShortcutStore.h"
#include "Voxelle/Input/ShortcutValidator.h"
#include "tests/Voxelle/Input/ShortcutHelpers.h"

using namespace voxelle;

namespace {

std::string storedText(const platform::Defaults& d) {
    auto data = d.data("shortcuts.v1");
    return data ? std::string(data->begin(), data->end()) : std::string("<none>");
}

// Seeds a document as raw bytes under the key the store reads, before a store is built over it.
void store(platform::Defaults& d, const std::string& text) { d.setData("shortcuts.v1", platform::Bytes(text.begin(), text.end())); }
}  // namespace

// With nothing stored, dictation gets Alt + Space (option bit, code 49) and cancel gets plain Esc
// (code 53). The other four actions have no shortcut.
TEST(ShortcutStore, FreshInstallHasTheBuiltInDefaults) {
    platform::MemoryDefaults defaults;
    ShortcutStore s(defaults);
    EXPECT_EQ(s.shortcuts(ShortcutAction::dictation), (std::vector<Shortcut>{key(opt, 49)}));
    EXPECT_EQ(s.shortcuts(ShortcutAction::cancel), (std::vector<Shortcut>{key(0, 53)}));
    EXPECT_EQ(s.shortcuts(ShortcutAction::cancel)[0].displayString(), "Esc");
    for (auto a : {ShortcutAction::dictationHold, ShortcutAction::dictationToggle, ShortcutAction::dictationLivePreview,
                   ShortcutAction::dictationLiveType})
        EXPECT_TRUE(s.shortcuts(a).empty());
    // all() holds an entry for every one of the six actions, defaults included.
    auto all = s.all();
    EXPECT_EQ(all.size(), 6u);
    EXPECT_EQ(all.at(ShortcutAction::dictation), (std::vector<Shortcut>{key(opt, 49)}));
    EXPECT_FALSE(defaults.contains("shortcuts.v1"));  // reading writes nothing
}

TEST(ShortcutStore, SetWritesTheWholeDocumentThenCallsBack) {
    platform::MemoryDefaults defaults;
    ShortcutStore s(defaults);
    std::vector<std::string> seenAtCallback;
    // The callback copies the stored text at the moment it runs, which shows whether the write
    // came first.
    s.onChange = [&] { seenAtCallback.push_back(storedText(defaults)); };

    // An empty list is stored as [] and reads back as empty. An absent action reads as its
    // default.
    s.set({}, ShortcutAction::dictation);
    EXPECT_TRUE(s.shortcuts(ShortcutAction::dictation).empty());  // no fallback to the default
    EXPECT_EQ(storedText(defaults), R"({"dictation":[]})");

    // The document holds only actions that were set, in action order, so dictation's [] stays
    // ahead of dictationHold. Modifiers 16 is the fn bit, and each trigger encodes as an object
    // with one member naming its kind.
    s.set({button(0, 3), chord(fn)}, ShortcutAction::dictationHold);
    EXPECT_EQ(storedText(defaults),
              R"({"dictation":[],"dictationHold":[{"modifiers":0,"trigger":{"mouseButton":{"_0":3}}},{"modifiers":16,"trigger":{"modifiersOnly":{}}}]})");
    EXPECT_EQ(seenAtCallback.size(), 2u);
    EXPECT_EQ(seenAtCallback.back(), storedText(defaults));  // written before the callback ran

    // A new store over the same defaults sees the stored empty list and the stored hold shortcuts.
    // It sees cancel's default, because cancel was never written.
    ShortcutStore reloaded(defaults);
    EXPECT_TRUE(reloaded.shortcuts(ShortcutAction::dictation).empty());
    EXPECT_EQ(reloaded.shortcuts(ShortcutAction::dictationHold), (std::vector<Shortcut>{button(0, 3), chord(fn)}));
    EXPECT_EQ(reloaded.shortcuts(ShortcutAction::cancel), (std::vector<Shortcut>{key(0, 53)}));
}

// Modifiers 5 decodes as command plus control (bits 1 and 4). The unknown member "retired" is
// dropped on load, so the next set writes only known actions, with cancel after dictation.
TEST(ShortcutStore, LoadingKeepsActionsAndDropsOtherMembers) {
    platform::MemoryDefaults defaults;
    store(defaults, R"({"dictation":[{"modifiers":5,"trigger":{"key":{"_0":2}}}],"retired":[]})");
    ShortcutStore s(defaults);
    EXPECT_EQ(s.shortcuts(ShortcutAction::dictation), (std::vector<Shortcut>{key(cmd | ctl, 2)}));
    s.set({}, ShortcutAction::cancel);
    EXPECT_EQ(storedText(defaults), R"({"dictation":[{"modifiers":5,"trigger":{"key":{"_0":2}}}],"cancel":[]})");
}

TEST(ShortcutStore, UnreadableDocumentsReadAsEmptyAndStayUntilTheNextSet) {
    // Each document fails as a whole: a trigger with two kinds, a key code above the 16-bit range,
    // an unknown trigger kind, and text that is not JSON. The third holds an otherwise valid empty
    // dictation list, yet dictation still reads as its default.
    const char* documents[] = {
        R"({"dictation":[{"modifiers":2,"trigger":{"key":{"_0":49},"modifiersOnly":{}}}],"cancel":[]})",
        R"({"dictation":[{"modifiers":2,"trigger":{"key":{"_0":65536}}}]})",
        R"({"dictation":[],"cancel":[{"modifiers":0,"trigger":{"tap":{"_0":1}}}]})",
        "{broken",
    };
    for (auto* doc : documents) {
        platform::MemoryDefaults defaults;
        store(defaults, doc);
        ShortcutStore s(defaults);
        EXPECT_EQ(s.shortcuts(ShortcutAction::dictation), (std::vector<Shortcut>{key(opt, 49)})) << doc;
        EXPECT_EQ(s.shortcuts(ShortcutAction::cancel), (std::vector<Shortcut>{key(0, 53)})) << doc;
        // A failed load leaves the stored bytes untouched. The next set writes a document with
        // only the set action, so the unreadable content is replaced, valid parts included.
        // Modifiers 9 is command plus shift (1 + 8).
        EXPECT_EQ(storedText(defaults), doc);
        s.set({key(cmd | sft, 2)}, ShortcutAction::dictationToggle);
        EXPECT_EQ(storedText(defaults), R"({"dictationToggle":[{"modifiers":9,"trigger":{"key":{"_0":2}}}]})");
    }
}

// The entry holds a string, not data, so the store reads dictation's default even though the text
// is a valid document.
TEST(ShortcutStore, ValueOfAnotherTypeReadsAsEmpty) {
    platform::MemoryDefaults defaults;
    defaults.setString("shortcuts.v1", R"({"dictation":[]})");
    ShortcutStore s(defaults);
    EXPECT_EQ(s.shortcuts(ShortcutAction::dictation), (std::vector<Shortcut>{key(opt, 49)}));
}

// Pins the exact user-facing sentence of each validation error.
TEST(ShortcutValidationError, Sentences) {
    using E = ShortcutValidationError;
    EXPECT_EQ(description(E::tooManyKeys), "Shortcuts can use at most three keys.");
    EXPECT_EQ(description(E::needsModifierOrMouseButton), "Add a modifier key, or use a mouse button.");
    EXPECT_EQ(description(E::blockedSystemCombo), "That combination is reserved by your desktop.");
    EXPECT_EQ(description(E::duplicate), "That shortcut is already assigned.");
    EXPECT_EQ(description(E::escapeReservedForCancel), "Escape on its own is reserved for cancelling a dictation.");
    EXPECT_EQ(description(E::tooManyShortcuts), "Each action can have at most four shortcuts.");
    EXPECT_EQ(description(E::leftRightMouseExcluded), "Left and right click can't be used as shortcuts.");
}

// The chords a Linux desktop and its applications rely on are refused for keyboard
// shortcuts, exactly as written (Ctrl alone, Alt alone, Super alone) except Print Screen,
// refused with any modifiers; their neighbours, Alt+Space and the built-in defaults stay
// free. A refused Ctrl+V would otherwise swallow paste in every application. What GNOME
// and KDE keep is refused in both directions (Alt+Tab and Alt+Shift+Tab alike), and each
// refusal names who keeps the chord: the desktop, or every application.
TEST(ShortcutValidator, TheDesktopsOwnChordsAreRefused) {
    using E = ShortcutValidationError;
    using A = ShortcutAction;
    platform::MemoryDefaults defaults;
    // Starts from all six actions and empties each list, so no candidate here is refused as a
    // duplicate. Only the reserved-chord rule is left to act.
    ShortcutTable empty = ShortcutStore(defaults).all();
    for (auto& [action, list] : empty) list.clear();
    // Key codes as KeyCodeName labels them; Print takes the library's own constant.
    constexpr std::uint16_t C = 8, V = 9, X = 7, Z = 6, keyA = 0, Q = 12, W = 13, L = 37, Tab = 48, F2 = 120,
                            F4 = 118, Space = 49, Grave = 50, Delete = 117, Backspace = 51, K = 40,
                            Print = kKeyCodePrint, Y = 16, F5 = 96;
    const std::string desktop = "That combination is reserved by your desktop.";
    const std::string apps = "That combination is reserved for your apps' own shortcuts.";
    // Print chords are refused with a sentence of their own.
    const std::string print(kPrintReserved);
    struct Case {
        const char* name;
        Shortcut candidate;
        std::string sentence;  // empty: free
    } cases[] = {
        // Every application's own.
        {"Ctrl+C", key(ctl, C), apps},
        {"Ctrl+V", key(ctl, V), apps},
        {"Ctrl+X", key(ctl, X), apps},
        {"Ctrl+Z", key(ctl, Z), apps},
        {"Ctrl+A", key(ctl, keyA), apps},
        {"Ctrl+Q", key(ctl, Q), apps},
        {"Ctrl+W", key(ctl, W), apps},
        // The desktop's: window switching both ways, closing, running, locking, the input
        // source both ways, logging out.
        {"Alt+Tab", key(opt, Tab), desktop},
        {"Alt+Shift+Tab", key(opt | sft, Tab), desktop},
        {"Super+Tab", key(cmd, Tab), desktop},
        {"Super+Shift+Tab", key(cmd | sft, Tab), desktop},
        {"Alt+`", key(opt, Grave), desktop},
        {"Alt+Shift+`", key(opt | sft, Grave), desktop},
        {"Alt+F2", key(opt, F2), desktop},
        {"Alt+F4", key(opt, F4), desktop},
        {"Super+L", key(cmd, L), desktop},
        {"Super+Space", key(cmd, Space), desktop},
        {"Super+Shift+Space", key(cmd | sft, Space), desktop},
        {"Ctrl+Alt+Delete", key(ctl | opt, Delete), desktop},
        {"Super alone", chord(cmd), desktop},
        {"Ctrl+Print", key(ctl, Print), print},
        {"Shift+Print", key(sft, Print), print},
        {"Alt+Print", key(opt, Print), print},
        {"Super+Print", key(cmd, Print), print},
        {"Ctrl+Alt+Print", key(ctl | opt, Print), print},
        {"Fn+Shift+Print", key(fn | sft, Print), print},
        // Print alone too: asking for a modifier would lead to another refusal.
        {"Print", key(0, Print), print},
        // Neighbours stay free.
        {"Alt+Space", key(opt, Space), ""},
        {"Ctrl+Y", key(ctl, Y), ""},
        {"Ctrl+Shift+V", key(ctl | sft, V), ""},
        {"Ctrl+Alt+V", key(ctl | opt, V), ""},
        {"Alt+V", key(opt, V), ""},
        {"Ctrl+Tab", key(ctl, Tab), ""},
        {"Ctrl+Shift+Tab", key(ctl | sft, Tab), ""},
        {"Alt+F5", key(opt, F5), ""},
        {"Ctrl+F4", key(ctl, F4), ""},
        {"Ctrl+Space", key(ctl, Space), ""},
        {"Super+K", key(cmd, K), ""},
        {"Ctrl+L", key(ctl, L), ""},
        {"Alt+L", key(opt, L), ""},
        {"Ctrl+Alt+Backspace", key(ctl | opt, Backspace), ""},
        {"Ctrl+Delete", key(ctl, Delete), ""},
        {"Ctrl as a chord", chord(ctl), ""},
        {"Ctrl with the middle button", button(ctl, 2), ""},
    };
    for (const auto& c : cases) {
        // Every refused case expects the same error, blockedSystemCombo, for dictation and cancel
        // alike. The sentences differ only through description with the candidate.
        const std::optional<E> expected = c.sentence.empty() ? std::nullopt : std::optional(E::blockedSystemCombo);
        EXPECT_EQ(ShortcutValidator::validate(c.candidate, A::dictation, empty), expected) << c.name;
        EXPECT_EQ(ShortcutValidator::validate(c.candidate, A::cancel, empty), expected) << c.name;
        if (expected) {
            EXPECT_EQ(description(*expected, c.candidate), c.sentence) << c.name;
            // reservedBy answers apps only for the application chords. Print chords, despite their
            // own sentence, count as the desktop's.
            EXPECT_EQ(reservedBy(c.candidate), c.sentence == apps ? ReservedBy::apps : ReservedBy::desktop) << c.name;
        } else {
            EXPECT_EQ(reservedBy(c.candidate), std::nullopt) << c.name;
        }
    }
    // The built-in defaults are accepted where they are not yet taken.
    for (A action : allShortcutActions)
        for (const auto& s : ShortcutStore(defaults).shortcuts(action))
            EXPECT_EQ(ShortcutValidator::validate(s, action, empty), std::nullopt) << s.displayString();
    // Without a candidate, the error reads as the desktop sentence.
    EXPECT_EQ(description(E::blockedSystemCombo), desktop);
    // A refusal for another reason keeps its own sentence, whatever the chord.
    EXPECT_EQ(description(E::duplicate, key(ctl, C)), "That shortcut is already assigned.");
}

// Several cases could fail more than one rule, which pins this precedence: too many shortcuts,
// then Escape reserved for cancel, then duplicate, then too many keys, then the left and right
// click exclusion.
TEST(ShortcutValidator, RulesInOrder) {
    using E = ShortcutValidationError;
    using A = ShortcutAction;
    platform::MemoryDefaults defaults;
    const auto fresh = ShortcutStore(defaults).all();
    // Copies the fresh table with cancel's list replaced, to try plain Escape with cancel occupied
    // or empty.
    auto withCancel = [&](std::vector<Shortcut> cancel) {
        auto t = fresh;
        t[A::cancel] = std::move(cancel);
        return t;
    };
    // Four shortcuts is the most one action may hold: a fifth is refused, a fourth accepted.
    ShortcutTable fourHold = fresh;
    fourHold[A::dictationHold] = {key(ctl, 0), key(ctl, 1), key(ctl, 2), key(ctl, 3)};
    ShortcutTable threeHold = fresh;
    threeHold[A::dictationHold] = {key(ctl, 0), key(ctl, 1), key(ctl, 2)};
    // A document written elsewhere may hold what the validator would refuse today.
    ShortcutTable foreign = fresh;
    // Both entries would now be refused for too many keys. A matching candidate, for any action,
    // is still reported as a duplicate, since that check comes first.
    foreign[A::dictationToggle] = {key(ctl | opt | sft, 2), button(ctl | opt | sft | cmd, 1)};

    // A key trigger counts as one key besides its modifiers, and the limit is three. Three
    // modifiers pass as a chord or with a mouse button but fail with a key, and four modifiers
    // fail anywhere. Buttons 0 and 1 are refused, while button 2 needs no modifier. Shift or
    // command alone is refused as a chord, while control, option or fn alone passes. Plain Escape
    // passes for an empty cancel, though any other plain key needs a modifier.
    struct Case {
        const char* name;
        Shortcut candidate;
        A action;
        ShortcutTable existing;
        // nullopt means the candidate is accepted.
        std::optional<E> expected;
    } cases[] = {
        {"fifth shortcut, although also a duplicate", key(ctl, 0), A::dictationHold, fourHold, E::tooManyShortcuts},
        {"fourth shortcut", key(ctl, 4), A::dictationHold, threeHold, std::nullopt},
        {"plain Escape for dictation", key(0, 53), A::dictation, fresh, E::escapeReservedForCancel},
        {"plain Escape for cancel when cancel holds it", key(0, 53), A::cancel, fresh, E::duplicate},
        {"plain Escape for an empty cancel", key(0, 53), A::cancel, withCancel({}), std::nullopt},
        {"option Space where dictation has it by default", key(opt, 49), A::dictationHold, fresh, E::duplicate},
        {"duplicate is checked before too many keys", key(opt, 49), A::dictation, fresh, E::duplicate},
        {"control option shift with a key", key(ctl | opt | sft, 2), A::dictation, fresh, E::tooManyKeys},
        {"control option shift chord", chord(ctl | opt | sft), A::dictation, fresh, std::nullopt},
        {"four modifiers chord", chord(ctl | opt | sft | cmd), A::dictation, fresh, E::tooManyKeys},
        {"four modifiers on a button", button(ctl | opt | sft | cmd, 3), A::dictation, fresh, E::tooManyKeys},
        {"button 2 plain", button(0, 2), A::dictation, fresh, std::nullopt},
        {"button 1 with command", button(cmd, 1), A::dictation, fresh, E::leftRightMouseExcluded},
        {"button 0", button(0, 0), A::cancel, fresh, E::leftRightMouseExcluded},
        {"button 4 with three modifiers", button(ctl | opt | sft, 4), A::dictation, fresh, std::nullopt},
        {"plain letter", key(0, 0), A::dictation, fresh, E::needsModifierOrMouseButton},
        {"plain letter for cancel", key(0, 0), A::cancel, fresh, E::needsModifierOrMouseButton},
        {"command Space", key(cmd, 49), A::dictation, fresh, E::blockedSystemCombo},
        {"command C", key(cmd, 8), A::dictation, fresh, E::blockedSystemCombo},
        {"command V", key(cmd, 9), A::dictation, fresh, E::blockedSystemCombo},
        {"command X", key(cmd, 7), A::dictation, fresh, E::blockedSystemCombo},
        {"command Q", key(cmd, 12), A::dictation, fresh, E::blockedSystemCombo},
        {"command W", key(cmd, 13), A::dictation, fresh, E::blockedSystemCombo},
        {"command Z", key(cmd, 6), A::dictation, fresh, std::nullopt},
        {"command option Space", key(cmd | opt, 49), A::dictation, fresh, std::nullopt},
        {"command shift 3", key(cmd | sft, 20), A::dictation, fresh, E::blockedSystemCombo},
        {"command shift 4", key(cmd | sft, 21), A::dictation, fresh, E::blockedSystemCombo},
        {"command shift 5", key(cmd | sft, 23), A::dictation, fresh, E::blockedSystemCombo},
        {"command shift 6", key(cmd | sft, 22), A::dictation, fresh, std::nullopt},
        {"command 4", key(cmd, 21), A::dictation, fresh, std::nullopt},
        {"empty chord", chord(0), A::dictation, fresh, E::needsModifierOrMouseButton},
        {"command chord", chord(cmd), A::dictation, fresh, E::blockedSystemCombo},
        {"shift chord", chord(sft), A::dictation, fresh, E::blockedSystemCombo},
        {"command shift chord", chord(cmd | sft), A::dictation, fresh, E::blockedSystemCombo},
        {"fn chord", chord(fn), A::dictation, fresh, std::nullopt},
        {"option chord", chord(opt), A::dictation, fresh, std::nullopt},
        {"control chord", chord(ctl), A::dictation, fresh, std::nullopt},
        {"command option chord", chord(cmd | opt), A::dictation, fresh, std::nullopt},
        {"shift Escape for dictation", key(sft, 53), A::dictation, fresh, std::nullopt},
        // Each rule before the next one that would also refuse the candidate.
        {"fifth shortcut, although plain Escape", key(0, 53), A::dictationHold, fourHold, E::tooManyShortcuts},
        {"stored shortcut with too many keys", key(ctl | opt | sft, 2), A::dictation, foreign, E::duplicate},
        {"stored left click with four modifiers", button(ctl | opt | sft | cmd, 1), A::cancel, foreign, E::duplicate},
        {"left click with four modifiers", button(ctl | opt | sft | cmd, 0), A::dictation, fresh, E::tooManyKeys},
        {"command shift option with 4", key(cmd | sft | opt, 21), A::dictation, fresh, E::tooManyKeys},
        {"the action absent from the table", key(ctl, 4), A::dictationHold, ShortcutTable{}, std::nullopt},
    };
    // validate takes the table as an argument, so each case stands apart from the others.
    for (auto& c : cases) EXPECT_EQ(ShortcutValidator::validate(c.candidate, c.action, c.existing), c.expected) << c.name;
}

/*
 * Checks the settings kit's small view-state types and text helpers against fixed expectations,
 * then checks that the settings index model drives a MainWindowRoute. Shortcut caps come from
 * ShortcutChips::caps, and ShortcutChipsState pairs them with an upper-cased caption. The casing
 * helpers kitLabel and kitSentence are tested under a Turkish default ICU locale, and FieldState
 * labels and ToggleRowState captions are checked against the same casing. The casing test changes
 * the process-wide default locale and puts the saved one back at its end; the other tests build
 * their values directly and share no state.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <clocale>

#include "Platform/Core/Executor.h"
#include "Voxelle/Settings/SettingsIndexModel.h"
#include "Voxelle/Settings/SettingsKit.h"
#include "tests/Voxelle/Settings/ShortcutValues.h"

using namespace voxelle;

namespace {

}  // namespace

// Each case pairs a shortcut built with the ShortcutValues helpers with its expected caps. The
// modifiers are expected in the order Fn, Ctrl, Alt, Shift, Super, then the key or button name. An
// unnamed key code falls back to "Key N", so 200 gives "Key 200". A chord has no trigger, so
// chord(0) yields no caps at all.
TEST(ShortcutChipsTest, CapsFollowTheFixedModifierOrderThenTheTrigger) {
    struct Case {
        Shortcut shortcut;
        std::vector<std::string> caps;
    };
    const Case cases[] = {
        {key(2, 49), {"Alt", "Space"}},
        {key(0, 53), {"Esc"}},
        {key(1 | 2 | 4 | 8 | 16, 0), {"Fn", "Ctrl", "Alt", "Shift", "Super", "A"}},
        {button(4 | 8, 2), {"Ctrl", "Shift", "Middle Click"}},
        {button(0, 3), {"Mouse 4"}},
        {button(0, 4), {"Mouse 5"}},
        {chord(1 | 2), {"Alt", "Super"}},
        {chord(0), {}},
        {key(0, 200), {"Key 200"}},
        // Bits beyond the five add nothing.
        {key(32 | 1, 12), {"Super", "Q"}},
    };
    // The shortcut's displayString is streamed into the failure message so that a failing case
    // names itself.
    for (const auto& c : cases) EXPECT_EQ(ShortcutChips::caps(c.shortcut), c.caps) << c.shortcut.displayString();
}

// make upper-cases the caption, so "to dictate" becomes "TO DICTATE", and gives the same caps as
// ShortcutChips::caps for the same shortcut.
TEST(ShortcutChipsTest, TheChipsViewShowsTheCapsAndTheCaptionInCapitals) {
    const auto chips = ShortcutChipsState::make(key(2, 49), "to dictate");
    EXPECT_EQ(chips.caps, (std::vector<std::string>{"Alt", "Space"}));
    EXPECT_EQ(chips.caption, "TO DICTATE");
    // No caps: the pill holds only the caption.
    EXPECT_TRUE(ShortcutChipsState::make(chord(0), "x").caps.empty());
}

// Sharp s expands to two letters, so "straße" becomes "STRASSE" and the output can be longer than
// the input. Accented letters keep their accent when raised, as "été" gives "ÉTÉ".
TEST(KitLabelTest, UpperAndSentenceCasingAreFullUnicodeAndTheSameInEveryLocale) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"straße", "STRASSE"},
        {"Mixed Case label", "MIXED CASE LABEL"},
        {"ums, uhs, ahs", "UMS, UHS, AHS"},
        {"\u00DF", "SS"},
        {"insert text", "INSERT TEXT"},
        {"\u00E9t\u00E9", "\u00C9T\u00C9"},
        {"", ""},
    };
    // The current default locale is saved and then replaced with Turkish, to show that the casing
    // does not follow the default locale.
    const icu::Locale before = icu::Locale::getDefault();
    UErrorCode ec = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), ec);
    for (const auto& c : cases) EXPECT_EQ(kitLabel(c.in), c.out) << c.in;
    // Under a Turkish locale a dotless or dotted capital would be wrong: "i" stays "I".
    EXPECT_EQ(kitLabel("i"), "I");
    // The dotless ı (U+0131) also upper-cases to a plain I, so "ilk ı" gives "ILK I".
    EXPECT_EQ(kitLabel("ilk \u0131"), "ILK I");
    // A toggle's caption is a sentence: only its first character is raised, by the same rule.
    const Case sentences[] = {
        {"ums, uhs, ahs", "Ums, uhs, ahs"},
        {"start with your desktop", "Start with your desktop"},
        {"insert what you've said", "Insert what you've said"},
        {"\u00E9t\u00E9 ici", "\u00C9t\u00E9 ici"},
        {"e\u0301t\u00E9", "E\u0301t\u00E9"},  // the accent stays on its letter
        {"Already capital", "Already capital"},
        {"", ""},
    };
    for (const auto& c : sentences) EXPECT_EQ(kitSentence(c.in), c.out) << c.in;
    // Under the Turkish default, "il" must still give "Il", with no dotted capital.
    EXPECT_EQ(kitSentence("il"), "Il");
    // The caption passed to ToggleRowState::make comes out sentence-cased; only the caption is
    // checked here.
    EXPECT_EQ(ToggleRowState::make("Launch at login", "start with your desktop", true).caption,
              "Start with your desktop");
    // Restores the locale saved at the start, so later tests see the original default.
    icu::Locale::setDefault(before, ec);
}

// No-break space, em space and ideographic space are trimmed like ASCII spaces and tabs. Newlines
// at either end stay, an all-blank string becomes empty, and runs of spaces inside the text are
// kept.
TEST(KitTest, TrimmingTakesSpaceSeparatorsAndTabsButNotLineBreaks) {
    EXPECT_EQ(trimSpacesAndTabs("  room 412\t"), "room 412");
    EXPECT_EQ(trimSpacesAndTabs("\u00A0\u2003x\u3000"), "x");
    EXPECT_EQ(trimSpacesAndTabs("\nx\n"), "\nx\n");
    EXPECT_EQ(trimSpacesAndTabs(" \t "), "");
    EXPECT_EQ(trimSpacesAndTabs("a  b"), "a  b");
}

// selectedIndex compares selection with each option's value ("light"), not its title ("Light").
// Setting the title therefore gives nullopt, and so does a default-built state with no options.
TEST(KitTest, SegmentedSelectsTheMatchingValueOnly) {
    SegmentedState s{{{"system", "System"}, {"light", "Light"}, {"dark", "Dark"}}, "light"};
    EXPECT_EQ(s.selectedIndex(), 1u);
    s.selection = "Light";
    EXPECT_EQ(s.selectedIndex(), std::nullopt);
    EXPECT_EQ(SegmentedState{}.selectedIndex(), std::nullopt);
}

// Multiline fields show their line count clamped to 3..6: empty or one-line text shows 3, four
// lines show 4, and ten lines show 6. A single-line field shows 1 whatever its text holds.
TEST(KitTest, MultilineFieldsShowThreeToSixLines) {
    struct Case {
        std::string text;
        bool multiline;
        int lines;
    };
    const Case cases[] = {
        {"", true, 3},      {"one", true, 3},   {"1\n2\n3\n4", true, 4}, {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10", true, 6},
        {"1\n2", false, 1},
    };
    for (const auto& c : cases) {
        auto f = FieldState::make("Label", "", c.text, false, c.multiline);
        EXPECT_EQ(f.visibleLines(), c.lines) << c.text;
    }
    // The fourth make argument picks the secondary text colour when true and onSurface when false,
    // and the label is upper-cased.
    EXPECT_EQ(FieldState::make("x", "", "", true, false).textColour(), ColourToken::secondaryToken);
    EXPECT_EQ(FieldState::make("x", "", "", false, false).textColour(), ColourToken::onSurfaceToken);
    EXPECT_EQ(FieldState::make("Insert this instead", "", "", false, false).label, "INSERT THIS INSTEAD");
}

TEST(KitTest, PrimaryButtonAndSidebarRowLooks) {
    // A disabled primary button drops its fill from full to 0.3 opacity.
    EXPECT_EQ((PrimaryButtonState{"Save", true}).fillOpacity(), 1.0);
    EXPECT_EQ((PrimaryButtonState{"Save", false}).fillOpacity(), 0.3);
    // A selected row uses primary for its symbol and onSurface for its title; clearing isSelected
    // turns both to onSurfaceVariant.
    SidebarRowState row{"General", "gearshape", true, true};
    EXPECT_EQ(row.symbolColour(), ColourToken::primaryToken);
    EXPECT_EQ(row.titleColour(), ColourToken::onSurfaceToken);
    row.isSelected = false;
    EXPECT_EQ(row.symbolColour(), ColourToken::onSurfaceVariantToken);
    EXPECT_EQ(row.titleColour(), ColourToken::onSurfaceVariantToken);
}

// The index builds exactly one group headed "SETTINGS" with six rows in a fixed order, none of
// them selected or marked coming soon.
TEST(SettingsIndexTest, SixRowsInOrderUnderOneHeaderAndAClickNavigates) {
    MainWindowRoute route;
    SettingsIndexModel index(route);
    ASSERT_EQ(index.groups().size(), 1u);
    EXPECT_EQ(index.groups()[0].header, "SETTINGS");
    std::vector<std::string> titles, symbols;
    for (const auto& r : index.groups()[0].rows) {
        titles.push_back(r.row.title);
        symbols.push_back(r.row.systemImage);
        EXPECT_FALSE(r.row.isSelected);
        EXPECT_FALSE(r.row.isComingSoon);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"General", "Shortcuts", "Engine", "Clean-up", "Dictionary", "Snippets"}));
    EXPECT_EQ(symbols, (std::vector<std::string>{"gearshape", "keyboard", "waveform", "wand.and.stars",
                                                 "character.book.closed", "text.append"}));

    // open pushes settings(engine) after the index on the route's history. goBack then returns to
    // the index, and goForward returns to engine.
    route.navigate(DetailRoute::settingsIndex());
    index.open(SettingsSection::engine);
    EXPECT_EQ(route.current(), DetailRoute::settings(SettingsSection::engine));
    route.goBack();
    EXPECT_EQ(route.current(), DetailRoute::settingsIndex());
    route.goForward();
    EXPECT_EQ(route.current(), DetailRoute::settings(SettingsSection::engine));
}

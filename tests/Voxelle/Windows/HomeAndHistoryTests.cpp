/*
 * Checks the view models of the home and history pages against a windowstest::World. The World
 * supplies services, a store, clock, queue, defaults, permission and shortcut state, and records
 * what gets copied, inserted or opened. HomeModel turns readiness, the active engine and the
 * newest dictation into a status line, picks one warning with its action, counts dictations and
 * words, and keeps its list current from saves without rereading the store. HistoryModel filters
 * by a search, builds rows and a heard line, copies, deletes and clears, and pastes again after a
 * short delay. Removals, clears and direct store writes reach the models once the queue is
 * drained.
 */
#include <gtest/gtest.h>

#include "Voxelle/Windows/Formatting.h"
#include "Voxelle/Windows/HistoryModel.h"
#include "Voxelle/Windows/HomeModel.h"
#include "tests/Support/FileSizeLimit.h"
#include "tests/Support/LogCapture.h"
#include "tests/Voxelle/Settings/ShortcutValues.h"
#include "tests/Voxelle/Windows/WindowsTestSupport.h"

using namespace voxelle;

namespace {

}  // namespace

// --- Home ------------------------------------------------------------------------------

TEST(Home, StatusSentenceForEveryReadinessAndTheNewestDictation) {
    // The second argument to save is how long ago the dictation happened in minutes, as the "5
    // minutes ago" line shows, and the newest one is the one named.
    windowstest::World w;
    HomeModel home(w.services());
    EXPECT_EQ(home.statusLine(), "Parakeet is ready. Press your shortcut in any app to start dictating.");
    w.save("earlier", 30);
    w.save("hello there", 5);
    EXPECT_EQ(home.statusLine(), "Parakeet is ready \u00B7 last dictation 5 minutes ago.");
    // An engine change in the defaults is picked up on the next read, both in the status line and
    // in the third stat card.
    w.defaults.setString("transcriptionEngine", "whisper");
    EXPECT_EQ(home.statusLine(), "Whisper is ready \u00B7 last dictation 5 minutes ago.");
    EXPECT_EQ(home.stats()[2].value, "Whisper");
    w.readiness = DictationReadiness::modelMissing;
    EXPECT_EQ(home.statusLine(), "The speech model hasn't been downloaded yet, so dictation can't run.");
    w.readiness = DictationReadiness::shortcutsDisabled;
    EXPECT_EQ(home.statusLine(), "Shortcuts aren't running, so your key won't start a dictation.");
}

TEST(Home, OnlyTheMostUrgentWarningShows) {
    windowstest::World w;
    HomeModel home(w.services());
    // The tap is down and no permission status is known yet, so the permissions warning comes
    // first.
    w.tapRunning = false;
    ASSERT_TRUE(home.warning());
    EXPECT_EQ(home.warning()->message, "Permissions needed to dictate.") << "an empty status map";
    w.grantAll();
    w.permissions.refresh();
    w.agentRunning = true;
    // A mouse-button dictation shortcut with the agent running sets up the capture warning. While
    // the tap is down, though, the disabled-shortcuts warning wins, and its action starts the tap
    // once.
    w.shortcuts.set({{{0}, Shortcut::Trigger::mouseButton(3)}}, ShortcutAction::dictation);
    EXPECT_EQ(home.warning()->message, "Shortcuts are disabled.");
    home.warningAction();
    EXPECT_EQ(w.tapStarts, 1);
    w.tapRunning = true;
    EXPECT_EQ(home.warning()->message, "Logi Options+ is capturing your mouse buttons.");
    w.agentRunning = false;
    EXPECT_EQ(home.warning(), std::nullopt);
    // The tap cannot run because input access is missing: that comes first.
    w.tapRunning = false;
    // Denied input monitoring turns the tap problem into an input-access warning whose action
    // opens onboarding instead of restarting the tap.
    w.machine[PermissionKind::inputMonitoring] = PermissionStatus::denied;
    w.permissions.refresh();
    ASSERT_TRUE(home.warning());
    EXPECT_EQ(*home.warning(),
              (WarningBannerState{PanelWarning::inputAccess, "Voxelle needs access to input devices.", "Set up"}));
    w.opened.clear();
    home.warningAction();
    EXPECT_EQ(w.opened, std::vector<std::string>{"onboarding"});
    EXPECT_EQ(w.tapStarts, 1) << "no retry of a tap that cannot run";
}

// Grouping follows the locale passed in: a comma in en_US, a period in de_DE.
TEST(Home, StatisticsCountPlainlyAndGroupTheWordSumByLocale) {
    EXPECT_EQ(formatting::groupedInteger(12345, "en_US"), "12,345");
    EXPECT_EQ(formatting::groupedInteger(12345, "de_DE"), "12.345");
    EXPECT_EQ(formatting::groupedInteger(1234, "en_US"), "1,234");
    windowstest::World w;
    HomeModel home(w.services());
    EXPECT_FALSE(home.hasRecords());
    std::string words;
    for (int i = 0; i < 1234; ++i) words += "w ";
    // Ten dictations of 1234 words plus one of a single word give 11 dictations and 10 × 1234 + 1
    // = 12341 words.
    for (int i = 0; i < 10; ++i) w.save(words, i);
    w.save(std::string("w ") + std::string(), 0);
    auto stats = home.stats();
    EXPECT_EQ(stats[0], (StatCardState{"DICTATIONS", "11", "text.bubble"}));
    EXPECT_EQ(stats[1], (StatCardState{"WORDS DICTATED", "12,341", "doc.text"}));
    EXPECT_EQ(stats[2], (StatCardState{"ACTIVE ENGINE", "Parakeet", "waveform"}));
    WindowsServices german = w.services();
    german.locale = "de_DE";
    HomeModel deHome(german);
    EXPECT_EQ(deHome.stats()[1].value, "12.341");
    // Inserting 1223 more in one transaction brings the count to 1234, which is shown without a
    // separator once the change is drained.
    w.store->store().transaction([&] {
        for (int i = 0; i < 1223; ++i) {
            TranscriptRecord r("x", std::nullopt, w.clock.wallNow() - std::chrono::hours(1));
            w.store->insert(r);
        }
    });
    w.queue.drain();
    EXPECT_EQ(home.stats()[0].value, "1234") << "the count has no grouping";
}

// Days start at 1 and the index is (day − 1) mod 16, so day 17 returns to the first fact and day
// 366 gives 365 mod 16 = 13.
TEST(Home, FactOfTheDayCyclesEverySixteenDays) {
    EXPECT_EQ(FactOfTheDay::fact(1), FactOfTheDay::facts[0]);
    EXPECT_EQ(FactOfTheDay::fact(16), FactOfTheDay::facts[15]);
    EXPECT_EQ(FactOfTheDay::fact(17), FactOfTheDay::facts[0]);
    EXPECT_EQ(FactOfTheDay::fact(366), FactOfTheDay::facts[13]);
    EXPECT_EQ(FactOfTheDay::facts[13],
              "Speech recognition began in 1952 with a machine named \u201CAudrey\u201D that understood spoken digits.");
}

// The dictate chips come from the dictation shortcut, then from the toggle shortcut, and vanish
// when both are empty. The cancel chips do not depend on either, and seeAll routes to the history
// page.
TEST(Home, ChipsFallBackAndTheCancelChipStandsAlone) {
    windowstest::World w;
    HomeModel home(w.services());
    ASSERT_TRUE(home.dictateChips());
    EXPECT_EQ(home.dictateChips()->caption, "DICTATE");
    w.shortcuts.set({}, ShortcutAction::dictation);
    w.shortcuts.set({key(ShortcutModifiers::controlBit, 1)}, ShortcutAction::dictationToggle);
    EXPECT_EQ(home.dictateChips()->caps, ShortcutChips::caps(key(ShortcutModifiers::controlBit, 1)));
    w.shortcuts.set({}, ShortcutAction::dictationToggle);
    EXPECT_EQ(home.dictateChips(), std::nullopt);
    ASSERT_TRUE(home.cancelChips());
    EXPECT_EQ(home.cancelChips()->caption, "CANCEL");
    home.seeAll();
    EXPECT_EQ(w.route.current(), DetailRoute::history());
}

// A new save is merged into the list with one change signal and no reload. Five two-word records
// and one three-word record total 6 dictations and 13 words.
TEST(Home, ANewDictationIsAddedWithoutReadingTheStoreAgain) {
    windowstest::World w;
    HomeModel home(w.services());
    for (int i = 0; i < 5; ++i) w.save("one two", 10 + i);
    const auto reloads = home.list().reloads();
    int changes = 0;
    auto sub = home.changed().connect([&] { ++changes; });
    w.save("three four five", 0);
    EXPECT_EQ(home.list().reloads(), reloads);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(home.list().records().front().text, "three four five");
    EXPECT_EQ(home.list().stats(), (HistoryStats{6, 13}));
    // Ages 0 and 10 to 14 put the 10.5-minute record third, after the ones at 0 and 10.
    w.save("late arrival", 10.5);  // older than the newest: placed by its time
    EXPECT_EQ(home.list().records()[2].text, "late arrival");
    EXPECT_EQ(home.list().reloads(), reloads);
    // Removing index 2 before index 1 keeps the second index on the intended record. After the
    // drain, two records of two words each are gone, giving 5 and 11, which matches a recount from
    // the store.
    w.store->remove(home.list().records()[2]);
    w.store->remove(home.list().records()[1]);
    w.queue.drain();
    EXPECT_EQ(home.list().stats(), (HistoryStats{5, 11}));
    EXPECT_EQ(home.list().stats(), HistoryStats::from(w.store->transcriptRecords()));
}

// --- History ---------------------------------------------------------------------------

namespace {

class HistoryTest : public ::testing::Test {
protected:
    // Texts of the records that pass the current search, newest first.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto* r : history.filtered()) out.push_back(r->text);
        return out;
    }
    windowstest::World w;
    HistoryModel history{w.services()};
};

}  // namespace

// Search trims only spaces and tabs, folds case fully so a folded spelling still matches, and
// looks at the text but not the raw text. The empty message quotes the search as typed, and
// savedTitle counts every record whatever the filter.
TEST_F(HistoryTest, SearchTrimsSpacesAndTabsAndMatchesTheTextOnlyWithFullCaseFolding) {
    w.save("Meet me on the Straße at noon", 3, "meet me on the strasse");
    w.save("Buy oat milk", 2, "by oat milk and ZEBRA");
    w.save("call the Dentist", 1);
    struct Case {
        const char* search;
        std::vector<std::string> hits;
    };
    const Case cases[] = {
        {"", {"call the Dentist", "Buy oat milk", "Meet me on the Straße at noon"}},
        {"   \t ", {"call the Dentist", "Buy oat milk", "Meet me on the Straße at noon"}},
        {"STRASSE", {"Meet me on the Straße at noon"}},
        {"dentist", {"call the Dentist"}},
        {" \tOAT ", {"Buy oat milk"}},
        {"zebra", {}},  // only in the raw text
        {"oat\n", {}},  // line breaks are not trimmed
    };
    for (const auto& c : cases) {
        history.setSearch(c.search);
        EXPECT_EQ(texts(), c.hits) << '"' << c.search << '"';
    }
    history.setSearch("zebra");
    EXPECT_EQ(history.emptyText(), "No dictations match \u201Czebra\u201D.");
    history.setSearch("  zebra ");
    EXPECT_EQ(history.emptyText(), "No dictations match \u201C  zebra \u201D.") << "the search as typed";
    EXPECT_EQ(history.savedTitle(), "3 saved");
}

// The heard line shows the raw text as stored, untrimmed. It appears only when the trimmed raw
// text differs from the text, and the comparison is case-sensitive.
TEST_F(HistoryTest, TheHeardLineAppearsOnlyWhenTheTrimmedRawTextDiffers) {
    struct Case {
        const char* text;
        std::optional<std::string> raw;
        std::optional<std::string> heard;
    };
    const Case cases[] = {
        {"Hello.", std::nullopt, std::nullopt},
        {"Hello.", std::string("  Hello.\n"), std::nullopt},
        {"Hello.", std::string("hello."), std::string("hello.")},
        {"Hello.", std::string(" hello um\n"), std::string(" hello um\n")},
    };
    for (const auto& c : cases) {
        TranscriptRecord r(c.text, c.raw, {});
        EXPECT_EQ(heardLine(r), c.heard);
    }
    w.save("one", 1);
    const auto rows = history.rows();
    ASSERT_EQ(rows.size(), 1u);
    // The word count label has no singular form.
    EXPECT_EQ(rows[0].words, "1 words");
    EXPECT_FALSE(rows[0].date.empty());
}

// clearAll also removes records the search hides, and the saved count goes from 12 to 0 after the
// drain.
TEST_F(HistoryTest, EmptyStoreAndClearAllIncludingHiddenRecords) {
    EXPECT_EQ(history.emptyText(), "Your dictations will appear here.");
    EXPECT_FALSE(history.clearAllEnabled());
    EXPECT_EQ(history.savedTitle(), "0 saved");
    for (int i = 0; i < 12; ++i) w.save("note " + std::to_string(i), i);
    history.setSearch("nothing like this");
    EXPECT_TRUE(history.filtered().empty());
    EXPECT_EQ(history.savedTitle(), "12 saved");
    EXPECT_TRUE(history.clearAllEnabled());
    history.clearAll();
    w.queue.drain();
    EXPECT_EQ(w.store->transcriptCount(), 0u);
    EXPECT_EQ(history.savedTitle(), "0 saved");
    EXPECT_EQ(history.emptyText(), "Your dictations will appear here.");
}

// Copy happens at once. Each pasteAgain press waits 0.2 s of clock time and runs on its own, so at
// 0.19 s nothing is inserted and at 0.21 s both presses have inserted.
TEST_F(HistoryTest, CopyPasteAgainAfterAFifthOfASecondAndDeleteOne) {
    const auto a = w.save("first", 2);
    const auto b = w.save("second", 1);
    history.copy(*a.id);
    EXPECT_EQ(w.copied, std::vector<std::string>{"first"});
    history.pasteAgain(*b.id);
    history.pasteAgain(*b.id);
    w.advance(0.19);
    EXPECT_TRUE(w.inserted.empty());
    w.advance(0.02);
    EXPECT_EQ(w.inserted, (std::vector<std::string>{"second", "second"}));
    history.remove(*a.id);
    w.queue.drain();
    EXPECT_EQ(texts(), std::vector<std::string>{"second"});
    EXPECT_EQ(w.store->transcriptCount(), 1u);
}

// On a disk that takes no more a deletion is refused: the page goes on, the record stays
// listed as the store still holds it, and the store says it is not saving.
TEST_F(HistoryTest, ADeletionTheDiskRefusesLeavesTheRecordListed) {
    // While writes are refused, both the single deletion and the clear fail: the list keeps both
    // records and the store reports a save failure. Once the limit is lifted, the same deletion
    // goes through.
    testsupport::LogCapture log;
    const auto a = w.save("first", 2);
    w.save("second", 1);
    {
        testsupport::FileSizeLimit full;
        history.remove(*a.id);
        history.clearAll();
        w.queue.drain();
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(w.store->transcriptCount(), 2u);
    EXPECT_TRUE(w.store->saveFailure());
    history.remove(*a.id);
    w.queue.drain();
    EXPECT_EQ(texts(), std::vector<std::string>{"second"});
}

// The first press fires after 0.21 s. The second is still waiting when the page is destroyed; it
// is inserted at the next drain rather than after its delay, and only once even as time goes on.
TEST_F(HistoryTest, APressedPasteIsCarriedOutOnceWhenThePageGoesAwayBeforeItsDelay) {
    const auto a = w.save("kept after the page", 4);
    const auto b = w.save("pasted before", 3);
    {
        HistoryModel page(w.services());
        page.pasteAgain(*b.id);
        w.advance(0.21);
        page.pasteAgain(*a.id);
        w.advance(0.1);
        w.queue.drain();
        EXPECT_EQ(w.inserted, std::vector<std::string>{"pasted before"});
    }
    // The wait is cut short, the paste is not.
    w.queue.drain();
    EXPECT_EQ(w.inserted, (std::vector<std::string>{"pasted before", "kept after the page"}));
    w.advance(1);
    w.queue.drain();
    EXPECT_EQ(w.inserted.size(), 2u);
}

// The list picks up records saved or updated straight in the store and applies the current search
// to them; an update shows after the drain.
TEST_F(HistoryTest, TheListFollowsWritesFromElsewhere) {
    w.save("one", 3);
    EXPECT_EQ(texts(), std::vector<std::string>{"one"});
    history.setSearch("two");
    w.save("two", 0);
    EXPECT_EQ(texts(), std::vector<std::string>{"two"});
    auto rec = w.store->transcriptRecords(1).front();
    rec.text = "changed";
    w.store->update(rec);
    w.queue.drain();
    EXPECT_TRUE(texts().empty());
    history.setSearch("CHANGED");
    EXPECT_EQ(texts(), std::vector<std::string>{"changed"});
}

/*
 * Checks the panel model, the status badge and dictate button helpers, and the main window model
 * against a fake World. The models read the World's dictation state, readiness, frontmost app,
 * shortcuts and defaults at each call, so tests change those fields and read again without
 * rebuilding the model. Actions land in the World's records (opened windows, toggles, reports,
 * quits, updater checks, route history), which the tests then inspect. Updater events reach the
 * models through the World's queue, so a test drains it before reading what changed.
 */
#include <gtest/gtest.h>

#include "Voxelle/Windows/MainWindowModel.h"
#include "Voxelle/Windows/PanelModel.h"
#include "tests/Voxelle/Settings/ShortcutValues.h"
#include "tests/Voxelle/Windows/WindowsTestSupport.h"

using namespace voxelle;

namespace {

// Modifier mask passed to the key() helper when building keyboard shortcuts for the fallback
// tests.
constexpr std::int64_t kControl = ShortcutModifiers::controlBit;
// A mouse-button shortcut with no modifiers; the agent warning only appears once one is bound to
// dictation.
Shortcut button(std::int64_t b) { return {{0}, Shortcut::Trigger::mouseButton(b)}; }

// Grants all permissions and refreshes them before any test body runs, so the panel starts with no
// permission warning.
class PanelTest : public ::testing::Test {
protected:
    PanelTest() {
        w.grantAll();
        w.permissions.refresh();
    }
    // Declared before panel, so the World exists when the panel's initializer calls w.services().
    windowstest::World w;
    PanelModel panel{w.services()};
};

}  // namespace

TEST_F(PanelTest, StateLineAndEngineLine) {
    using D = DictationState;
    // Both recording modes share one label.
    const std::pair<D, const char*> labels[] = {{D::recording(RecordingMode::pushToTalk), "Listening\u2026"},
                                               {D::recording(RecordingMode::handsFree), "Listening\u2026"},
                                               {D::idle(), "Click to Dictate"},
                                               {D::transcribing(), "Transcribing\u2026"},
                                               {D::inserting(), "Inserting\u2026"}};
    for (const auto& [state, label] : labels) {
        w.state = state;
        EXPECT_EQ(panel.dictateLabel(), label);
    }
    // Only the exact lowercase stored value switches to the second engine. A missing key, an empty
    // string, a capitalised spelling or the default's own name all give the default line.
    const std::pair<std::optional<std::string>, const char*> engines[] = {
        {std::nullopt, "Engine: Parakeet \u2014 on-device"},
        {"", "Engine: Parakeet \u2014 on-device"},
        {"Whisper", "Engine: Parakeet \u2014 on-device"},
        {"parakeet", "Engine: Parakeet \u2014 on-device"},
        {"whisper", "Engine: Whisper \u2014 on-device"}};
    for (const auto& [stored, line] : engines) {
        // A null entry removes the key instead of storing an empty string, so the missing and
        // empty cases are tested apart.
        if (stored)
            w.defaults.setString("transcriptionEngine", *stored);
        else
            w.defaults.remove("transcriptionEngine");
        EXPECT_EQ(panel.engineLine(), line);
    }
}

// Traces the fallback: the default dictation shortcut gives a TOGGLE caption. Clearing it and
// setting hold shows hold's caps; setting toggle as well shows toggle's, so toggle outranks hold.
TEST_F(PanelTest, ThePrimaryShortcutFallsBackFromDictationToToggleToHold) {
    ASSERT_TRUE(panel.primaryChips());
    EXPECT_EQ(panel.primaryChips()->caption, "TOGGLE");
    ASSERT_TRUE(panel.cancelChips());
    EXPECT_EQ(panel.cancelChips()->caption, "CANCEL");

    w.shortcuts.set({}, ShortcutAction::dictation);
    w.shortcuts.set({key(kControl, 2)}, ShortcutAction::dictationHold);
    ASSERT_TRUE(panel.primaryChips());
    EXPECT_EQ(panel.primaryChips()->caps, ShortcutChips::caps(key(kControl, 2)));
    w.shortcuts.set({key(kControl, 3)}, ShortcutAction::dictationToggle);
    EXPECT_EQ(panel.primaryChips()->caps, ShortcutChips::caps(key(kControl, 3)));

    w.shortcuts.set({}, ShortcutAction::dictationToggle);
    w.shortcuts.set({}, ShortcutAction::dictationHold);
    // With all three cleared, both rows vanish, the cancel row included.
    EXPECT_EQ(panel.primaryChips(), std::nullopt);
    EXPECT_EQ(panel.cancelChips(), std::nullopt) << "no chips row at all without a primary shortcut";

    // A primary shortcut alone keeps its row, but clearing cancel removes the cancel chips.
    w.shortcuts.set({key(kControl, 2)}, ShortcutAction::dictation);
    w.shortcuts.set({}, ShortcutAction::cancel);
    EXPECT_TRUE(panel.primaryChips());
    EXPECT_EQ(panel.cancelChips(), std::nullopt);
}

// The agent warning needs both a running agent and a mouse-button dictation shortcut. The three
// warnings then come back in a fixed order: permissions, agent, shortcuts disabled.
TEST_F(PanelTest, WarningsShowEveryOneThatHoldsInOrder) {
    EXPECT_TRUE(panel.warnings().empty());
    w.agentRunning = true;
    EXPECT_TRUE(panel.warnings().empty()) << "the agent alone is not enough";
    w.shortcuts.set({button(3)}, ShortcutAction::dictation);
    w.tapRunning = false;
    // A fresh World's permissions were never refreshed, so the new panel sees them as missing
    // while the fixture's stay granted.
    setuptest::World fresh;  // an empty status map
    WindowsServices s = w.services();
    s.permissions = &fresh.permissions;
    PanelModel unrefreshed(s);
    const auto all = unrefreshed.warnings();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (WarningBannerState{PanelWarning::permissions, "Permissions needed to dictate.", "Set up"}));
    EXPECT_EQ(all[1].message, "Logi Options+ is capturing your mouse buttons.");
    EXPECT_EQ(all[1].actionTitle, "Stop");
    EXPECT_EQ(all[2].message, "Shortcuts are disabled.");
    EXPECT_EQ(all[2].actionTitle, "Enable");

    // Actions are checked on the fixture panel: permissions opens the onboarding window, and
    // shortcuts disabled starts the tap once.
    panel.warningAction(PanelWarning::permissions);
    EXPECT_EQ(w.opened, std::vector<std::string>{"onboarding"});
    panel.warningAction(PanelWarning::shortcutsDisabled);
    EXPECT_EQ(w.tapStarts, 1);
    // When the agent does not stop, no status message is set; only a successful stop sets the
    // fixed stopped message.
    w.agentStops = false;
    panel.warningAction(PanelWarning::logiAgent);
    EXPECT_EQ(w.statusMessage, std::nullopt);
    w.agentStops = true;
    panel.warningAction(PanelWarning::logiAgent);
    EXPECT_EQ(w.statusMessage, std::string(kLogiStoppedMessage));
}

// A tap that cannot run for want of input access sends the user to the setup window,
// where the input group and the uinput rule are explained, rather than retrying in vain.
TEST_F(PanelTest, ATapWithoutInputAccessPointsToTheSetupWindow) {
    w.tapRunning = false;
    // Denying input access on the fake machine and refreshing turns the stopped tap into the
    // input-access warning instead of the plain shortcuts one.
    w.machine[PermissionKind::inputMonitoring] = PermissionStatus::denied;
    w.permissions.refresh();
    const auto all = panel.warnings();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].warning, PanelWarning::permissions);
    EXPECT_EQ(all[1], (WarningBannerState{PanelWarning::inputAccess, "Voxelle needs access to input devices.", "Set up"}));
    panel.warningAction(all[1].warning);
    EXPECT_EQ(w.opened, std::vector<std::string>{"onboarding"});
    // Opening setup does not also try the tap.
    EXPECT_EQ(w.tapStarts, 0);
    // Granted, but the tap stopped for another reason: the plain retry.
    w.machine[PermissionKind::inputMonitoring] = PermissionStatus::granted;
    w.permissions.refresh();
    ASSERT_EQ(panel.warnings().size(), 1u);
    EXPECT_EQ(panel.warnings()[0].warning, PanelWarning::shortcutsDisabled);
}

// Any non-idle state wins over readiness: recording with the model missing still reads RECORDING.
// Idle takes its label from the readiness, and only idle and ready is green.
TEST(StatusBadge, EightRows) {
    using D = DictationState;
    using R = DictationReadiness;
    struct Case {
        D state;
        R readiness;
        ColourToken dot;
        bool green;
        const char* label;
    };
    const Case cases[] = {
        {D::recording(RecordingMode::handsFree), R::modelMissing, ColourToken::primaryToken, false, "RECORDING"},
        {D::transcribing(), R::ready, ColourToken::secondaryToken, false, "TRANSCRIBING"},
        {D::inserting(), R::wrongLocation, ColourToken::secondaryToken, false, "INSERTING"},
        {D::idle(), R::ready, ColourToken::tertiaryToken, true, "READY TO TRANSCRIBE"},
        {D::idle(), R::wrongLocation, ColourToken::tertiaryToken, false, "MOVE TO APPLICATIONS"},
        {D::idle(), R::permissionsMissing, ColourToken::tertiaryToken, false, "PERMISSIONS NEEDED"},
        {D::idle(), R::modelMissing, ColourToken::tertiaryToken, false, "MODEL NOT DOWNLOADED"},
        {D::idle(), R::shortcutsDisabled, ColourToken::tertiaryToken, false, "SHORTCUTS DISABLED"},
    };
    for (const auto& c : cases) {
        const auto b = statusBadge(c.state, c.readiness);
        EXPECT_EQ(b.label, c.label);
        EXPECT_EQ(b.green, c.green) << c.label;
        // The dot colour is compared only for the non-green rows.
        if (!c.green) {
            EXPECT_EQ(b.dot, c.dot) << c.label;
        }
    }
}

TEST(DictateButton, RecordingScalesUpAndSwapsTheSymbolAndLabel) {
    // Recording takes the true flag and the stop symbol. Idle, transcribing and inserting all
    // share the start form.
    const auto rec = dictateButton(DictationState::recording(RecordingMode::pushToTalk));
    EXPECT_EQ(rec, (DictateButtonState{true, "stop.fill", "Stop dictation", 1.05, 0.5, 30}));
    for (auto st : {DictationState::idle(), DictationState::transcribing(), DictationState::inserting()})
        EXPECT_EQ(dictateButton(st), (DictateButtonState{false, "mic.fill", "Start dictation", 1.0, 0.2, 12}));
}

// The rows trace the footer's choice. Idle and not ready shows the readiness text; ready with a
// frontmost app shows the insert prefix and the app's name; ready without one shows Ready;
// recording shows the app even when permissions are missing.
TEST_F(PanelTest, TheFooterTellsTheStateTheBadgeTells) {
    using D = DictationState;
    using R = DictationReadiness;
    struct Row {
        D state;
        R readiness;
        std::optional<std::string> app;
        PanelFooterState footer;
    } rows[] = {
        {D::idle(), R::permissionsMissing, "Editor", {std::nullopt, "Permissions needed"}},
        {D::idle(), R::modelMissing, std::nullopt, {std::nullopt, "Model not downloaded"}},
        {D::idle(), R::shortcutsDisabled, "Editor", {std::nullopt, "Shortcuts disabled"}},
        {D::idle(), R::ready, "Editor", {std::string("Auto-insert into "), "Editor"}},
        {D::idle(), R::ready, std::nullopt, {std::nullopt, "Ready"}},
        {D::recording(RecordingMode::pushToTalk), R::permissionsMissing, "Editor",
         {std::string("Auto-insert into "), "Editor"}},
    };
    for (const Row& row : rows) {
        w.state = row.state;
        w.readiness = row.readiness;
        w.frontmost = row.app;
        EXPECT_EQ(panel.footer(), row.footer) << row.state.description() << " " << readinessText(row.readiness);
        // For idle rows that are not ready, the footer text in kit-label form equals the badge
        // label, for example "Permissions needed" becomes "PERMISSIONS NEEDED".
        if (row.state.isIdle() && row.readiness != R::ready) {
            EXPECT_EQ(kitLabel(panel.footer().text), panel.badge().label);
        }
    }
}

TEST_F(PanelTest, BannerMenuFooterAndTheFourActions) {
    EXPECT_FALSE(panel.updateAvailable());
    auto menu = panel.menu();
    // Seven items. Index 3, the update check, starts disabled, and only the last item, Quit, has a
    // divider before it.
    ASSERT_EQ(menu.size(), 7u);
    const char* titles[] = {"History\u2026",     "Settings\u2026",          "Welcome\u2026", "Check for Updates\u2026",
                            "Audio Debug\u2026", "Report a Problem\u2026", "Quit Voxelle"};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(menu[i].title, titles[i]);
        EXPECT_EQ(menu[i].enabled, i != 3);
        EXPECT_EQ(menu[i].dividerBefore, i == 6);
    }
    // The updater's can-check signal reaches the panel through the queue, so the drain is needed
    // before the menu reflects it.
    w.updater->canCheckChanged.emit(true);
    w.queue.drain();
    EXPECT_TRUE(panel.menu()[3].enabled);

    w.updater->delegate.didFindValidUpdate("1.3.0");
    w.queue.drain();
    EXPECT_TRUE(panel.updateAvailable());
    EXPECT_EQ(panel.updateBanner(), "Update available: 1.3.0");
    EXPECT_EQ(updateBannerText(std::nullopt), "Update available");
    // The direct call and the menu choice both reach the updater, giving two checks.
    panel.checkForUpdates();
    panel.choose(PanelMenuItem::Action::checkForUpdates);
    EXPECT_EQ(w.updater->checks, 2);

    EXPECT_EQ(panel.footer(), (PanelFooterState{std::nullopt, "Ready"}));
    // An empty frontmost name still counts as an app: the prefix is shown with an empty name. Only
    // an absent app gives Ready.
    w.frontmost = "";
    EXPECT_EQ(panel.footer(), (PanelFooterState{std::string("Auto-insert into "), ""}));

    panel.openApp();  // already on home: the history stays
    EXPECT_EQ(w.route.history().size(), 1u);
    EXPECT_EQ(w.opened, std::vector<std::string>{"main"});
    panel.choose(PanelMenuItem::Action::history);
    EXPECT_EQ(w.route.current(), DetailRoute::history());
    panel.openSettings();
    EXPECT_EQ(w.route.current(), DetailRoute::settingsIndex());
    panel.choose(PanelMenuItem::Action::audioDebug);
    panel.choose(PanelMenuItem::Action::reportProblem);
    panel.choose(PanelMenuItem::Action::quit);
    EXPECT_EQ(w.opened.back(), "audio-debug");
    EXPECT_EQ(w.reports, 1);
    EXPECT_EQ(w.quits, 1);
    // Dictate toggles once and moves the deadline once.
    panel.dictate();
    EXPECT_EQ(w.toggles, 1);
    EXPECT_EQ(w.deadlines, 1) << "the deadline is moved after the toggle";
}

// The second argument to save is the age in minutes, as the labels show: 5 gives "5 minutes ago"
// and 120 gives "2 hours ago".
TEST_F(PanelTest, RecentTranscriptsAreTheNewestThreeWithNumericTimes) {
    EXPECT_TRUE(panel.recent().empty());
    w.save("older", 120);
    w.save("newer", 5);
    auto rows = panel.recent();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "newer");
    EXPECT_EQ(rows[0].when, "5 minutes ago");
    EXPECT_EQ(rows[1].when, "2 hours ago");
    // With four saved, only the newest three remain and "older" drops out. "b", half a minute old,
    // comes first.
    w.save("a", 1);
    w.save("b", 0.5);
    rows = panel.recent();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text, "b");
    panel.viewAllHistory();
    EXPECT_EQ(w.route.current(), DetailRoute::history());
}

// --- main window ---------------------------------------------------------------------

TEST(MainWindow, SelectionAndBackForwardFollowTheRoute) {
    windowstest::World w;
    MainWindowModel m(w.services());
    EXPECT_EQ(m.selectedSection(), MainSection::home);
    EXPECT_FALSE(m.canGoBack());
    EXPECT_FALSE(m.canGoForward());
    m.select(MainSection::history);
    EXPECT_TRUE(m.sectionRow(MainSection::history).isSelected);
    EXPECT_FALSE(m.sectionRow(MainSection::home).isSelected);
    // Going back from history returns home and leaves history as a forward entry.
    m.back();
    EXPECT_EQ(m.current(), DetailRoute::home());
    EXPECT_TRUE(m.canGoForward());
    // Navigating after going back drops the forward entry, leaving two routes.
    m.openSettings();
    EXPECT_FALSE(m.canGoForward()) << "the forward entry is dropped";
    EXPECT_EQ(w.route.history(), (std::vector<DetailRoute>{DetailRoute::home(), DetailRoute::settingsIndex()}));
    // On a settings page no main section is selected. The settings row is selected, both for the
    // index and for a section page.
    EXPECT_EQ(m.selectedSection(), std::nullopt);
    EXPECT_TRUE(m.settingsRow().isSelected);
    w.route.navigate(DetailRoute::settings(SettingsSection::engine));
    EXPECT_TRUE(m.settingsRow().isSelected);
    // The first call pushes the index again as the fourth route; the second finds it already shown
    // and does nothing.
    m.openSettings();
    m.openSettings();  // the page already shown: nothing changes
    EXPECT_EQ(w.route.history().size(), 4u);
    // From index 3, three backs reach 0 and the fourth does nothing. Four forwards likewise stop
    // at 3.
    m.back();
    m.back();
    m.back();
    m.back();  // at the start: nothing
    EXPECT_EQ(w.route.index(), 0u);
    m.forward();
    m.forward();
    m.forward();
    m.forward();
    EXPECT_EQ(w.route.index(), 3u);
    EXPECT_FALSE(m.reportRow().isSelected);
    // One spelling: the sidebar's row reads as the panel's menu item.
    PanelModel panel(w.services());
    for (const auto& item : panel.menu())
        if (item.action == PanelMenuItem::Action::reportProblem) {
            EXPECT_EQ(m.reportRow().title, item.title);
        }
    // The report and new-dictation entries reach the same World counters as the panel's actions.
    m.reportProblem();
    EXPECT_EQ(w.reports, 1);
    m.newDictation();
    EXPECT_EQ(w.toggles, 1);
}

TEST(MainWindow, UpdateRowAndVersionLine) {
    windowstest::World w;
    MainWindowModel m(w.services());
    // The drain settles any queued updater state before the first read.
    w.queue.drain();
    auto u = m.updateRow();
    EXPECT_EQ(u.row.title, "Check for Updates\u2026");
    EXPECT_EQ(u.row.systemImage, "arrow.down.circle");
    EXPECT_FALSE(u.enabled);
    EXPECT_FALSE(u.row.isSelected);
    m.checkForUpdates();
    EXPECT_EQ(w.updater->checks, 0) << "a disabled row does nothing";
    w.updater->delegate.didFindValidUpdate("2.0");
    w.queue.drain();
    // Finding an update changes the title and marks the row selected, but the row stays disabled
    // until the updater signals that it can check.
    u = m.updateRow();
    EXPECT_EQ(u.row.title, "Update available");
    EXPECT_TRUE(u.row.isSelected);
    EXPECT_FALSE(u.enabled);
    w.updater->canCheckChanged.emit(true);
    w.queue.drain();
    EXPECT_TRUE(m.updateRow().enabled);
    m.checkForUpdates();
    EXPECT_EQ(w.updater->checks, 1);
    EXPECT_EQ(m.versionLine(), "Voxelle v1.2.0 (build 45)");
}

// Every text the program shows, gathered from the view models and the text sources they
// read, is true on Linux: no other platform's names for the machine, its file manager,
// its settings or its chips, and no other platform's key symbols.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Core/DictationCoordinator.h"
#include "Voxelle/Core/DictationReadiness.h"
#include "Voxelle/Core/Shell/AudioDebugViewModel.h"
#include "Voxelle/Core/Shell/FlowBarContent.h"
#include "Voxelle/Core/Shell/Permissions.h"
#include "Voxelle/Input/ShortcutValidator.h"
#include "Voxelle/Settings/CleanupSettingsModel.h"
#include "Voxelle/Settings/EngineSettingsModel.h"
#include "Voxelle/Settings/GeneralSettingsModel.h"
#include "Voxelle/Settings/SettingsIndexModel.h"
#include "Voxelle/Settings/ShortcutRecorderModel.h"
#include "Voxelle/Settings/ShortcutSettingsModel.h"
#include "Voxelle/Settings/VocabularyModels.h"
#include "Voxelle/Setup/RecoverySheetModel.h"
#include "Voxelle/Setup/SetupModel.h"
#include "Voxelle/Setup/SupportRequest.h"
#include "Voxelle/Text/ClipboardFallback.h"
#include "Voxelle/Windows/HistoryModel.h"
#include "Voxelle/Windows/HomeModel.h"
#include "Voxelle/Windows/MainWindowModel.h"
#include "Voxelle/Windows/PanelElements.h"
#include "Voxelle/Windows/PanelModel.h"
#include "tests/Voxelle/Settings/SettingsTestSupport.h"
#include "tests/Voxelle/Windows/WindowsTestSupport.h"

using namespace voxelle;

namespace {

// One gathered string and the label it was collected under; the label is printed beside the text
// when a check fails, so a failure names where the text came from.
struct Text {
    std::string source;
    std::string text;
};

// Letters and digits bound a word. The cast to unsigned char keeps bytes above 127, such as UTF-8
// punctuation, out of std::isalnum's undefined negative range; in the default C locale those bytes
// count as non-word characters.
bool isWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Compares byte by byte after std::tolower, so only ASCII letters fold. A length mismatch returns
// false before any byte is read.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The first word or symbol of another platform in `text`. Words match whole and in any
// case (captions are shown in capitals): "Machine" and "Macro" are no "Mac". The other
// platform's privacy pane and the mouse vendor's app, which has no Linux build, count too.
std::optional<std::string> falseWord(std::string_view text) {
    // The list is searched in its own order, not the text's. In "Finder on this Mac" the result is
    // "Mac", because "Mac" is tried first even though "Finder" comes earlier in the text.
    static constexpr std::string_view words[] = {"Mac",      "macOS",           "Finder",        "Neural Engine",
                                                 "System Settings", "menu bar", "Input Monitoring", "Logi Options+"};
    for (std::string_view word : words)
        for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
            if (!equalsIgnoringCase(text.substr(at, word.size()), word)) continue;
            // Both edges are checked. In "Mac's" the apostrophe is not a word character, so the
            // word ends and matches; in "Macro" the following 'r' is a letter, so it does not.
            const bool startsWord = at == 0 || !isWordCharacter(text[at - 1]);
            const bool endsWord = at + word.size() == text.size() || !isWordCharacter(text[at + word.size()]);
            if (startsWord && endsWord) return std::string(word);
        }
    // Key symbols of the other platform: Linux names keys (Ctrl, Alt, Shift, Super, Esc).
    static constexpr std::string_view symbols[] = {"\u2318", "\u2325", "\u2303", "\u21E7", "\u238B", "\u21E5", "\u21A9"};
    // Symbols match anywhere, with no edge check, because they sit directly against key names, as
    // in the matcher test's symbol-then-Space case.
    for (std::string_view symbol : symbols)
        if (text.find(symbol) != std::string_view::npos) return std::string(symbol);
    return std::nullopt;
}

// Flattens the view models' state structs into labelled strings. Each overload appends one entry
// per shown string and extends the caller's label with the part the string came from.
class Collector {
public:
    void add(std::string source, std::string_view text) { texts_.push_back({std::move(source), std::string(text)}); }
    // An absent optional adds nothing, so a text the model does not show in its current state is
    // not checked.
    void maybe(const std::string& source, const std::optional<std::string>& text) {
        if (text) add(source, std::string_view(*text));
    }
    void add(const std::string& source, const ToggleRowState& row) {
        add(source + " title", row.title);
        add(source + " caption", row.caption);
    }
    void add(const std::string& source, const SegmentedState& segmented) {
        // Each option's label is suffixed with the option's value, so a failure points at the
        // exact segment.
        for (const auto& o : segmented.options) add(source + " " + o.value, o.title);
    }
    void add(const std::string& source, const WarningBannerState& banner) {
        add(source, banner.message);
        add(source + " action", banner.actionTitle);
    }
    void add(const std::string& source, const ShortcutChipsState& chips) {
        for (const auto& cap : chips.caps) add(source + " cap", cap);
        add(source + " caption", chips.caption);
    }
    const std::vector<Text>& texts() const { return texts_; }

private:
    // Kept in insertion order, so failures are reported in the order the collectors ran.
    std::vector<Text> texts_;
};

// Covers the setup wizard twice: first its fixed strings, then what the live model shows at each
// step.
void setupTexts(Collector& c) {
    for (std::string_view t :
         {SetupTexts::windowTitle, SetupTexts::brand, SetupTexts::back, SetupTexts::skip, SetupTexts::getStarted,
          SetupTexts::startUsing, SetupTexts::continueTitle, SetupTexts::welcomeTitle, SetupTexts::welcomeBody,
          SetupTexts::appearanceTitle, SetupTexts::appearanceBody, SetupTexts::permissionsTitle,
          SetupTexts::permissionsBody, SetupTexts::translocationTitle, SetupTexts::translocationBody,
          SetupTexts::moveButton, SetupTexts::openApplications, SetupTexts::dragYourself, SetupTexts::guidance,
          SetupTexts::grant, SetupTexts::showMeHow, SetupTexts::granted, SetupTexts::notGranted, SetupTexts::modelTitle,
          SetupTexts::modelBody, SetupTexts::modelReady, SetupTexts::stalled, SetupTexts::retry, SetupTexts::download,
          SetupTexts::failedPrefix, SetupTexts::shortcutTitle, SetupTexts::shortcutBody, SetupTexts::noShortcut,
          SetupTexts::change, SetupTexts::mouseTitle, SetupTexts::mouseUnbound, SetupTexts::mouseBound,
          SetupTexts::setUpMouse, SetupTexts::tryTitle, SetupTexts::hold, SetupTexts::sayWords,
          SetupTexts::tryPlaceholder, SetupTexts::itWorks, SetupTexts::doneTitle, SetupTexts::dictateWith,
          SetupTexts::engineLine, SetupTexts::menuBar, SetupTexts::noTray, SetupTexts::dictateCaption, SetupTexts::mouseCaption})
        c.add("setup", t);

    // The setup window as it shows each step, permissions granted and not.
    windowstest::World w;
    // The attempts count is written to the defaults before the refresh and before the model is
    // built, so both read it from the start.
    w.defaults.setInteger(PermissionsService::attemptsKey, 3);
    w.permissions.refresh();
    SetupModel model(w.setupServices());
    // The loop variable only sets how many passes run. The label takes the step from the model
    // itself, which moves on through advance() at the end of each pass.
    for (WizardStep step : allWizardSteps) {
        (void)step;
        // Steps are counted from one: a raw value of 0 gives the label "setup step 1".
        const std::string at = "setup step " + std::to_string(rawValue(model.step()) + 1);
        c.add(at + " counter", model.header().counter);
        c.add(at + " primary", model.footer().primary.title);
        c.add(at + " appearance", model.appearance());
        for (const auto& row : model.permissionRows()) {
            c.add(at + " permission " + row.name, row.name);
            c.add(at + " permission " + row.name, row.description);
            c.add(at + " permission " + row.name + " status", row.statusLabel);
            c.maybe(at + " permission " + row.name + " guidance", row.guidance);
            c.add(at + " permission " + row.name + " action", row.actionTitle);
        }
        c.maybe(at + " translocation", model.translocation().error);
        const auto status = model.modelStatus();
        c.add(at + " model", status.sentence);
        c.add(at + " model hint", status.hint);
        c.maybe(at + " model button", status.buttonTitle);
        // The keyboard and mouse cards share one shape, so both go through the same body. Chips
        // are added only when a card has them.
        for (const auto& card : {model.keyboardCard(), model.mouseCard()}) {
            c.add(at + " shortcut card", card.text);
            c.add(at + " shortcut card", card.detail);
            c.add(at + " shortcut card button", card.buttonTitle);
            if (card.chips) c.add(at + " shortcut card", *card.chips);
        }
        if (const auto hint = model.tryIt().hint) c.add(at + " try it", *hint);
        if (const auto done = model.doneShortcut()) c.add(at + " done", *done);
        model.advance();
        // Draining the queue after advance lets work queued by the step change settle before the
        // next step's texts are read.
        w.queue.drain();
    }
}

// Gathers the recovery sheet's steps and strings, then the Linux guidance text for every
// permission kind, labelled with the kind's raw name.
void recoverySheetTexts(Collector& c) {
    for (std::string_view step : InputMonitoringRecovery::steps) c.add("recovery sheet step", step);
    for (std::string_view t : {InputMonitoringRecovery::title, InputMonitoringRecovery::body,
                               InputMonitoringRecovery::openSettings, InputMonitoringRecovery::quitAndReopen,
                               InputMonitoringRecovery::close, InputMonitoringRecovery::stillNotWorking,
                               InputMonitoringRecovery::lastResort, InputMonitoringRecovery::resetAndReopen})
        c.add("recovery sheet", t);
    for (PermissionKind kind : allPermissionKinds)
        c.add("guidance " + std::string(toRaw(kind)), SystemSettingsLink::linuxGuidance(kind));
}

// Checks the fixed settings strings first, then the live state of each settings model, all built
// on the same test services.
void settingsTexts(Collector& c) {
    for (std::string_view t :
         {GeneralTexts::title, GeneralTexts::subtitle, GeneralTexts::howYouDictate, GeneralTexts::advancedTag,
          GeneralTexts::noticeTitle, GeneralTexts::noticeText, GeneralTexts::livePreview, GeneralTexts::previewSize,
          GeneralTexts::previewSizeNote, GeneralTexts::pauseLength, GeneralTexts::shorter, GeneralTexts::longer,
          GeneralTexts::liveStyle, GeneralTexts::steadyCaption, GeneralTexts::polishedCaption,
          GeneralTexts::insertingText, GeneralTexts::appearance, GeneralTexts::startup, GeneralTexts::sounds,
          EngineTexts::title, EngineTexts::subtitle, EngineTexts::sectionTitle, EngineTexts::onDisk,
          EngineTexts::notDownloaded, ShortcutTexts::title, ShortcutTexts::subtitle, ShortcutTexts::styleHeader,
          ShortcutTexts::splitCaption, ShortcutTexts::combinedCaption, ShortcutTexts::warning,
          ShortcutTexts::differentWay, ShortcutTexts::differentWayText, ShortcutTexts::cancelDictation,
          ShortcutTexts::escapeCap, ShortcutTexts::mouseNote, ShortcutTexts::addKeyboard, ShortcutTexts::addMouse,
          ShortcutTexts::removeName, ShortcutTexts::removeHelp, CleanupTexts::title, CleanupTexts::subtitle,
          CleanupTexts::spelling, CleanupTexts::vocabulary, CleanupTexts::note, DictionaryTexts::title,
          DictionaryTexts::subtitle, DictionaryTexts::listTitle, DictionaryTexts::empty, DictionaryTexts::cancel,
          DictionaryTexts::editName, DictionaryTexts::editHelp, DictionaryTexts::deleteName, DictionaryTexts::deleteHelp,
          SnippetTexts::title, SnippetTexts::subtitle, SnippetTexts::exampleLink, SnippetTexts::exampleTitle,
          SnippetTexts::exampleCue, SnippetTexts::exampleInserts, SnippetTexts::exampleNote, SnippetTexts::listTitle,
          SnippetTexts::empty, SnippetTexts::cancel, SnippetTexts::editName, SnippetTexts::editHelp,
          SnippetTexts::deleteName, SnippetTexts::deleteHelp, kComingSoonText})
        c.add("settings", t);

    windowstest::World w;
    settingstest::Services env;
    SettingsServices s = env.make();
    // The shortcut store and tap manager point at the World's, so the shortcut models read the
    // same shortcuts the window tests use.
    s.shortcutStore = &w.shortcuts;
    s.tapManager = w.tap.get();
    c.add("settings heading", SettingsIndexModel::heading);
    // One row title for every settings section, so adding a section brings its title under the
    // check.
    for (SettingsSection section : allSettingsSections) c.add("settings row", settingsRowTitle(section));

    GeneralSettingsModel general(s);
    const auto& g = general.state();
    for (const auto& mode : g.modes) {
        c.add("general mode", mode.title);
        c.add("general mode", mode.description);
    }
    c.add("general preview", g.previewDisplay);
    c.add("general commit on pause", g.commitOnPause);
    c.add("general pause", g.pauseText);
    c.add("general live style", g.liveStyle);
    c.add("general live style", g.liveStyleCaption);
    c.add("general leading space", g.leadingSpace);
    c.add("general appearance", g.appearance);
    c.add("general launch at login", g.launchAtLogin);
    c.add("general recording cues", g.recordingCues);
    c.add("general version", g.version);

    EngineSettingsModel engine(s);
    for (const auto& o : engine.state().options) {
        c.add("engine option", o.title);
        c.add("engine option", o.description);
        c.add("engine option status", o.status);
    }

    ShortcutSettingsModel shortcuts(s);
    const auto& sh = shortcuts.state();
    c.add("shortcuts style", sh.style);
    c.add("shortcuts style", sh.styleCaption);
    // Main and live sections are walked alike; each row's kind and every key cap are checked.
    for (const auto* sections : {&sh.mainSections, &sh.liveSections})
        for (const auto& section : *sections) {
            c.add("shortcuts section", section.title);
            c.add("shortcuts section", section.caption);
            for (const auto& row : section.rows) {
                c.add("shortcuts row", row.kind);
                for (const auto& cap : row.caps) c.add("shortcuts row cap", cap);
            }
        }

    CleanupSettingsModel cleanup(s);
    const auto& cl = cleanup.state();
    // The first-stage and vocabulary switch lists share one shape. Each entry is labelled by its
    // stage name.
    for (const auto* list : {&cl.first, &cl.vocabulary})
        for (const auto& sw : *list) c.add("clean-up " + sw.stage, sw.row);
    c.add("clean-up spelling", cl.spelling.row);
    c.add("clean-up variant", cl.variant);
    c.add("clean-up variant", cl.variantDescription);

    // All three capture modes are listed, so each recorder title and guidance text is checked.
    for (CaptureMode mode : {CaptureMode::any, CaptureMode::keyboardOnly, CaptureMode::mouseOnly}) {
        c.add("recorder title", ShortcutRecorderModel::title(mode));
        c.add("recorder guidance", ShortcutRecorderModel::guidance(mode));
    }
}

// Gathers the panel, history, main window and home texts, then the live panel and home models.
void windowTexts(Collector& c) {
    for (std::string_view t :
         {PanelTexts::brand, PanelTexts::openApp, PanelTexts::updatePill, PanelTexts::settings,
          PanelTexts::moreOptions, PanelTexts::toggleCaption, PanelTexts::cancelCaption, HistoryTexts::title,
          HistoryTexts::subtitle, HistoryTexts::searchPlaceholder, HistoryTexts::empty, HistoryTexts::clearAll,
          HistoryTexts::copy, HistoryTexts::pasteAgain, HistoryTexts::deleteLabel, HistoryTexts::deleteHelp,
          HistoryTexts::recentTitle, HistoryTexts::viewAll, MainWindowTexts::windowTitle, MainWindowTexts::newDictation,
          MainWindowTexts::back, MainWindowTexts::forward, HomeTexts::title, HomeTexts::dictateTitle,
          HomeTexts::didYouKnow, HomeTexts::recentTitle, HomeTexts::seeAll, HomeTexts::dictateCaption,
          HomeTexts::cancelCaption, kInstallNow})
        c.add("windows", t);
    // Every fact is added, not just the day's one, so a fact shown on any day is checked.
    for (std::string_view fact : FactOfTheDay::facts) c.add("home fact", fact);

    // The mouse vendor's agent warning and its stop sentence are never shown on Linux: the
    // program watches for no agent here (the shell's tests hold that).
    for (PanelWarning warning : {PanelWarning::permissions, PanelWarning::shortcutsDisabled, PanelWarning::inputAccess})
        c.add("warning", warningBanner(warning));

    windowstest::World w;
    // A stopped tap and refreshed permissions are set before the panel is built, so the warnings
    // list is not empty when its banners are read.
    w.tapRunning = false;
    w.permissions.refresh();
    PanelModel panel(w.services());
    c.add("panel dictate", panel.dictateLabel());
    c.add("panel engine", panel.engineLine());
    for (const auto& banner : panel.warnings()) c.add("panel warning", banner);
    c.add("panel update", panel.updateBanner());
    for (const auto& item : panel.menu()) c.add("panel menu", item.title);
    if (const auto chips = panel.primaryChips()) c.add("panel chips", *chips);
    if (const auto chips = panel.cancelChips()) c.add("panel chips", *chips);

    HomeModel home(w.services());
    if (const auto warning = home.warning()) c.add("home warning", *warning);
    for (DictationReadiness r : {DictationReadiness::ready, DictationReadiness::wrongLocation,
                                 DictationReadiness::permissionsMissing, DictationReadiness::modelMissing,
                                 DictationReadiness::shortcutsDisabled}) {
        // The home model reads the readiness at call time, so setting it before each call yields
        // that state's status line.
        w.readiness = r;
        c.add("home status", home.statusLine());
        // The sentence is built directly from the readiness with a fixed engine name and time, so
        // all five variants are checked.
        c.add("home status", homeSentence(r, "Parakeet", std::string("5 minutes ago")));
    }
    for (const auto& stat : home.stats()) c.add("home stat " + stat.label, stat.label);

    HistoryModel history(w.services());
    c.maybe("history empty", history.emptyText());

    using D = DictationState;
    // Five states, each with and without the overdue flag, give ten hints.
    for (const auto& state : {D::recording(RecordingMode::pushToTalk), D::recording(RecordingMode::handsFree),
                              D::transcribing(), D::idle(), D::inserting()})
        for (bool overdue : {false, true}) c.add("floating bar hint", FlowBarContent::hintFor(state, overdue));
}

// Gathers texts from core services: insertion outcomes, clipboard fallback notices, download sheet
// text for each engine, validator errors, and the problem report and its attachment built from a
// fixed environment.
void coreTexts(Collector& c) {
    c.add("tap unavailable", DictationCoordinator::tapPermissionMessage);
    for (InsertionResult r : {InsertionResult::pasted, InsertionResult::axInserted, InsertionResult::copiedToClipboard,
                              InsertionResult::blockedSecureField})
        c.add("insertion status", DictationCoordinator::statusSentence(r));
    using R = ClipboardFallback::Reason;
    // Each notice's title and body are checked separately, so a failure names which part holds the
    // word.
    for (R r : {R::noFieldFocused, R::secureField, R::insertionUnavailable}) {
        c.add("clipboard notice", ClipboardFallback::notice(r).title);
        c.add("clipboard notice", ClipboardFallback::notice(r).body);
    }
    for (TranscriptionEngineKind kind : allTranscriptionEngineKinds)
        c.add("audio debug download", AudioDebugViewModel::downloadSheetText(kind));
    c.add("audio debug status", AudioDebugViewModel::noInputText);
    using E = ShortcutValidationError;
    // Lists every validator error, so each description the recorder can show is checked.
    for (E e : {E::tooManyKeys, E::needsModifierOrMouseButton, E::blockedSystemCombo, E::duplicate,
                E::escapeReservedForCancel, E::tooManyShortcuts, E::leftRightMouseExcluded})
        c.add("validator", description(e));
    const DiagnosticsReport::Environment environment{"1.2.0", "45", "Debian GNU/Linux 12 (bookworm)", "LENOVO 21CB",
                                                     "Parakeet by NVIDIA"};
    c.add("problem report", DiagnosticsReport::body(environment, {}));
    c.add("problem report attachment", DiagnosticsReport::attachmentBody(environment, "Voxelle-Diagnostics.txt"));
}

}  // namespace

// Pins the matcher's edges: whole words in any case, possessives, multi-word phrases, key symbols,
// and near misses that must not match.
TEST(LinuxTexts, TheMatcherTellsWordsApart) {
    struct Case {
        std::string_view text;
        std::optional<std::string> found;
    } cases[] = {
        {"Everything stays on this Mac.", "Mac"},
        {"follow your Mac's appearance", "Mac"},
        {"START WITH MACOS", "macOS"},
        {"Reveal it in the Finder", "Finder"},
        {"running on the Neural Engine", "Neural Engine"},
        {"open System Settings", "System Settings"},
        {"Voxelle lives in your menu bar.", "menu bar"},
        {"Let's get Input Monitoring switched on", "Input Monitoring"},
        {"check that app's profile in Logi Options+ first", "Logi Options+"},
        {"\u2325Space", "\u2325"},
        {"Press \u238B to cancel", "\u238B"},
        {"Machine learning on this computer", std::nullopt},
        {"Macro, remac, emacs", std::nullopt},
        {"Alt + Space", std::nullopt},
    };
    // Comparing the optionals checks both that a hit happens and which entry is returned.
    for (const auto& c : cases) EXPECT_EQ(falseWord(c.text), c.found) << c.text;
}

// Runs every collector into one list, then reports each text that holds another platform's word or
// symbol.
TEST(LinuxTexts, NoShownTextNamesTheOtherPlatform) {
    Collector c;
    setupTexts(c);
    recoverySheetTexts(c);
    settingsTexts(c);
    windowTexts(c);
    coreTexts(c);
    // A floor on the count keeps the test from passing when the collectors gather little or
    // nothing.
    ASSERT_GT(c.texts().size(), 300u);
    // ADD_FAILURE records the failure and continues, so one run lists every offending text with
    // its label instead of stopping at the first.
    for (const auto& t : c.texts())
        if (const auto word = falseWord(t.text)) ADD_FAILURE() << t.source << ": \"" << *word << "\" in \"" << t.text << "\"";
}

/*
 * Exercises the General, Engine and Clean-up settings page models, and then the Shortcut page,
 * against fake services from settingstest::Services. The fakes hold an in-memory defaults store, a
 * login-item stub, a region, model-on-disk flags, and counters for refreshes and appearance
 * applies. Each page is built from env.make(), exposes its view through state(), and changes it
 * through setter calls that write defaults keys. WriteLog, attached to the defaults before a page
 * is built, shows that building or showing a page writes nothing. The last test shares one
 * file-backed defaults store and a ShortcutStore across four pages while saving the file fails,
 * and checks that every change still holds in memory.
 */
#include <gtest/gtest.h>

#include "Voxelle/Settings/CleanupSettingsModel.h"
#include "Voxelle/Settings/EngineSettingsModel.h"
#include "Voxelle/Settings/GeneralSettingsModel.h"
#include "Voxelle/Settings/ShortcutSettingsModel.h"
#include "Voxelle/Input/ShortcutStore.h"
#include "tests/Support/FileSizeLimit.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Settings/SettingsTestSupport.h"

using namespace voxelle;
using settingstest::WriteLog;
namespace fs = std::filesystem;

namespace {

// Flattens the mode cards into their selected flags in card order, so a case can compare the whole
// selection as one vector.
std::vector<bool> selectedModes(const GeneralSettingsState& s) {
    std::vector<bool> out;
    for (const auto& m : s.modes) out.push_back(m.selected);
    return out;
}

}  // namespace

// ---- General

TEST(GeneralSettingsTest, NothingStoredShowsTheDefaultsAndOpeningWritesNothing) {
    // WriteLog is attached to env.defaults before the page exists, so any key written by
    // construction or by shown() would be recorded.
    settingstest::Services env;
    WriteLog writes(env.defaults);
    GeneralSettingsModel page(env.make());
    // shown() is expected to bump env.fronts once. It must leave writes, refreshes and appearance
    // applies at zero.
    page.shown();
    const auto& s = page.state();
    // With nothing stored, Standard is selected, only Live Typing is marked advanced, every
    // mode-dependent section is hidden, recording cues are on, and the other switches are off.
    EXPECT_EQ(selectedModes(s), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(s.modes[0].symbol, "largecircle.fill.circle");
    EXPECT_EQ(s.modes[1].symbol, "circle");
    EXPECT_EQ(s.modes[0].title, "Standard");
    EXPECT_EQ(s.modes[2].title, "Live Typing");
    EXPECT_TRUE(s.modes[2].advanced);
    EXPECT_FALSE(s.modes[1].advanced);
    EXPECT_FALSE(s.showLiveTypingNotice);
    EXPECT_FALSE(s.showLivePreview);
    EXPECT_FALSE(s.showLiveStyle);
    EXPECT_FALSE(s.leadingSpace.isOn);
    EXPECT_EQ(s.leadingSpace.caption, "If the cursor is hard against a word, start with a space instead of running into it");
    EXPECT_EQ(s.appearance.selectedIndex(), 0u);
    EXPECT_TRUE(s.recordingCues.isOn);
    EXPECT_FALSE(s.launchAtLogin.isOn);
    EXPECT_EQ(s.launchAtLogin.caption, "Start with your desktop");
    EXPECT_EQ(s.version, "Voxelle v1.4.0 (build 52)");
    EXPECT_EQ(env.fronts, 1);
    EXPECT_TRUE(writes.keys.empty());
    EXPECT_EQ(env.refreshes, 0);
    EXPECT_EQ(env.appearanceApplies, 0);
}

// Each case lists a mode, the raw text it stores and the sections it shows. Only liveType shows
// the live-typing notice, only livePreview shows the preview controls, and both live modes show
// the style picker.
TEST(GeneralSettingsTest, EachModeCardStoresItsModeRefreshesAndShowsItsSections) {
    struct Case {
        DictationMode mode;
        const char* raw;
        bool notice, livePreview, liveStyle;
    };
    const Case cases[] = {
        {DictationMode::standard, "standard", false, false, false},
        {DictationMode::livePreview, "livePreview", false, true, true},
        {DictationMode::liveType, "liveType", true, false, true},
    };
    // Each case gets fresh services, so the refresh count starts at zero.
    for (const auto& c : cases) {
        settingstest::Services env;
        GeneralSettingsModel page(env.make());
        int emitted = 0;
        // emitted counts changed() notifications; at least one must fire for each selection.
        auto sub = page.changed().connect([&] { ++emitted; });
        page.selectMode(c.mode);
        EXPECT_EQ(env.defaults.string("dictationMode"), c.raw);
        EXPECT_EQ(env.refreshes, 1) << c.raw;
        EXPECT_GE(emitted, 1);
        const auto& s = page.state();
        EXPECT_EQ(s.showLiveTypingNotice, c.notice) << c.raw;
        EXPECT_EQ(s.showLivePreview, c.livePreview) << c.raw;
        EXPECT_EQ(s.showLiveStyle, c.liveStyle) << c.raw;
        // With nothing else stored, live preview starts on the first display segment and the
        // polished-style caption.
        if (c.livePreview) {
            EXPECT_EQ(s.previewDisplay.selectedIndex(), 0u);  // Compact
            EXPECT_EQ(s.liveStyleCaption, "Revises earlier words as it goes for the most polished result.");
        }
        // The selected card again: stored again and refreshed again.
        page.selectMode(c.mode);
        EXPECT_EQ(env.refreshes, 2) << c.raw;
    }
}

// The pause-length control shows only when commit-on-pause is on in live preview. Turning the
// switch on shows the 2.0s default without storing any seconds key.
TEST(GeneralSettingsTest, PauseLengthShowsWithCommitOnPauseAndStepsByTenths) {
    settingstest::Services env;
    GeneralSettingsModel page(env.make());
    page.selectMode(DictationMode::livePreview);
    EXPECT_FALSE(page.state().showPauseLength);
    page.setCommitOnPause(true);
    EXPECT_TRUE(page.state().showPauseLength);
    EXPECT_EQ(page.state().pauseText, "2.0s");
    EXPECT_FALSE(env.defaults.contains("commitOnPause.seconds"));

    struct Step {
        double dragged;
        double stored;
        const char* text;
    };
    // Each dragged value is rounded to tenths and clamped to 1.0..4.0 before it is stored. So 1.04
    // gives 1.0, 3.96 gives 4.0, 0.2 is raised to 1.0, and 9.0 is lowered to 4.0. The text shows
    // the stored value with one decimal and an "s".
    for (const Step& st : {Step{1.5, 1.5, "1.5s"}, Step{1.04, 1.0, "1.0s"}, Step{3.96, 4.0, "4.0s"},
                           Step{0.2, 1.0, "1.0s"}, Step{9.0, 4.0, "4.0s"}, Step{2.7, 2.7, "2.7s"}}) {
        page.setPauseSeconds(st.dragged);
        EXPECT_DOUBLE_EQ(env.defaults.doubleValue("commitOnPause.seconds"), st.stored) << st.dragged;
        EXPECT_EQ(page.state().pauseText, st.text);
    }
    // pauseTenths holds the last stored value in tenths, so 2.7 gives 27.
    EXPECT_EQ(page.state().pauseTenths, 27);
    // Turning the switch off only hides the control; the stored 2.7 stays.
    page.setCommitOnPause(false);
    EXPECT_FALSE(page.state().showPauseLength);
    EXPECT_DOUBLE_EQ(env.defaults.doubleValue("commitOnPause.seconds"), 2.7);
    // Outside live preview the control is hidden whatever the switch says.
    page.setCommitOnPause(true);
    page.selectMode(DictationMode::liveType);
    EXPECT_FALSE(page.state().showPauseLength);
}

// Stored texts that match no option are handled per field. The unknown mode "turbo" falls back to
// the Standard card, while the unknown style and appearance select no segment. Building the page
// applies no appearance.
TEST(GeneralSettingsTest, UnknownStoredTextsSelectNothingUntilAClickReplacesThem) {
    settingstest::Services env;
    env.defaults.setString("dictationMode", "turbo");
    env.defaults.setString("liveTranscriptionStyle", "Steady");
    env.defaults.setString("appearance", "sepia");
    GeneralSettingsModel page(env.make());
    EXPECT_EQ(selectedModes(page.state()), (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(page.state().showLiveStyle);
    EXPECT_EQ(page.state().appearance.selectedIndex(), std::nullopt);
    EXPECT_EQ(env.appearanceApplies, 0);

    page.selectMode(DictationMode::liveType);
    // Style matching is case-sensitive, so the stored "Steady" selects nothing. The caption then
    // falls back to the polished wording until "steady" is set.
    EXPECT_EQ(page.state().liveStyle.selectedIndex(), std::nullopt);
    EXPECT_EQ(page.state().liveStyleCaption, "Revises earlier words as it goes for the most polished result.");
    page.setLiveStyle("steady");
    EXPECT_EQ(page.state().liveStyleCaption,
              "Types your words once and leaves them alone \u2014 quicker to read, less polished.");

    // setAppearance stores the value on every click but applies it only when it differs from the
    // current one. After "sepia", "dark" applies (1), "dark" again does not, and "system" applies
    // (2).
    page.setAppearance("dark");
    EXPECT_EQ(env.defaults.string("appearance"), "dark");
    EXPECT_EQ(env.appearanceApplies, 1);
    page.setAppearance("dark");  // the selected segment again: written, nothing changed to apply
    EXPECT_EQ(env.appearanceApplies, 1);
    page.setAppearance("system");
    EXPECT_EQ(env.appearanceApplies, 2);
}

// Each switch writes its own key: the two booleans as boolean objects, and the preview display as
// its raw segment value.
TEST(GeneralSettingsTest, SwitchesWriteTheirKeys) {
    settingstest::Services env;
    GeneralSettingsModel page(env.make());
    page.setRecordingCues(false);
    page.setLeadingSpace(true);
    page.setPreviewDisplay("full");
    EXPECT_EQ(env.defaults.object("sounds.recordingCues"), platform::DefaultsValue(false));
    EXPECT_EQ(env.defaults.object("insertLeadingSpace"), platform::DefaultsValue(true));
    EXPECT_EQ(env.defaults.string("previewDisplay"), "full");
    EXPECT_FALSE(page.state().recordingCues.isOn);
    EXPECT_TRUE(page.state().leadingSpace.isOn);
    // A change made elsewhere while the page lives shows at once.
    env.defaults.setBool("sounds.recordingCues", true);
    EXPECT_TRUE(page.state().recordingCues.isOn);
}

// env.login records whether login launch is enabled, a count of change calls and an optional
// failure message to report.
TEST(GeneralSettingsTest, LaunchAtLoginRegistersAndAFailureIsLoggedShownAndNotReverted) {
    settingstest::Services env;
    testsupport::LogCapture log;
    GeneralSettingsModel page(env.make());
    page.setLaunchAtLogin(true);
    EXPECT_TRUE(env.login.enabled);
    EXPECT_TRUE(page.state().launchAtLogin.isOn);
    EXPECT_EQ(page.state().launchAtLoginError, std::nullopt);

    // Unregistering fails: the switch shows the reported status, the message stays,
    // and the change is not run again.
    env.login.failure = "Permission denied";
    // before lets the test prove that the failing change was attempted exactly once and not
    // retried.
    const int before = env.login.changes;
    page.setLaunchAtLogin(false);
    EXPECT_EQ(env.login.changes, before + 1);
    // On failure the switch follows the reported status, still on, rather than the requested off.
    EXPECT_TRUE(page.state().launchAtLogin.isOn);
    EXPECT_EQ(page.state().launchAtLoginError, "Permission denied");
    // The failure is logged once, at error level under the GeneralSettings category, with the
    // stub's message appended to a fixed prefix.
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::LogLevel::error);
    EXPECT_EQ(entries[0].subsystem, "com.voxelle.mac");
    EXPECT_EQ(entries[0].category, "GeneralSettings");
    EXPECT_EQ(entries[0].message, "launch-at-login change failed: Permission denied");

    // The next success clears the message.
    env.login.failure.reset();
    page.setLaunchAtLogin(false);
    EXPECT_FALSE(page.state().launchAtLogin.isOn);
    EXPECT_EQ(page.state().launchAtLoginError, std::nullopt);

    // The status is read when the page is built.
    env.login.enabled = true;
    // A new page built after the stub reports enabled shows the switch on, so the switch is taken
    // from the login status when the page is built.
    EXPECT_TRUE(GeneralSettingsModel(env.make()).state().launchAtLogin.isOn);
}

TEST(GeneralSettingsTest, VersionLine) {
    // versionText formats "Voxelle v<version> (build <build>)" as given, zeros included.
    EXPECT_EQ(GeneralSettingsModel::versionText("1.4.0", "52"), "Voxelle v1.4.0 (build 52)");
    EXPECT_EQ(GeneralSettingsModel::versionText("0.0.0", "0"), "Voxelle v0.0.0 (build 0)");
}

// ---- Engine

TEST(EngineSettingsTest, SelectionAndModelDots) {
    // With no stored engine, Parakeet is selected, and "whisper" selects Whisper whatever is on
    // disk. The capitalised "Whisper" matches neither engine, so nothing is selected. The stored
    // text decides only the selection, and the on-disk flags decide only the dots.
    struct Case {
        std::optional<std::string> stored;
        bool parakeetOnDisk, whisperOnDisk;
        bool parakeetSelected, whisperSelected;
    };
    const Case cases[] = {
        {std::nullopt, true, false, true, false},
        {"whisper", true, false, false, true},
        {"whisper", false, true, false, true},
        {"Whisper", false, false, false, false},
        {"parakeet", true, true, true, false},
    };
    for (const auto& c : cases) {
        settingstest::Services env;
        if (c.stored) env.defaults.setString("transcriptionEngine", *c.stored);
        env.parakeetOnDisk = c.parakeetOnDisk;
        env.whisperOnDisk = c.whisperOnDisk;
        WriteLog writes(env.defaults);
        EngineSettingsModel page(env.make());
        const auto& o = page.state().options;
        ASSERT_EQ(o.size(), 2u);
        EXPECT_EQ(o[0].title, "Parakeet by NVIDIA");
        EXPECT_EQ(o[1].title, "Whisper by OpenAI (experimental)");
        EXPECT_EQ(o[0].selected, c.parakeetSelected);
        EXPECT_EQ(o[1].selected, c.whisperSelected);
        // A model on disk gives a green dot at full opacity and the offline text. Otherwise the
        // dot is not green, sits at 0.5 opacity and reads "Model not downloaded". The radio symbol
        // follows the selection alone.
        for (std::size_t i = 0; i < 2; ++i) {
            const bool onDisk = i == 0 ? c.parakeetOnDisk : c.whisperOnDisk;
            EXPECT_EQ(o[i].dotIsGreen, onDisk);
            EXPECT_EQ(o[i].status, onDisk ? "Model on disk \u2014 works offline" : "Model not downloaded");
            EXPECT_EQ(o[i].dotOpacity, onDisk ? 1.0 : 0.5);
            EXPECT_EQ(o[i].symbol, o[i].selected ? "largecircle.fill.circle" : "circle");
        }
        // Building the page writes nothing, even when the stored text matches no engine.
        EXPECT_TRUE(writes.keys.empty());
    }
}

// modelsOnDisk was false when the page was built; select reads the disk flags again, so the later
// download shows.
TEST(EngineSettingsTest, AClickStoresTheRawValueAndReadsTheDotsAgain) {
    settingstest::Services env;
    EngineSettingsModel page(env.make());
    EXPECT_FALSE(page.state().options[1].modelsOnDisk);
    env.whisperOnDisk = true;  // a download finished meanwhile
    page.select(TranscriptionEngineKind::whisper);
    EXPECT_EQ(env.defaults.string("transcriptionEngine"), "whisper");
    EXPECT_TRUE(page.state().options[1].selected);
    EXPECT_TRUE(page.state().options[1].modelsOnDisk);
    // Selecting the already selected engine stores the same raw value again.
    page.select(TranscriptionEngineKind::whisper);
    EXPECT_EQ(env.defaults.string("transcriptionEngine"), "whisper");
}

// ---- Clean-up

TEST(CleanupSettingsTest, TheVariantWhileAbsentComesFromTheRegionAndIsNeverWritten) {
    // With no stored variant, the region picks the default index. NZ, an empty region and FR give
    // 0, GB gives 1, and US gives 2, in either letter case. A stored lower-case value overrides
    // the region, while "British" or an empty string matches no option, selects nothing and leaves
    // the description empty.
    struct Case {
        std::string region;
        std::optional<std::string> stored;
        std::optional<std::size_t> selected;
        const char* description;
    };
    const Case cases[] = {
        {"NZ", std::nullopt, 0, "Colour, organise, centre, licence."},
        {"GB", std::nullopt, 1, "Australian spelling, plus programme."},
        {"US", std::nullopt, 2, "Leave the transcript exactly as dictated."},
        {"", std::nullopt, 0, "Colour, organise, centre, licence."},
        {"FR", std::nullopt, 0, "Colour, organise, centre, licence."},
        {"us", std::nullopt, 2, "Leave the transcript exactly as dictated."},
        {"US", "british", 1, "Australian spelling, plus programme."},
        {"NZ", "american", 2, "Leave the transcript exactly as dictated."},
        {"GB", "British", std::nullopt, ""},
        {"FR", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        settingstest::Services env;
        env.region = c.region;
        if (c.stored) env.defaults.setString("spellingVariant", *c.stored);
        WriteLog writes(env.defaults);
        CleanupSettingsModel page(env.make());
        const auto& s = page.state();
        // The region and stored value are streamed into the failure message, with "<absent>"
        // marking that no key was stored.
        EXPECT_EQ(s.variant.selectedIndex(), c.selected) << c.region << " " << c.stored.value_or("<absent>");
        EXPECT_EQ(s.variantDescription, c.description);
        EXPECT_TRUE(s.showVariant);
        // The region-derived default is only shown: no key is written, and an absent
        // spellingVariant stays absent.
        EXPECT_TRUE(writes.keys.empty());
        EXPECT_EQ(env.defaults.string("spellingVariant"), c.stored);
    }
}

// Stages with no stored key start on; only fillers, stored as false here, starts off.
TEST(CleanupSettingsTest, SwitchesStartOnAndWriteTheirStageKeys) {
    settingstest::Services env;
    env.defaults.setBool("cleanup.fillers", false);
    CleanupSettingsModel page(env.make());
    const auto& s = page.state();
    std::vector<std::string> titles;
    for (const auto& r : s.first) titles.push_back(r.row.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Remove filler words", "Spoken punctuation", "Numbered lists",
                                                "Fix capitalisation"}));
    EXPECT_EQ(s.first[0].row.caption, "Ums, uhs, ahs");
    EXPECT_FALSE(s.first[0].row.isOn);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(s.first[i].row.isOn);
    EXPECT_EQ(s.spelling.row.title, "Normalise spelling");
    EXPECT_EQ(s.vocabulary[0].row.title, "Apply dictionary");
    EXPECT_EQ(s.vocabulary[1].row.title, "Expand snippets");
    EXPECT_TRUE(s.vocabulary[1].row.isOn);

    // setStage writes the stage's key under the "cleanup." prefix as a boolean.
    page.setStage("fillers", true);
    EXPECT_EQ(env.defaults.object("cleanup.fillers"), platform::DefaultsValue(true));
    // Turning spelling off hides the variant picker without writing spellingVariant.
    page.setStage("spelling", false);
    EXPECT_FALSE(page.state().showVariant);
    EXPECT_FALSE(env.defaults.contains("spellingVariant"));
    page.setStage("spelling", true);
    EXPECT_EQ(page.state().variant.selectedIndex(), 0u);  // region AU
    // An explicit choice is stored and then overrides the region default.
    page.setVariant("american");
    EXPECT_EQ(env.defaults.string("spellingVariant"), "american");
    EXPECT_EQ(page.state().variant.selectedIndex(), 2u);
}

// ---- A disk that takes no more

// Every page writes its change; when the settings file cannot take it, the page does not
// fail: it shows the change, which holds for this run, its follow-ups run (the look, the
// bindings), and the settings say they are not being saved.
TEST(SettingsOnAFullDiskTest, EveryPageShowsTheChangeItCouldNotSave) {
    testsupport::TempHome home;
    testsupport::LogCapture log;
    settingstest::Services env;
    // The settings file lives under the temporary home's config directory; ShortcutStore reads and
    // writes its bindings through the same FileDefaults.
    const auto path = home.configHome() / "voxelle" / "defaults.json";
    platform::FileDefaults settings(path);
    ShortcutStore shortcuts(settings);
    int bindingChanges = 0;
    // bindingChanges counts the store's change callbacks, to show that the binding follow-up still
    // runs when saving fails.
    shortcuts.onChange = [&] { ++bindingChanges; };
    auto services = env.make();
    // The services are copied from the fakes, and only defaults and shortcutStore are pointed at
    // the file-backed objects. All four pages therefore share one settings file, while refreshes
    // and appearance applies are still counted by env.
    services.defaults = &settings;
    services.shortcutStore = &shortcuts;
    GeneralSettingsModel general(services);
    CleanupSettingsModel cleanup(services);
    EngineSettingsModel engine(services);
    ShortcutSettingsModel shortcutPage(services);
    shortcutPage.shown();
    {
        // While full is in scope, writing the settings file fails; every page action below is made
        // under that limit.
        testsupport::FileSizeLimit full;
        general.setRecordingCues(false);
        general.setAppearance("dark");
        cleanup.setStage("fillers", false);
        engine.select(TranscriptionEngineKind::whisper);
        // Removes the first dictation binding the store holds, through the page rather than the
        // store.
        shortcutPage.remove(ShortcutAction::dictation, shortcuts.shortcuts(ShortcutAction::dictation).at(0));
    }
    // After the limit is gone, every change still shows. The recording-cue switch is off, the
    // appearance was applied once, the fillers stage is off, Whisper is read back from the
    // settings, and the dictation binding is gone with the shortcut page warning about it.
    EXPECT_FALSE(general.state().recordingCues.isOn);
    EXPECT_EQ(env.appearanceApplies, 1);
    EXPECT_FALSE(cleanup.state().first.at(0).row.isOn);
    EXPECT_EQ(settings.string("transcriptionEngine"), "whisper");
    EXPECT_TRUE(shortcuts.shortcuts(ShortcutAction::dictation).empty());
    EXPECT_TRUE(shortcutPage.state().showWarning);
    EXPECT_EQ(bindingChanges, 1);
    // saveFailure reports the failed save, and no file exists because no save ever succeeded.
    ASSERT_TRUE(settings.saveFailure());
    EXPECT_FALSE(fs::exists(path)) << "nothing was written";
}

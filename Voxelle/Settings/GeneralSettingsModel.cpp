/*
 * Builds the General page's state from the user defaults and writes each control's choice back.
 * The constructor reads the login item's status once, watches the page's keys so a change made
 * elsewhere rebuilds the state, and builds the first state. Every setter except setLaunchAtLogin
 * goes through writeThenRebuild, which writes one key, rebuilds the whole state and emits the
 * changed signal. rebuild reads every key with a fallback, so a missing value shows its default.
 */
#include "Voxelle/Settings/GeneralSettingsModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Core/Shell/Appearance.h"
#include "Voxelle/Settings/StoredSetting.h"

namespace voxelle {

namespace {

// The fixed text of one mode card, copied into a ModeCardState on each rebuild.
struct ModeText {
    DictationMode mode;
    std::string_view title;
    std::string_view description;
};

// The cards appear in this array's order: Standard, Live Preview, Live Typing.
constexpr ModeText kModes[] = {
    {DictationMode::standard, "Standard", "Speak, release, and the cleaned text appears at the cursor."},
    {DictationMode::livePreview, "Live Preview",
     "Watch your words form as you speak; the text is inserted when you release."},
    {DictationMode::liveType, "Live Typing", "Your words are typed into the document as you speak."},
};

}  // namespace

GeneralSettingsModel::GeneralSettingsModel(const SettingsServices& services) : PageModel(services) {
    // Without a login-item service the switch stays off; rebuild never re-reads the status, so
    // only this line and setLaunchAtLogin update launchAtLogin_.
    if (services_.loginItems) launchAtLogin_ = services_.loginItems->isEnabled();
    // Only these keys trigger a rebuild when written elsewhere; the login item has no key and is
    // not watched.
    watchKeys({recordingCuesKey, appearanceKey, dictationModeKey, previewDisplayKey, liveStyleKey, leadingSpaceKey,
               commitOnPauseKey, pauseSecondsKey});
    // Fills state_ before any caller can read state().
    rebuild();
}

// A function-local static, created on first use and shared by every instance.
const platform::Logger& GeneralSettingsModel::logger() {
    static const platform::Logger log("com.voxelle.mac", "GeneralSettings");
    return log;
}

std::string GeneralSettingsModel::versionText(std::string_view marketing, std::string_view build) {
    return "Voxelle v" + std::string(marketing) + " (build " + std::string(build) + ")";
}

void GeneralSettingsModel::rebuild() {
    const platform::Defaults& d = *services_.defaults;
    GeneralSettingsState s;
    const std::string modeRaw = stored::text(d, dictationModeKey, "standard");
    // When dictationModeFromRaw gives no mode for the stored text, the Standard card is selected.
    const DictationMode mode = dictationModeFromRaw(modeRaw).value_or(DictationMode::standard);
    for (const auto& m : kModes) {
        ModeCardState card;
        card.mode = m.mode;
        card.title = m.title;
        card.description = m.description;
        card.selected = m.mode == mode;
        // The tag depends only on the card's mode, not on whether it is selected.
        card.advanced = m.mode == DictationMode::liveType;
        card.symbol = card.selected ? "largecircle.fill.circle" : "circle";
        card.symbolColour = card.selected ? ColourToken::primaryToken : ColourToken::onSurfaceVariantToken;
        s.modes.push_back(std::move(card));
    }
    // Standard shows none of these three; Live Preview shows the preview and the style; Live
    // Typing shows the notice and the style.
    s.showLiveTypingNotice = mode == DictationMode::liveType;
    s.showLivePreview = mode == DictationMode::livePreview;
    s.showLiveStyle = mode != DictationMode::standard;

    // The stored text is the selection as is; a value other than "compact" or "full" selects no
    // segment.
    s.previewDisplay = {{{"compact", "Compact"}, {"full", "Full"}}, stored::text(d, previewDisplayKey, "compact")};
    const bool commit = stored::boolean(d, commitOnPauseKey, false);
    s.commitOnPause = ToggleRowState::make("Commit each paragraph as I pause",
                                           "insert what you've said when you stop for a moment", commit);
    // Shown only in Live Preview with commit on; commit on in Live Typing still hides the pause
    // length.
    s.showPauseLength = s.showLivePreview && commit;
    s.pauseSeconds = stored::number(d, pauseSecondsKey, 2.0);
    char text[32];
    // For example 1.5 becomes "1.5s".
    std::snprintf(text, sizeof text, "%.1fs", s.pauseSeconds);
    s.pauseText = text;
    // Clamped to 1.0–4.0 before scaling, unlike pauseText: a stored 5.0 reads "5.0s" with the
    // slider at 40, and 0.5 puts it at 10.
    s.pauseTenths = static_cast<int>(std::lround(std::clamp(s.pauseSeconds, 1.0, 4.0) * 10));

    const std::string styleRaw = stored::text(d, liveStyleKey, "polished");
    s.liveStyle = {{{"polished", "Polished"}, {"steady", "Steady"}}, styleRaw};
    // Any stored text other than "steady" gets the polished caption, even one that selects no
    // segment.
    s.liveStyleCaption = std::string(styleRaw == "steady" ? GeneralTexts::steadyCaption : GeneralTexts::polishedCaption);

    s.leadingSpace = ToggleRowState::make(
        "Add a space when needed", "if the cursor is hard against a word, start with a space instead of running into it",
        stored::boolean(d, leadingSpaceKey, false));
    s.appearance = {{{"system", "System"}, {"light", "Light"}, {"dark", "Dark"}}, stored::text(d, appearanceKey, "system")};
    s.launchAtLogin = ToggleRowState::make("Launch at login", "start with your desktop", launchAtLogin_);
    s.launchAtLoginError = launchAtLoginError_;
    s.recordingCues = ToggleRowState::make("Recording cues", "play start and stop sounds",
                                           stored::boolean(d, recordingCuesKey, true));
    // An empty version in the services falls back to AppVersion's own value.
    s.version = versionText(services_.marketingVersion.empty() ? AppVersion::marketing() : services_.marketingVersion,
                            services_.buildVersion.empty() ? AppVersion::build() : services_.buildVersion);
    // The old state is replaced whole.
    state_ = std::move(s);
}

void GeneralSettingsModel::selectMode(DictationMode mode) {
    // The bindings are refreshed after the rebuild and emit, even when the mode did not change or
    // the write raised a DefaultsError.
    writeThenRebuild([&] { services_.defaults->setString(dictationModeKey, std::string(toRaw(mode))); });
    if (services_.refreshBindings) services_.refreshBindings();
}

void GeneralSettingsModel::setPreviewDisplay(const std::string& raw) {
    writeThenRebuild([&] { services_.defaults->setString(previewDisplayKey, raw); });
}

void GeneralSettingsModel::setCommitOnPause(bool on) {
    writeThenRebuild([&] { services_.defaults->setBool(commitOnPauseKey, on); });
}

void GeneralSettingsModel::setPauseSeconds(double seconds) {
    // Rounded to tenths, then clamped: 2.34 gives 23.4, 23, 2.3; 0.2 gives 2, clamped to 10, 1.0;
    // 7 gives 4.0.
    const double stepped = std::clamp(std::round(seconds * 10.0), 10.0, 40.0) / 10.0;
    writeThenRebuild([&] { services_.defaults->setDouble(pauseSecondsKey, stepped); });
}

void GeneralSettingsModel::setLiveStyle(const std::string& raw) {
    writeThenRebuild([&] { services_.defaults->setString(liveStyleKey, raw); });
}

void GeneralSettingsModel::setLeadingSpace(bool on) {
    writeThenRebuild([&] { services_.defaults->setBool(leadingSpaceKey, on); });
}

void GeneralSettingsModel::setAppearance(const std::string& raw) {
    // Compared against the stored value before the write; applyAppearance runs after the rebuild
    // and only when the value changed.
    const bool differs = services_.defaults->string(appearanceKey) != raw;
    writeThenRebuild([&] { services_.defaults->setString(appearanceKey, raw); });
    if (differs && services_.applyAppearance) services_.applyAppearance();
}

void GeneralSettingsModel::setLaunchAtLogin(bool on) {
    // Without the service nothing is rebuilt or emitted.
    if (!services_.loginItems) return;
    try {
        services_.loginItems->setEnabled(on);
        // The switch and error change only after setEnabled returned without throwing.
        launchAtLogin_ = on;
        launchAtLoginError_.reset();
    } catch (const std::exception& e) {
        logger().error(std::string("launch-at-login change failed: ") + e.what());
        // The message stays until a later successful call clears it.
        launchAtLoginError_ = e.what();
        // The switch shows what the system reports; nothing is applied again, so the
        // message stays.
        launchAtLogin_ = services_.loginItems->isEnabled();
    }
    // Rebuilt directly rather than through writeThenRebuild, since no defaults key is written.
    rebuild();
    publish();
}

void GeneralSettingsModel::setRecordingCues(bool on) {
    writeThenRebuild([&] { services_.defaults->setBool(recordingCuesKey, on); });
}

}  // namespace voxelle

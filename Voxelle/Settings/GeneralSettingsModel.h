#pragma once
// The General page: the dictation mode and, for the live modes, the preview size,
// commit on pause with its pause length and the live style; the leading space, the
// appearance, launch at login, the recording cues and the version line. Every control
// but launch at login writes its key at once; opening the page writes nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Log/Log.h"
#include "Voxelle/Input/DictationMode.h"
#include "Voxelle/Settings/PageModel.h"
#include "Voxelle/Settings/SettingsKit.h"

namespace voxelle {

namespace GeneralTexts {
inline constexpr std::string_view title = "General";
inline constexpr std::string_view subtitle = "How Voxelle behaves day to day.";
inline constexpr std::string_view howYouDictate = "How you dictate";
inline constexpr std::string_view advancedTag = "ADVANCED";
inline constexpr std::string_view noticeTitle = "Live Typing writes straight into your document";
inline constexpr std::string_view noticeText =
    "It revises words in place as it hears you, so it types and deletes while you speak, and it fills your app's "
    "undo history. If you click somewhere else mid-dictation it stops, to avoid editing the wrong place \u2014 what "
    "it already typed stays put. Escape removes everything it typed.";
inline constexpr std::string_view livePreview = "Live Preview";
inline constexpr std::string_view previewSize = "Preview size";
inline constexpr std::string_view previewSizeNote = "Compact keeps a small pill; Full grows to show more of the transcript.";
inline constexpr std::string_view pauseLength = "Pause length";
inline constexpr std::string_view shorter = "Shorter \u2014 commits sooner";
inline constexpr std::string_view longer = "Longer \u2014 waits for a real pause";
inline constexpr std::string_view liveStyle = "Live style";
inline constexpr std::string_view steadyCaption = "Types your words once and leaves them alone \u2014 quicker to read, less polished.";
inline constexpr std::string_view polishedCaption = "Revises earlier words as it goes for the most polished result.";
inline constexpr std::string_view insertingText = "Inserting text";
inline constexpr std::string_view appearance = "Appearance";
inline constexpr std::string_view startup = "Startup";
inline constexpr std::string_view sounds = "Sounds";
}  // namespace GeneralTexts

struct ModeCardState {
    DictationMode mode = DictationMode::standard;
    std::string title;
    std::string description;
    bool selected = false;
    // The "ADVANCED" tag (Live Typing only).
    bool advanced = false;
    // "largecircle.fill.circle" in primaryToken when selected, "circle" otherwise.
    std::string symbol;
    ColourToken symbolColour = ColourToken::onSurfaceVariantToken;
    bool operator==(const ModeCardState&) const = default;
};

struct GeneralSettingsState {
    std::vector<ModeCardState> modes;
    bool showLiveTypingNotice = false;
    bool showLivePreview = false;
    SegmentedState previewDisplay;
    ToggleRowState commitOnPause;
    bool showPauseLength = false;
    double pauseSeconds = 2.0;
    // "%.1fs".
    std::string pauseText;
    // The slider's position: tenths of a second, 10 to 40.
    int pauseTenths = 20;
    bool showLiveStyle = false;
    SegmentedState liveStyle;
    std::string liveStyleCaption;
    ToggleRowState leadingSpace;
    SegmentedState appearance;
    ToggleRowState launchAtLogin;
    std::optional<std::string> launchAtLoginError;
    ToggleRowState recordingCues;
    // "Voxelle v<marketing> (build <build>)".
    std::string version;
};

class GeneralSettingsModel final : public PageModel {
public:
    static constexpr const char* recordingCuesKey = "sounds.recordingCues";
    static constexpr const char* appearanceKey = "appearance";
    static constexpr const char* dictationModeKey = "dictationMode";
    static constexpr const char* previewDisplayKey = "previewDisplay";
    static constexpr const char* liveStyleKey = "liveTranscriptionStyle";
    static constexpr const char* leadingSpaceKey = "insertLeadingSpace";
    static constexpr const char* commitOnPauseKey = "commitOnPause.enabled";
    static constexpr const char* pauseSecondsKey = "commitOnPause.seconds";

    // Reads the login item's status now (each opening of the page).
    explicit GeneralSettingsModel(const SettingsServices& services);

    const GeneralSettingsState& state() const { return state_; }

    // A mode card: stores the mode, then refreshes the bindings (also for the selected card).
    void selectMode(DictationMode mode);
    void setPreviewDisplay(const std::string& raw);
    void setCommitOnPause(bool on);
    // Rounded to the slider's 0.1 s steps within 1.0 to 4.0.
    void setPauseSeconds(double seconds);
    void setLiveStyle(const std::string& raw);
    void setLeadingSpace(bool on);
    // Stores the choice and applies it when it changed.
    void setAppearance(const std::string& raw);
    // Registers or removes the login item; a failure is logged, shown, and the switch
    // shows the status the system reports.
    void setLaunchAtLogin(bool on);
    void setRecordingCues(bool on);

    // The version line for a marketing version and build.
    static std::string versionText(std::string_view marketing, std::string_view build);
    static const platform::Logger& logger();

private:
    void rebuild() override;

    bool launchAtLogin_ = false;
    std::optional<std::string> launchAtLoginError_;
    GeneralSettingsState state_;
};

}  // namespace voxelle

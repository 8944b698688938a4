#pragma once
// The small elements the panel and the Home page share: a warning with its action, the
// round dictate button, the status badge, the panel's footer and update banner, the
// engine names and the shortcut shown as the dictation chip.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Core/DictationReadiness.h"
#include "Voxelle/Core/DictationTypes.h"
#include "Voxelle/Core/Shell/Appearance.h"
#include "Voxelle/Input/Shortcut.h"

namespace platform {
class Defaults;
}

namespace voxelle {

class PermissionsService;
class ShortcutStore;

// inputAccess stands in for shortcutsDisabled when the tap cannot run because this user
// may not read the input devices or write /dev/uinput: its action is the setup window.
enum class PanelWarning { permissions, logiAgent, shortcutsDisabled, inputAccess };

struct WarningBannerState {
    PanelWarning warning = PanelWarning::permissions;
    std::string message;
    std::string actionTitle;
    bool operator==(const WarningBannerState&) const = default;
};
WarningBannerState warningBanner(PanelWarning warning);

inline constexpr std::string_view kLogiStoppedMessage =
    "Logi Options+ stopped. Now switch the mouse off and on \u2014 the side buttons then work here directly.";

// Which warnings hold now, in the panel's order (permissions, Logi Options+, shortcuts).
struct WarningInputs {
    bool allGranted = false;
    bool agentCapturing = false;
    bool tapRunning = true;
    // Input monitoring was tested and is not granted: the tap cannot run here.
    bool inputAccessDenied = false;
};
std::vector<PanelWarning> panelWarnings(const WarningInputs& in);
// The Home page's single warning: the missing input access, permissions, then disabled
// shortcuts, then Logi.
std::optional<PanelWarning> homeWarning(const WarningInputs& in);

struct DictateButtonState {
    bool recording = false;
    std::string symbol;
    std::string accessibilityLabel;
    double scale = 1.0;
    double shadowOpacity = 0.2;
    double shadowRadius = 12;
    bool operator==(const DictateButtonState&) const = default;
};
DictateButtonState dictateButton(DictationState state);
// The spring that animates the scale when the recording flag changes.
struct DictateSpring {
    static constexpr double response = 0.3;
    static constexpr double dampingFraction = 0.825;
    static constexpr double recordingScale = 1.05;
};

struct StatusBadgeState {
    // The dot: the token, or the system green when `green`.
    ColourToken dot = ColourToken::tertiaryToken;
    bool green = false;
    // Upper-cased.
    std::string label;
    bool operator==(const StatusBadgeState&) const = default;
};
StatusBadgeState statusBadge(DictationState state, DictationReadiness readiness);

// What keeps an idle dictation from starting, as the badge names it ("Permissions
// needed"); "Ready to transcribe" when nothing does.
std::string readinessText(DictationReadiness readiness);

struct PanelFooterState {
    // "Auto-insert into " and the name, or one text alone: "Ready", or what keeps
    // dictation from starting.
    std::optional<std::string> prefix;
    std::string text;
    bool operator==(const PanelFooterState&) const = default;
};
// The footer tells what the badge tells: while idle and not ready, what keeps dictation
// from starting (nothing would be inserted anywhere); otherwise where the text goes, or
// "Ready".
PanelFooterState panelFooter(const std::optional<std::string>& appName, DictationState state = DictationState::idle(),
                             DictationReadiness readiness = DictationReadiness::ready);

// "Update available: 1.2" or "Update available".
std::string updateBannerText(const std::optional<std::string>& version);
inline constexpr std::string_view kInstallNow = "Install now";

// The three permissions each have a granted entry.
bool allPermissionsGranted(const PermissionsService& permissions);
// Whether the stored engine is "whisper".
bool whisperChosen(const platform::Defaults& defaults);
// The first shortcut of dictation, else of dictationToggle, else of dictationHold.
std::optional<Shortcut> primaryShortcut(const ShortcutStore& store);
std::optional<Shortcut> cancelShortcut(const ShortcutStore& store);

}  // namespace voxelle

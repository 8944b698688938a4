#pragma once
// The Shortcuts page: the shortcut style, the lists of the five dictation actions with
// their add and remove buttons, and the recorder request. While a request is open the
// event tap's suspend count is raised once, and lowered exactly once however the
// request ends. Additions and removals work on the store's current list at the moment of
// the click (so changes made elsewhere are kept), then the page's copy is reloaded.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Input/Shortcut.h"
#include "Voxelle/Input/ShortcutValidator.h"
#include "Voxelle/Settings/PageModel.h"
#include "Voxelle/Settings/SettingsKit.h"
#include "Voxelle/Settings/ShortcutRecorderModel.h"

namespace voxelle {

namespace ShortcutTexts {
inline constexpr std::string_view title = "Shortcuts";
inline constexpr std::string_view subtitle = "Configure how you trigger dictation.";
inline constexpr std::string_view styleHeader = "Shortcut style";
inline constexpr std::string_view splitCaption =
    "Two separate shortcuts: one you hold down to talk (release to insert), and a different one you press once to "
    "start hands-free recording and once more to stop.";
inline constexpr std::string_view combinedCaption =
    "One shortcut does both jobs: hold it down to talk and release to insert \u2014 or double-tap it to go hands-free, "
    "then tap once more to stop.";
inline constexpr std::string_view warning =
    "No dictation shortcut set \u2014 add one below, or you won't be able to start dictation.";
inline constexpr std::string_view differentWay = "Dictate a different way";
inline constexpr std::string_view differentWayText =
    "Optional. These shortcuts always use their own mode, whatever your default in General is \u2014 so you can "
    "choose how you talk as you press.";
inline constexpr std::string_view cancelDictation = "Cancel dictation";
inline constexpr std::string_view escapeCap = "Esc";
inline constexpr std::string_view mouseNote =
    "Voxelle reads mouse buttons straight from the mouse, so the middle button (wheel click), Back and Forward work "
    "in every app, like a keyboard key.";
inline constexpr std::string_view addKeyboard = "Add keyboard";
inline constexpr std::string_view addMouse = "Add mouse";
inline constexpr std::string_view removeName = "Remove shortcut";
inline constexpr std::string_view removeHelp = "Remove this shortcut";
}  // namespace ShortcutTexts

struct ShortcutRowState {
    Shortcut shortcut;
    // "computermouse.fill" tinted secondaryToken for a mouse button, else
    // "keyboard.fill" tinted primaryContainerToken.
    std::string badgeSymbol;
    ColourToken badgeTint = ColourToken::primaryContainerToken;
    // "Mouse" or "Keyboard".
    std::string kind;
    std::vector<std::string> caps;
    bool operator==(const ShortcutRowState&) const = default;
};

struct BindingSectionState {
    ShortcutAction action = ShortcutAction::dictation;
    std::string title;
    std::string caption;
    std::vector<ShortcutRowState> rows;
    // Both add buttons: off while a recorder is open or the list holds 4.
    bool addEnabled = true;
    bool operator==(const BindingSectionState&) const = default;
};

struct RecordingRequest {
    ShortcutAction action = ShortcutAction::dictation;
    CaptureMode mode = CaptureMode::keyboardOnly;
    // The action's raw value, a hyphen and the mode's name ("dictationHold-keyboardOnly").
    std::string id() const;
    bool operator==(const RecordingRequest&) const = default;
};

struct ShortcutSettingsState {
    SegmentedState style;
    std::string styleCaption;
    bool showWarning = false;
    // Combined: "dictation"; split: "dictationHold", "dictationToggle".
    std::vector<BindingSectionState> mainSections;
    // "dictationLivePreview", "dictationLiveType".
    std::vector<BindingSectionState> liveSections;
    std::optional<RecordingRequest> recording;
};

class ShortcutSettingsModel final : public PageModel {
public:
    static constexpr const char* styleKey = "dictationStyle";
    static constexpr std::size_t maxShortcuts = 4;

    explicit ShortcutSettingsModel(const SettingsServices& services);
    ~ShortcutSettingsModel() override;

    const ShortcutSettingsState& state() const { return state_; }

    // Reloads the lists from the store, then brings the windows forward.
    void shown() override;
    // Ends an open request (its suspension lowered once).
    void hidden() override;

    // Writes the style; a different value refreshes the bindings once.
    void setStyle(const std::string& raw);
    // An add button: raises the suspension and opens the recorder (nothing while one is open).
    void add(ShortcutAction action, CaptureMode mode);
    // The recorder's candidate for the open request: validated against the store's map,
    // appended to the store's current list when it passes.
    std::optional<ShortcutValidationError> capture(const Shortcut& candidate);
    // The recorder asked to close.
    void dismissRecorder();
    // The sheet went away (also when closed by other means).
    void sheetDismissed();
    // A row's remove button: the shortcut is removed by value from the store's current list.
    void remove(ShortcutAction action, const Shortcut& shortcut);

    // The page's copy of the lists.
    const ShortcutTable& bindings() const { return bindings_; }

private:
    void rebuild() override;
    BindingSectionState section(ShortcutAction action, std::string_view title, std::string_view caption) const;
    void reload();

    ShortcutTable bindings_;
    std::optional<RecordingRequest> recording_;
    std::optional<TapSuspension> suspension_;
    ShortcutSettingsState state_;
};

}  // namespace voxelle

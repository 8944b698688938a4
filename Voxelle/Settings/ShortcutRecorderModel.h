#pragma once
// The shortcut recorder: waits for the next key chord, modifier-only chord or mouse
// button, offers it as a candidate to its caller and closes on acceptance, Escape or
// "Cancel"; a refusal shows its sentence and waits for another try. The window side
// translates its events into the calls below and swallows them; diverted side buttons
// arrive through the coordinator's hook while the recorder is shown in a mode that takes
// mouse buttons.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Signal.h"
#include "Voxelle/Input/Shortcut.h"
#include "Voxelle/Input/ShortcutValidator.h"
#include "Voxelle/Settings/SettingsServices.h"

namespace voxelle {

enum class CaptureMode { any, keyboardOnly, mouseOnly };

std::string_view toRaw(CaptureMode mode);

struct ShortcutRecorderState {
    std::string title;
    std::string subtitle;
    // The subtitle shows the held modifiers rather than the guidance.
    bool subtitleIsChord = false;
    // The last refusal's sentence.
    std::optional<std::string> error;
    std::string cancelTitle = "Cancel";
};

class ShortcutRecorderModel {
public:
    using OnCapture = std::function<std::optional<ShortcutValidationError>(const Shortcut&)>;

    ShortcutRecorderModel(OnCapture onCapture, std::function<void()> onDismiss, CaptureMode mode,
                          RecorderCapture* capture);
    ~ShortcutRecorderModel();
    ShortcutRecorderModel(const ShortcutRecorderModel&) = delete;
    ShortcutRecorderModel& operator=(const ShortcutRecorderModel&) = delete;

    CaptureMode mode() const { return mode_; }
    // Whether mouse buttons are captured at all (every mode but keyboardOnly).
    bool capturesMouse() const { return mode_ != CaptureMode::keyboardOnly; }

    // The sheet is on screen: outside keyboardOnly the raw-button hook is installed and the
    // side buttons are diverted. Each presentation starts empty.
    void start();
    // The sheet left the screen: undoes what start() did.
    void stop();

    // The modifiers held now changed (the empty set once the last one went up). The first
    // modifier of a new chord clears the last refusal from the screen.
    //
    // A modifier-only chord is one in which nothing but modifiers went down from its first
    // modifier's press to its last modifier's release: once a key or a captured button went
    // down while modifiers were held, the modifiers still held (and any pressed before they
    // are all up) are no chord of their own, and their release offers nothing.
    void flagsChanged(ShortcutModifiers held);
    // A key went down with `modifiers` held.
    void keyDown(std::uint16_t keyCode, ShortcutModifiers modifiers);
    // The recorder stopped seeing the keyboard (another window took it): the modifiers
    // held now are forgotten without an offer, since their releases may never arrive.
    void abandonChord();
    // A mouse button other than left and right went down. False in keyboardOnly mode,
    // where the click is not captured and reaches the window.
    bool mouseDown(std::int64_t button, ShortcutModifiers modifiers);
    // A diverted side button, from the coordinator's hook.
    void rawButton(std::int64_t button);
    // The "Cancel" button.
    void cancel();

    ShortcutModifiers heldModifiers() const { return held_; }
    const ShortcutRecorderState& state() const { return state_; }
    platform::Signal<>& changed() { return changed_; }

    static std::string_view title(CaptureMode mode);
    static std::string_view guidance(CaptureMode mode);
    // Every sentence the refusal line can show, and the subtitle's longest chord: the view
    // keeps room for the largest of them, so that it keeps its size as they come and go.
    static std::vector<std::string> refusalSentences();
    static std::string longestChord();

private:
    void offer(const Shortcut& candidate);
    void rebuild();
    // A key or button went down while `modifiers` (its own) or others were held.
    void breakChord(ShortcutModifiers modifiers);

    OnCapture onCapture_;
    std::function<void()> onDismiss_;
    CaptureMode mode_;
    RecorderCapture* capture_;
    std::optional<RecorderCapture::Token> token_;
    // The union of the modifiers held during the current modifier-only chord.
    ShortcutModifiers held_;
    // The modifiers down now, as last reported.
    ShortcutModifiers down_;
    // A key or button went down during the modifiers held now: no modifier-only chord
    // until every modifier is up.
    bool broken_ = false;
    std::optional<ShortcutValidationError> error_;
    // The shortcut the error refused.
    Shortcut refused_;
    ShortcutRecorderState state_;
    platform::Signal<> changed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace voxelle

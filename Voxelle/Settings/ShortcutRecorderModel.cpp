/*
 * Turns the window's key, modifier and mouse events into candidate shortcuts, and keeps the state
 * the recorder sheet shows. Each handler either updates the modifier-only chord tracked in held_,
 * down_ and broken_, or builds a Shortcut and hands it to offer(). offer() asks onCapture_ for a
 * verdict: no refusal closes the recorder through onDismiss_, while a refusal is stored with its
 * candidate and shown. rebuild() derives the title, subtitle and error line from the mode, the
 * held chord and the last refusal, and changed_ is emitted after each visible change. start()
 * resets the chord tracking and, outside keyboardOnly, installs the raw-button hook; stop(), which
 * the destructor also runs, removes it.
 */
#include "Voxelle/Settings/ShortcutRecorderModel.h"

namespace voxelle {

std::string_view toRaw(CaptureMode mode) {
    switch (mode) {
        case CaptureMode::any: return "any";
        case CaptureMode::keyboardOnly: return "keyboardOnly";
        case CaptureMode::mouseOnly: return "mouseOnly";
    }
    // Reached only for a value outside the three listed, which then reads as "any".
    return "any";
}

std::string_view ShortcutRecorderModel::title(CaptureMode mode) {
    switch (mode) {
        case CaptureMode::any: return "Press a key combination or mouse button\u2026";
        case CaptureMode::keyboardOnly: return "Press the key combination you'd like to use\u2026";
        case CaptureMode::mouseOnly: return "Click the mouse button you want to assign\u2026";
    }
    return {};
}

std::string_view ShortcutRecorderModel::guidance(CaptureMode mode) {
    switch (mode) {
        case CaptureMode::any: return "Modifier-only shortcuts capture when you release the modifiers.";
        case CaptureMode::keyboardOnly:
            return "Choose a combination that isn't already used by your desktop or another app. Modifier-only "
                   "shortcuts capture when you release the modifiers.";
        case CaptureMode::mouseOnly:
            return "That's it \u2014 just click it. On a Logitech mouse the middle button (wheel click) is the most "
                   "dependable. Left and right click can't be used. You can hold a modifier key while clicking to "
                   "combine them.";
    }
    return {};
}

std::vector<std::string> ShortcutRecorderModel::refusalSentences() {
    std::vector<std::string> sentences;
    // The validation errors in a fixed order, each described without a refused shortcut; the two
    // reserved-key sentences follow them.
    for (auto e : {ShortcutValidationError::tooManyKeys, ShortcutValidationError::needsModifierOrMouseButton,
                   ShortcutValidationError::blockedSystemCombo, ShortcutValidationError::duplicate,
                   ShortcutValidationError::escapeReservedForCancel, ShortcutValidationError::tooManyShortcuts,
                   ShortcutValidationError::leftRightMouseExcluded})
        sentences.emplace_back(description(e));
    sentences.emplace_back(kPrintReserved);
    sentences.emplace_back(kAppsReserved);
    return sentences;
}

std::string ShortcutRecorderModel::longestChord() {
    using M = ShortcutModifiers;
    // All five modifier bits with a modifiers-only trigger give the widest chord the subtitle can
    // display.
    return Shortcut{{M::commandBit | M::optionBit | M::controlBit | M::shiftBit | M::functionBit},
                    Shortcut::Trigger::modifiersOnly()}
        .displayString();
}

ShortcutRecorderModel::ShortcutRecorderModel(OnCapture onCapture, std::function<void()> onDismiss, CaptureMode mode,
                                             RecorderCapture* capture)
    : onCapture_(std::move(onCapture)), onDismiss_(std::move(onDismiss)), mode_(mode), capture_(capture) {
    // The state is built here so the view has a title and guidance before start() runs.
    rebuild();
}

// Ends the raw-button hook while the model is still alive.
ShortcutRecorderModel::~ShortcutRecorderModel() { stop(); }

void ShortcutRecorderModel::start() {
    // Each presentation starts with no chord, no broken flag and no refusal.
    held_ = {};
    down_ = {};
    broken_ = false;
    error_.reset();
    // token_ keeps a second start() from installing a second hook; without a capture object, side
    // buttons never reach rawButton.
    if (capturesMouse() && capture_ && !token_) {
        // The callback holds only a weak reference to alive_, which dies with the model, so a
        // button arriving after destruction finds lock() empty and does nothing.
        std::weak_ptr<bool> alive = alive_;
        token_ = capture_->begin([this, alive](std::int64_t button) {
            if (alive.lock()) rawButton(button);
        });
    }
    rebuild();
    changed_.emit();
}

void ShortcutRecorderModel::stop() {
    if (token_ && capture_) capture_->end(*token_);
    token_.reset();
}

void ShortcutRecorderModel::flagsChanged(ShortcutModifiers held) {
    // down_ is recorded even while broken, because breakChord reads it to decide whether a later
    // key breaks the chord.
    down_ = held;
    if (broken_) {
        // What is left of a key chord (Alt still down after a refused Alt+Shift+Tab) is
        // no chord: it ends, with nothing offered, once the last modifier is up.
        if (held.empty()) broken_ = false;
        return;
    }
    if (!held.empty()) {
        // A new chord begins: the last refusal was about the one before it.
        if (held_.empty()) error_.reset();
        // held_ is a union, so Ctrl, then Shift, then Ctrl released leaves Ctrl+Shift, which is
        // offered only when Shift also goes up.
        held_ = held_ | held;
    } else if (!held_.empty()) {
        // The chord is copied and held_ cleared before offer(), so a refusal's rebuild shows
        // guidance rather than the old chord.
        const ShortcutModifiers chord = held_;
        held_ = {};
        if (mode_ != CaptureMode::mouseOnly) {
            offer({chord, Shortcut::Trigger::modifiersOnly()});
            return;
        }
    } else {
        // An empty report with nothing held changes nothing, so nothing is rebuilt or emitted.
        return;
    }
    rebuild();
    changed_.emit();
}

void ShortcutRecorderModel::breakChord(ShortcutModifiers modifiers) {
    // Modifiers held before the recorder opened reach it only through the event's own.
    if (!down_.empty() || !modifiers.empty()) broken_ = true;
    held_ = {};
}

void ShortcutRecorderModel::abandonChord() {
    // The sheet needs a rebuild only if a chord was being shown in the subtitle.
    const bool shown = !held_.empty();
    held_ = {};
    down_ = {};
    broken_ = false;
    if (!shown) return;
    rebuild();
    changed_.emit();
}

void ShortcutRecorderModel::keyDown(std::uint16_t keyCode, ShortcutModifiers modifiers) {
    // Only a bare Escape dismisses; Escape with modifiers continues as an ordinary key candidate.
    if (keyCode == kKeyCodeEscape && modifiers.empty()) {
        if (onDismiss_) onDismiss_();
        return;
    }
    const bool shown = !held_.empty();
    breakChord(modifiers);
    if (mode_ == CaptureMode::mouseOnly) {
        // Swallowed; the chord it broke leaves the subtitle.
        if (shown) {
            rebuild();
            changed_.emit();
        }
        return;
    }
    offer({modifiers, Shortcut::Trigger::key(keyCode)});
}

bool ShortcutRecorderModel::mouseDown(std::int64_t button, ShortcutModifiers modifiers) {
    // Returning false lets the window handle the click.
    if (!capturesMouse()) return false;
    breakChord(modifiers);
    offer({modifiers, Shortcut::Trigger::mouseButton(button)});
    return true;
}

void ShortcutRecorderModel::rawButton(std::int64_t button) {
    // Side buttons carry no modifiers of their own, so the chord breaks only if down_ reports
    // modifiers still held.
    breakChord({});
    offer({{}, Shortcut::Trigger::mouseButton(button)});
}

void ShortcutRecorderModel::cancel() {
    if (onDismiss_) onDismiss_();
}

void ShortcutRecorderModel::offer(const Shortcut& candidate) {
    // With no onCapture_, every candidate counts as accepted and the recorder closes.
    const auto refusal = onCapture_ ? onCapture_(candidate) : std::nullopt;
    if (!refusal) {
        if (onDismiss_) onDismiss_();
        return;
    }
    error_ = refusal;
    // refused_ is kept so the error sentence can name the shortcut it refused.
    refused_ = candidate;
    rebuild();
    changed_.emit();
}

void ShortcutRecorderModel::rebuild() {
    ShortcutRecorderState s;
    s.title = std::string(title(mode_));
    s.subtitleIsChord = !held_.empty();
    s.subtitle = s.subtitleIsChord ? Shortcut{held_, Shortcut::Trigger::modifiersOnly()}.displayString()
                                   : std::string(guidance(mode_));
    if (error_) s.error = std::string(description(*error_, refused_));
    state_ = std::move(s);
}

}  // namespace voxelle

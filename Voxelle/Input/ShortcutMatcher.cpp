/*
 * Turns each input event into a MatchDecision: an optional trigger signal and whether the event is
 * swallowed. The classify methods share three pieces of state: the one binding held down, a flag
 * that swallows Escape until its release, and the extra presses swallowed while another binding
 * was held. The releases of those extra presses are swallowed in turn. A binding goes down on its
 * press and up on its matching release, and clearHoldState drops all three.
 */
#include "Voxelle/Input/ShortcutMatcher.h"

#include <algorithm>

namespace voxelle {

namespace {
// Shorthands for the decision shapes; down and up carry the binding's trigger mode and dictation
// mode into the signal.
constexpr MatchDecision pass() { return {std::nullopt, false}; }
constexpr MatchDecision swallowOnly() { return {std::nullopt, true}; }
MatchDecision down(const DictationBinding& b, bool swallow) {
    return {TriggerSignal::dictationDown(b.mode, b.dictationMode), swallow};
}
MatchDecision up(const DictationBinding& b, bool swallow) {
    return {TriggerSignal::dictationUp(b.mode, b.dictationMode), swallow};
}
}  // namespace

std::string TriggerSignal::description() const {
    switch (kind) {
        case Kind::dictationDown:
            return "dictationDown(" + std::string(toRaw(mode)) + ", " + std::string(toRaw(dictationMode)) + ")";
        case Kind::dictationUp:
            return "dictationUp(" + std::string(toRaw(mode)) + ", " + std::string(toRaw(dictationMode)) + ")";
        case Kind::cancelPressed: return "cancelPressed";
    }
    return {};
}

void ShortcutMatcher::clearHoldState() {
    heldBinding_.reset();
    swallowingEscapeUp_ = false;
    swallowedExtraTriggers_.clear();
}

bool ShortcutMatcher::cancelHasPlainEscape() const {
    return std::any_of(cancelShortcuts.begin(), cancelShortcuts.end(),
                       [](const Shortcut& s) { return s.modifiers.empty() && s.trigger.isKey(kKeyCodeEscape); });
}

// Keeps the list free of duplicates, so one release removes the only entry.
void ShortcutMatcher::rememberSwallowed(const Shortcut& s) {
    if (std::find(swallowedExtraTriggers_.begin(), swallowedExtraTriggers_.end(), s) == swallowedExtraTriggers_.end())
        swallowedExtraTriggers_.push_back(s);
}

MatchDecision ShortcutMatcher::classifyKeyDown(const TapEvent& e, bool isRepeat) {
    // Escape cancels only while a dictation is active; otherwise it belongs to the app.
    if (e.keyCode == kKeyCodeEscape && e.modifiers.empty() && cancelHasPlainEscape()) {
        // Another press or repeat before Escape's release is swallowed too, even if the dictation
        // has ended meanwhile.
        if (swallowingEscapeUp_) return swallowOnly();
        if (!dictationActive) return pass();
        swallowingEscapeUp_ = true;
        // Only the first press sends cancel; repeats are swallowed without a signal.
        if (!isRepeat) return {TriggerSignal::cancelPressed(), true};
        return swallowOnly();
    }

    // Any key pressed while a modifier-only chord is held ends the chord; the key
    // itself goes to the application.
    if (heldBinding_ && heldBinding_->shortcut.trigger.kind == Shortcut::TriggerKind::modifiersOnly) {
        // The key that breaks the chord is not matched against bindings in this same event.
        auto released = *heldBinding_;
        heldBinding_.reset();
        return up(released, false);
    }

    // Keys need an exact modifier match: Alt+Space does not fire on Alt+Shift+Space.
    auto it = std::find_if(dictationBindings.begin(), dictationBindings.end(), [&](const DictationBinding& b) {
        return b.shortcut.trigger.isKey(e.keyCode) && b.shortcut.modifiers == e.modifiers;
    });
    if (it == dictationBindings.end()) return pass();

    if (!heldBinding_) {
        heldBinding_ = *it;
        return down(*it, true);
    }
    // A fresh press of the held binding with no release seen sends down again.
    if (*heldBinding_ == *it) {
        if (isRepeat) return swallowOnly();
        return down(*it, true);
    }
    // A different binding pressed while one is held is swallowed and remembered, so its key-up is
    // swallowed too rather than reaching the application alone.
    rememberSwallowed(Shortcut{e.modifiers, Shortcut::Trigger::key(e.keyCode)});
    return swallowOnly();
}

MatchDecision ShortcutMatcher::classifyKeyUp(const TapEvent& e) {
    if (swallowingEscapeUp_ && e.keyCode == kKeyCodeEscape) {
        swallowingEscapeUp_ = false;
        return swallowOnly();
    }
    // Matches on key code only, so releasing Alt before Space still ends an Alt+Space hold.
    if (heldBinding_ && heldBinding_->shortcut.trigger.isKey(e.keyCode)) {
        auto released = *heldBinding_;
        heldBinding_.reset();
        return up(released, true);
    }
    auto it = std::find_if(swallowedExtraTriggers_.begin(), swallowedExtraTriggers_.end(),
                           [&](const Shortcut& s) { return s.trigger.isKey(e.keyCode); });
    if (it != swallowedExtraTriggers_.end()) {
        swallowedExtraTriggers_.erase(it);
        return swallowOnly();
    }
    return pass();
}

// Modifier events are never swallowed. For a Ctrl+Alt chord (6), pressing Ctrl gives 4 and passes.
// Adding Alt gives 6 and sends down. Releasing Alt drops to 4, which no longer contains 6, and
// sends up.
MatchDecision ShortcutMatcher::classifyFlagsChanged(const TapEvent& e) {
    if (heldBinding_) {
        const auto& s = heldBinding_->shortcut;
        // Modifier changes never end a key or mouse hold; only the trigger's release does.
        if (s.trigger.kind != Shortcut::TriggerKind::modifiersOnly) return pass();
        if (e.modifiers.contains(s.modifiers)) return pass();
        auto released = *heldBinding_;
        heldBinding_.reset();
        return up(released, false);
    }
    auto it = std::find_if(dictationBindings.begin(), dictationBindings.end(), [&](const DictationBinding& b) {
        return b.shortcut.trigger.kind == Shortcut::TriggerKind::modifiersOnly && !b.shortcut.modifiers.empty() &&
               b.shortcut.modifiers == e.modifiers;
    });
    if (it == dictationBindings.end()) return pass();
    heldBinding_ = *it;
    return down(*it, false);
}

MatchDecision ShortcutMatcher::classifyMouseDown(const TapEvent& e) {
    auto it = std::find_if(dictationBindings.begin(), dictationBindings.end(), [&](const DictationBinding& b) {
        // Mouse bindings need only their modifiers to be present, so Alt + button 3 also fires
        // with Alt+Shift held.
        return b.shortcut.trigger.isMouseButton(e.buttonNumber) && e.modifiers.contains(b.shortcut.modifiers);
    });
    if (it == dictationBindings.end()) return pass();
    if (heldBinding_ && !(*heldBinding_ == *it)) {
        rememberSwallowed(Shortcut{it->shortcut.modifiers, Shortcut::Trigger::mouseButton(e.buttonNumber)});
        return swallowOnly();
    }
    heldBinding_ = *it;
    return down(*it, true);
}

MatchDecision ShortcutMatcher::classifyMouseUp(const TapEvent& e) {
    if (heldBinding_ && heldBinding_->shortcut.trigger.isMouseButton(e.buttonNumber)) {
        auto released = *heldBinding_;
        heldBinding_.reset();
        return up(released, true);
    }
    // Releases of buttons swallowed in classifyMouseDown are swallowed here and forgotten.
    auto it = std::find_if(swallowedExtraTriggers_.begin(), swallowedExtraTriggers_.end(),
                           [&](const Shortcut& s) { return s.trigger.isMouseButton(e.buttonNumber); });
    if (it != swallowedExtraTriggers_.end()) {
        swallowedExtraTriggers_.erase(it);
        return swallowOnly();
    }
    return pass();
}

}  // namespace voxelle

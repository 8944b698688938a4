#pragma once
// The decision logic behind the input tap: for one event, which trigger signal it
// produces (if any) and whether it must be swallowed. Remembers the one binding held
// down, swallows the releases of everything whose press it swallowed, and lets a plain
// Escape cancel only while a dictation is active. No clock, no threads: the tap owns
// one instance behind its lock.
#include <cstdint>
#include <optional>
#include <vector>

#include "Voxelle/Input/Shortcut.h"
#include "Voxelle/Input/TriggerSignal.h"

namespace voxelle {

// The matcher's view of one event.
struct TapEvent {
    std::uint16_t keyCode = 0;
    std::int64_t buttonNumber = 0;
    ShortcutModifiers modifiers;
};

struct MatchDecision {
    std::optional<TriggerSignal> signal;
    bool swallow = false;

    bool operator==(const MatchDecision&) const = default;
};

class ShortcutMatcher {
public:
    std::vector<DictationBinding> dictationBindings;  // searched in order; the first match wins
    std::vector<Shortcut> cancelShortcuts;
    bool dictationActive = false;                     // true while a dictation records or transcribes

    MatchDecision classifyKeyDown(const TapEvent& event, bool isRepeat);
    MatchDecision classifyKeyUp(const TapEvent& event);
    MatchDecision classifyFlagsChanged(const TapEvent& event);
    MatchDecision classifyMouseDown(const TapEvent& event);
    MatchDecision classifyMouseUp(const TapEvent& event);

    // Forgets the held binding, the Escape release and the swallowed extra presses.
    void clearHoldState();

    const std::optional<DictationBinding>& heldBinding() const { return heldBinding_; }
    bool swallowingEscapeUp() const { return swallowingEscapeUp_; }
    const std::vector<Shortcut>& swallowedExtraTriggers() const { return swallowedExtraTriggers_; }

private:
    bool cancelHasPlainEscape() const;
    void rememberSwallowed(const Shortcut& s);

    std::optional<DictationBinding> heldBinding_;
    bool swallowingEscapeUp_ = false;
    std::vector<Shortcut> swallowedExtraTriggers_;  // a set: no duplicates
};

}  // namespace voxelle

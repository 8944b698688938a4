#pragma once
// What the shortcut matcher reports: a dictation binding pressed or released, or the
// cancel shortcut pressed. Times on the trigger road are seconds of the monotonic
// clock, read when an event is classified; deadline checks read the same clock.
#include <string>

#include "Platform/Core/Clock.h"
#include "Voxelle/Input/Shortcut.h"

namespace voxelle {

struct TriggerSignal {
    enum class Kind { dictationDown, dictationUp, cancelPressed };

    Kind kind = Kind::cancelPressed;
    // The matched binding's modes; meaningful for dictationDown and dictationUp.
    TriggerMode mode = TriggerMode::combined;
    DictationMode dictationMode = DictationMode::standard;

    static constexpr TriggerSignal dictationDown(TriggerMode m, DictationMode d) { return {Kind::dictationDown, m, d}; }
    static constexpr TriggerSignal dictationUp(TriggerMode m, DictationMode d) { return {Kind::dictationUp, m, d}; }
    static constexpr TriggerSignal cancelPressed() { return {Kind::cancelPressed, TriggerMode::combined, DictationMode::standard}; }

    constexpr bool operator==(const TriggerSignal& o) const {
        if (kind != o.kind) return false;
        return kind == Kind::cancelPressed || (mode == o.mode && dictationMode == o.dictationMode);
    }

    // e.g. "dictationDown(combined, standard)", "cancelPressed".
    std::string description() const;
};

// The current time of `clock` in seconds, as carried by signals and compared with the
// tap-window deadline.
inline double triggerSeconds(const platform::Clock& clock) {
    return platform::toSeconds(clock.now().time_since_epoch());
}

}  // namespace voxelle

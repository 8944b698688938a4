#pragma once
// Live typing output: posting incremental edits as synthetic keystrokes, and the guard
// that stops live typing when a secure field is involved or the focus moves away from
// the field the utterance began in. Log category "LiveTypist".
#include <cstddef>
#include <memory>
#include <string>

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Core/Task.h"
#include "Voxelle/Core/DictationTypes.h"

namespace platform {
class EventPoster;
class EventSource;
}  // namespace platform

namespace voxelle {

class FocusedFieldDetector;

struct LiveTypist {
    // Text is typed in pieces of at most this many characters per keyboard event.
    static constexpr std::size_t chunkCharacters = 20;

    // Posts `edit`: one Delete key press (virtual key 51) per backspace, then the
    // insertion in pieces on virtual key 0, every event from a source carrying the
    // synthetic-event marker. True when every event was posted (or the edit is empty);
    // false when events may not be posted (`trusted` false: logged), no source opens, or
    // any key event cannot be made or posted (whatever could be posted before that stays
    // posted; the text stops at the first piece that could not be posted).
    static bool apply(const TextEdit& edit, platform::EventPoster& poster, bool trusted);

private:
    static bool postText(const std::string& text, platform::EventSource& source);
};

// Used on the main thread only.
class FocusedFieldLiveGuard final : public LiveTypingFieldGuard {
public:
    FocusedFieldLiveGuard(std::shared_ptr<FocusedFieldDetector> detector,
                          std::shared_ptr<platform::AccessibilitySystem> system);

    // Clears the anchor; false with secure input on or a secure field focused; else
    // anchors the focused element (possibly none) and answers true.
    platform::Task<bool> beginUtterance() override;
    // False with secure input on; true without an anchor or without a focused element;
    // otherwise whether the focused element is still the anchor.
    platform::Task<bool> allowsTyping() override;

    const platform::AXElementRef& anchor() const { return anchor_; }

private:
    std::shared_ptr<FocusedFieldDetector> detector_;
    std::shared_ptr<platform::AccessibilitySystem> system_;
    platform::AXElementRef anchor_;
};

}  // namespace voxelle

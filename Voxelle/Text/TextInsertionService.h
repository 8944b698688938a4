#pragma once
// Places a finished transcript into the user's application: by a synthetic paste, by an
// accessibility write when events may not be posted, or on the clipboard with a notice;
// never into secure input. Every operation it performs is one of eight injected ones.
#include <functional>
#include <memory>
#include <string>

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Voxelle/Text/ClipboardFallback.h"
#include "Voxelle/Text/FocusedFieldDetector.h"
#include "Voxelle/Text/InsertionResult.h"

namespace platform {
class Clipboard;
class EventPoster;
class NotificationCenter;
}  // namespace platform

namespace voxelle {

// Used on the main thread only: callers on another executor hop there first.
class TextInsertionService {
public:
    struct Dependencies {
        std::function<FocusedFieldDetector::Finding()> detect;
        std::function<bool()> isSecureInputActive;
        std::function<bool()> canPostEvents;
        std::function<bool(const std::string& text, const platform::AXElementRef& element)> axInsert;
        // False when the paste keystroke could not be posted (nothing was pasted).
        std::function<platform::Task<bool>(std::string text)> paste;
        std::function<platform::Task<void>(std::string text, ClipboardFallback::Reason reason)> fallback;
        // Called by the owner around each recording, never by insert().
        std::function<void()> prepareClipboard;
        std::function<void()> releaseClipboard;
    };

    // The desktop the live service works on.
    struct Desktop {
        std::shared_ptr<platform::AccessibilitySystem> accessibility;
        std::shared_ptr<platform::Clipboard> clipboard;
        std::shared_ptr<platform::EventPoster> events;
        std::shared_ptr<platform::NotificationCenter> notifications;
        platform::Clock* clock = &platform::Clock::system();
        platform::MainQueue* mainQueue = nullptr;
    };

    explicit TextInsertionService(Dependencies dependencies);

    // Routes the text and returns where it went. Never fails.
    platform::Task<InsertionResult> insert(std::string text);

    const Dependencies& dependencies() const { return dependencies_; }

    // The service over the real operations: a focused-field detector, one paste inserter
    // (100 ms before the keystroke, restore 8 s after it) shared by paste,
    // prepareClipboard and releaseClipboard, and a clipboard fallback.
    static TextInsertionService live(const Desktop& desktop);

private:
    Dependencies dependencies_;
};

}  // namespace voxelle

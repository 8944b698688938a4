#pragma once
// What the panel, the main window and the Home and History pages stand on: the
// program's long-lived objects and the coordinator's published state and actions, handed
// in by the program (or a test).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Core/Signal.h"
#include "Voxelle/Core/DictationReadiness.h"
#include "Voxelle/Core/DictationTypes.h"

namespace platform {
class Clock;
class Defaults;
class MainQueue;
}  // namespace platform

namespace voxelle {

// The problem report's one title, in the panel's menu and the main window's sidebar.
inline constexpr const char* kReportProblemTitle = "Report a Problem\u2026";

class MainWindowRoute;
class ObjectStore;
class PermissionsService;
class ShortcutStore;
class UpdaterViewModel;

struct WindowsServices {
    platform::Defaults* defaults = nullptr;
    platform::Clock* clock = nullptr;
    platform::MainQueue* mainQueue = nullptr;
    std::shared_ptr<ObjectStore> store;
    PermissionsService* permissions = nullptr;
    MainWindowRoute* route = nullptr;
    UpdaterViewModel* updater = nullptr;
    ShortcutStore* shortcutStore = nullptr;

    // The coordinator's published state, read now.
    std::function<DictationState()> dictationState;
    std::function<float()> audioLevel;
    std::function<bool()> tapRunning;
    std::function<std::optional<std::string>()> frontmostAppName;
    // Emitted after any change of the coordinator's published state.
    platform::Signal<>* coordinatorChanged = nullptr;
    // The coordinator's actions.
    std::function<void()> toggleDictation;
    std::function<void()> rescheduleDeadline;
    std::function<void()> startIfPermitted;
    std::function<void(std::optional<std::string>)> setStatusMessage;
    // The Logi Options+ agent: running now, and its stop (completion: whether it is gone).
    std::function<bool()> agentRunning;
    std::function<void(std::function<void(bool)>)> stopAgent;
    // Whether dictation can run now.
    std::function<DictationReadiness()> readiness;
    // Inserts a text into the focused field, as a dictation would.
    std::function<void(const std::string&)> insertText;
    // Clears the clipboard, then puts the plain text on it.
    std::function<void(const std::string&)> copyText;

    // Opens a window by identifier ("main", "onboarding", "audio-debug") and brings the
    // program to the front.
    std::function<void(const std::string&)> openWindow;
    std::function<void()> reportProblem;
    std::function<void()> quit;

    // The version line's parts; empty reads the program's own version.
    std::string marketingVersion;
    std::string buildVersion;
    // The ICU locale of dates and numbers; empty is the process's own.
    std::string locale;
};

}  // namespace voxelle

#pragma once
// The one object that owns the dictation system. It is built by the program's
// composition root (Voxelle/App), which hands it the services it stands on; constructing
// it builds and wires every dictation component over them, in order: the floating bar,
// the shortcut store, the agent monitor, the event tap, the HID++ listener over its
// diversion ledger, the press-pattern handling, the recorder, the transcript history,
// the live partial transcriber, the live-typing field guard, the controller, and last
// the model warmer.
//
// At run time trigger signals become press-pattern transitions, each resulting command
// becomes one controller operation appended to a chain that runs them strictly one after
// another, and the controller's events come back to be applied to the published state,
// the clipboard snapshot, the history and the event tap's matcher. Everything here runs
// on the main queue; callbacks arriving elsewhere hop to it, and every callback
// installed on a component holds the coordinator weakly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Signal.h"
#include "Voxelle/Core/DictationTypes.h"
#include "Voxelle/Core/TranscriptionEngine.h"
#include "Voxelle/Input/TriggerSignal.h"

namespace platform {
class CaptureSystem;
class Defaults;
class EventPoster;
class EventTap;
class HidManager;
}  // namespace platform

namespace voxelle {

class AudioRecorder;
class DictationController;
struct DictationEvent;
class EventTapManager;
class HIDPlusPlusMouseListener;
class LogiOptionsAgentMonitor;
class ObjectStore;
class ShortcutStore;
class TextInsertionService;
struct TriggerDetector;

// What the floating bar shows while a dictation records or transcribes.
struct FlowBarView {
    DictationState state;
    float audioLevel = 0;
    double elapsed = 0;
    std::string partialTranscript;
    bool holdOverdue = false;
    PreviewDisplay previewDisplay = PreviewDisplay::compact;
    // What just went wrong (the controller's failure sentence), shown for a few seconds,
    // also once the dictation is back to idle; empty when nothing did.
    std::string failure;

    bool operator==(const FlowBarView&) const = default;
};

// The floating bar as the coordinator drives it: shown or updated with a view, or hidden.
class FlowBarController {
public:
    virtual ~FlowBarController() = default;
    virtual void show(const FlowBarView& view) = 0;
    virtual void hide() = 0;
};

class DictationCoordinator {
public:
    static constexpr const char* tapPermissionMessage =
        "Shortcuts need access to input devices — grant it in the setup window.";
    static constexpr const char* ownBundleIdentifier = "com.voxelle.mac";
    static constexpr double holdOverdueSeconds = 25;
    // How long the floating bar shows a failure.
    static constexpr double failureSeconds = 4;
    static constexpr double liveCadenceSeconds = 0.25;

    // The status sentence shown for an insertion result.
    static std::string_view statusSentence(InsertionResult result);

    // What the coordinator builds on: the program's services, made and owned by the
    // program's composition root, which outlive the coordinator. Every field is
    // required; the constructor throws std::invalid_argument naming the first one that
    // is missing. The coordinator takes over the event tap and the HID manager.
    struct Services {
        // The main thread.
        platform::MainQueue* mainQueue = nullptr;
        platform::Clock* clock = nullptr;
        // The user's settings.
        platform::Defaults* defaults = nullptr;

        // The desktop: the accessibility tree (focused field, secure input, the
        // frontmost application) and key posting for live typing.
        std::shared_ptr<platform::AccessibilitySystem> accessibility;
        std::shared_ptr<platform::EventPoster> events;

        // The system-wide input tap and the HID manager of the side buttons.
        std::unique_ptr<platform::EventTap> eventTap;
        std::unique_ptr<platform::HidManager> hidManager;
        // The process name of the mouse vendor's agent. Empty: none is watched for. The
        // vendor's agent ("com.logi.cp-dev-mgr") has no Linux build and never runs here, so
        // the program watches for nothing and never warns about it; tests name their own.
        std::string logiAgentProcessName;

        // The audio layer and the queue that prepares the next capture.
        platform::CaptureSystem* capture = nullptr;
        platform::Executor* audioPrepareQueue = nullptr;
        // Names of the wake and session-activation notifications, on the main queue, for
        // the recorder and the model warmer.
        platform::Signal<std::string>* workspaceNotifications = nullptr;
        // Activations of applications, on the main queue.
        platform::Signal<std::optional<platform::RunningApplication>>* applicationActivated = nullptr;

        // Text insertion (also used by the history page to paste a record again).
        std::shared_ptr<TextInsertionService> insertionService;
        // The object store of the vocabulary, the snippets and the history.
        std::shared_ptr<ObjectStore> container;
        // The caret context, read on the main queue.
        std::function<CaretContext()> caretContext;

        // The engine of the stored choice, read at each call.
        EngineProvider engineProvider;
        // Whether the chosen engine's models are on disk, read at each call.
        std::function<bool()> modelsOnDisk;
        // The engine of the live partials.
        std::shared_ptr<TranscriptionEngine> liveEngine;

        // The floating bar.
        std::shared_ptr<FlowBarController> flowBar;
    };

    // Builds and wires everything, on the main queue.
    explicit DictationCoordinator(Services services);
    // Destroy it on the main queue.
    ~DictationCoordinator();
    DictationCoordinator(const DictationCoordinator&) = delete;
    DictationCoordinator& operator=(const DictationCoordinator&) = delete;

    // ---- published state (main queue); `changed` is emitted after every change
    DictationState dictationState() const;
    const std::string& lastTranscript() const;
    const std::optional<std::string>& statusMessage() const;
    bool tapRunning() const;
    float audioLevel() const;
    const std::string& partialTranscript() const;
    const std::optional<std::string>& frontmostAppName() const;
    // The long-hold hint is showing.
    bool holdOverdue() const;
    platform::Signal<>& changed();

    // ---- operations
    // Rebuilds the event tap's bindings and the diverted mouse controls from the settings.
    void refreshBindings();
    // Starts the event tap unless it runs, and publishes the outcome.
    void startIfPermitted();
    // Publishes a status sentence of the views' own (none clears it).
    void setStatusMessage(std::optional<std::string> message);
    // Starts a hands-free dictation (not within 0.75 s of the last one's end) or stops the
    // recording; ignored while transcribing or inserting.
    void toggleDictation();
    // Re-arms or clears the tap-window deadline.
    void rescheduleDeadline();
    // One trigger signal with the time it was classified (what the tap's callback runs).
    void handleTriggerSignal(const TriggerSignal& signal, double time);
    // Applies one controller event with its sequence number (what the controller's event
    // callback runs on the main queue). A state change whose number is not above the last
    // applied one is dropped with all its effects; the other events apply as they come.
    void apply(const DictationEvent& event, std::int64_t seq);
    // The hook the shortcut recorder sets while it waits for a mouse button.
    void setOnRawMouseButtonForRecording(std::function<void(std::int64_t)> hook);

    // ---- components
    ShortcutStore& shortcutStore();
    LogiOptionsAgentMonitor& logiAgentMonitor();
    EventTapManager& tapManager();
    HIDPlusPlusMouseListener& hidPlusPlusListener();
    TextInsertionService& insertionService();
    AudioRecorder& recorder();
    DictationController& controller();
    const TriggerDetector& detector() const;
    // Controller operations appended and not yet finished.
    std::size_t pendingOperations() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace voxelle

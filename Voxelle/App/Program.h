#pragma once
// The program's one composition root. It makes and owns the services (the settings, the
// log, the HTTP session of the model hub, the model folders and the download manager,
// audio capture, the engine registry, the object store, the input tap and the HID
// manager, text insertion over the desktop) and builds the dictation coordinator over
// them. The application shell hosts one Program; a test builds one (or several side by
// side) with services of its own, so that nothing of one program reaches another.
//
// The desktop ends (clipboard, accessibility, key posting, notices, the floating bar)
// come from the shell; every other service the caller leaves empty is the program's
// own. Make, use and destroy a Program on its main queue; destroy it while dictation is
// idle (an inference still running on a worker thread would outlive its engine).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Core/Signal.h"
#include "Voxelle/Core/TranscriptionEngines.h"

namespace platform {
class CaptureSystem;
class Clipboard;
class Clock;
class Defaults;
class EventPoster;
class EventTap;
class Executor;
class HidManager;
class HttpSession;
class LogSink;
class MainQueue;
class NotificationCenter;
class SerialExecutor;
}  // namespace platform

namespace voxelle {

class CaretContextReader;
class DictationCoordinator;
class FlowBarController;
class ModelDownloadManager;
class ObjectStore;
class TextInsertionService;

class Program {
public:
    // What the shell brings of the desktop. Every field is required.
    struct Desktop {
        std::shared_ptr<platform::AccessibilitySystem> accessibility;
        std::shared_ptr<platform::EventPoster> events;
        std::shared_ptr<platform::Clipboard> clipboard;
        std::shared_ptr<platform::NotificationCenter> notifications;
        std::shared_ptr<FlowBarController> flowBar;
    };

    // The program's services. The main queue and the desktop are required; every other
    // field left empty is made (or, for the process's own settings and audio layer,
    // taken) by the program.
    struct Services {
        // The main thread: the shell's event loop, or the test's queue.
        platform::MainQueue* mainQueue = nullptr;
        Desktop desktop;

        // The system clock.
        platform::Clock* clock = nullptr;
        // The process's settings file (Defaults::shared()).
        std::shared_ptr<platform::Defaults> defaults;
        // The machine's audio (CaptureSystem::shared()).
        std::shared_ptr<platform::CaptureSystem> capture;
        // The program's own serial queue "com.voxelle.audio.prepare".
        platform::Executor* audioPrepareQueue = nullptr;
        // The evdev tap over /dev/input and /dev/uinput.
        std::unique_ptr<platform::EventTap> eventTap;
        // hidapi over hidraw, on the node that carries the HID++ reports 0x10 and 0x11.
        std::unique_ptr<platform::HidManager> hidManager;
        // The process name of the mouse vendor's agent. Empty: none is watched for. The
        // vendor's agent ("com.logi.cp-dev-mgr") has no Linux build and never runs here, so
        // the program watches for nothing and never warns about it; tests name their own.
        std::string logiAgentProcessName;

        // The object store file: "Voxelle.store" in the "Voxelle" folder of the data home.
        std::optional<std::filesystem::path> storeFile;
        // The engines' model folders: TranscriptionEngines::ModelFolders::standard().
        std::optional<TranscriptionEngines::ModelFolders> modelFolders;
        // One engine that dictation uses whatever the stored choice, with its models
        // counted as present; empty: the registry's engine of the stored choice.
        std::shared_ptr<TranscriptionEngine> engine;
    };

    // Makes the services and then the coordinator, which starts the dictation system.
    // Throws std::invalid_argument without the main queue or a desktop end.
    explicit Program(Services services);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    platform::MainQueue& mainQueue() const;
    platform::Clock& clock() const;
    platform::Defaults& defaults() const;
    // The log every logger of the process writes to (platform::logSink(), made on first
    // use: in the program, here).
    const std::shared_ptr<platform::LogSink>& log() const;
    // The hub session every model download goes through (DownloadUtils::sharedSession()).
    platform::HttpSession& http() const;
    platform::CaptureSystem& capture() const;
    const Desktop& desktop() const;
    // Names of the wake and session-activation notifications; the shell emits them on
    // the main queue.
    platform::Signal<std::string>& workspaceNotifications();
    // Activations of applications; the shell emits them on the main queue.
    platform::Signal<std::optional<platform::RunningApplication>>& applicationActivated();

    TranscriptionEngines& engines() const;
    ModelDownloadManager& downloads() const;
    const std::shared_ptr<ObjectStore>& container() const;
    TextInsertionService& insertionService() const;
    const CaretContextReader& caretContextReader() const;
    DictationCoordinator& coordinator() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace voxelle

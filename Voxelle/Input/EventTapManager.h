#pragma once
// Watches every key, modifier and extra-mouse-button event of the session through the
// system-wide input tap, asks the shortcut matcher what each event means, swallows the
// events that belong to a shortcut, and hands the resulting trigger signals with their
// time to the main queue. Mouse-button edges that arrive by another road (the HID++
// side buttons) go through the same matcher. The matcher and the suspend count sit
// behind one lock shared by the tap thread, the HID++ thread and the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Input/EventTap.h"
#include "Voxelle/Input/ShortcutMatcher.h"
#include "Voxelle/Input/TriggerSignal.h"

namespace voxelle {

class EventTapManager {
public:
    // With no tap given, the evdev tap over /dev/input and /dev/uinput.
    explicit EventTapManager(platform::MainQueue& mainQueue, platform::Clock& clock = platform::Clock::system(),
                             std::unique_ptr<platform::EventTap> tap = nullptr);
    // Stops the tap.
    ~EventTapManager();
    EventTapManager(const EventTapManager&) = delete;
    EventTapManager& operator=(const EventTapManager&) = delete;

    // Set by the owner before start(); always invoked on the main queue.
    void setOnSignal(std::function<void(const TriggerSignal&, double time)> callback);
    // Invoked on the main queue after the tap lost events and resumed: a release may
    // have been missed.
    void setOnTapRecovered(std::function<void()> callback);

    // Starts the tap. True when it runs (also when it already ran); false when the
    // system refused it (no permission to read or create input devices); a later call
    // tries again.
    bool start();
    // Stops the tap and its thread.
    void stop();
    bool isRunning() const;
    // Whether start() would succeed now (true while running): the tap's own test, which
    // the setup window's input-monitoring probe uses too.
    bool canStart() const;

    // Replaces the bindings and cancel shortcuts and clears the hold state. Any thread.
    void updateBindings(std::vector<DictationBinding> dictation, std::vector<Shortcut> cancel);
    // True while a dictation records or transcribes: a plain Escape then cancels.
    void setDictationActive(bool active);
    // While suspended (the shortcut recorder is open) no event is classified.
    void suspend();
    void resume();
    int suspendCount() const;

    // A press (down) or release of `buttonNumber` with no modifiers, classified as a
    // tapped extra-button event would be; posts nothing to the system. Any thread.
    void injectSyntheticMouseEvent(bool down, std::int64_t buttonNumber);

    // The tap callback: classifies one event on the tap thread.
    platform::TapVerdict handleEvent(const platform::InputEvent& event);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<platform::EventTap> tap_;
    bool isRunning_ = false;
};

}  // namespace voxelle

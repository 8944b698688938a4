#pragma once
// Keeps the chosen engine's model warm: asks the engine to warm up at launch, when the
// machine wakes and when the user's session becomes active again, but only while
// dictation is idle; never two warm-ups at once; cancelled as soon as a dictation starts
// (the coordinator calls cancel() when its state becomes recording or transcribing).
//
// Everything runs on the main queue; the awaited warmUp() runs on the engine's own
// executor. The warmer lives as long as its owner (the coordinator): destroying it ends
// an unfinished warm-up, so it must not go while the engine is running one on another
// thread. Log category "Transcription".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Core/Executor.h"
#include "Platform/Core/Signal.h"
#include "Voxelle/Core/TranscriptionEngine.h"

namespace voxelle {

// The workspace notifications the warmer and the recorder follow, by name.
struct WorkspaceNotifications {
    static constexpr const char* didWake = "NSWorkspaceDidWakeNotification";
    static constexpr const char* sessionDidBecomeActive = "NSWorkspaceSessionDidBecomeActiveNotification";
};

class ModelWarmer {
public:
    // `engineProvider` gives the engine to warm at each warm-up; `isIdle` tells whether
    // a warm-up may start; `workspaceNotifications` carries the names of the workspace
    // notifications on the main queue (the program's stream, emitted by the shell) and
    // must outlive the warmer. Nothing happens until start().
    ModelWarmer(platform::Executor& mainQueue, EngineProvider engineProvider, std::function<bool()> isIdle,
                platform::Signal<std::string>& workspaceNotifications);
    ~ModelWarmer();
    ModelWarmer(const ModelWarmer&) = delete;
    ModelWarmer& operator=(const ModelWarmer&) = delete;

    // Warms now ("launch"), then on every wake and session activation.
    void start();
    // Stops the warm-up in flight, if any; a new one may start later.
    void cancel();

    // A warm-up is in flight.
    bool isWarming() const;
    // Raised by every warm-up that starts and by every cancel().
    std::int64_t warmGeneration() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace voxelle

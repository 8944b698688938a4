#pragma once
// The press-pattern machine: trigger signals become dictation commands. Hold to talk
// (a press held 0.4 s or more records until its release), tap (a shorter press keeps
// recording and opens a 0.4 s window; a window that expires discards the recording),
// double tap (a second press inside the window turns the recording hands-free; the next
// press stops it), toggle, cancel, and the forced stops after a recording cap or a lost
// release. TriggerDetector is the state machine itself; TriggerSignalHandler is the
// main-thread handling around it that the dictation coordinator runs for every signal:
// the tap-window deadline on the clock, the hold and toggle modes and the toggle guard.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Voxelle/Input/DictationMode.h"
#include "Voxelle/Input/TriggerSignal.h"

namespace voxelle {

struct TriggerDetector {
    // A press released sooner than this after it began is a tap, and the tap window
    // stays open this long after the release.
    static constexpr double tapLimit = 0.4;

    struct State {
        enum class Kind { held, tapWindow, idle, handsFree, awaitingReleaseUp };
        Kind kind = Kind::idle;
        double time = 0;  // downAt for held, upAt for tapWindow (seconds)

        static constexpr State held(double downAt) { return {Kind::held, downAt}; }
        static constexpr State tapWindow(double upAt) { return {Kind::tapWindow, upAt}; }
        static constexpr State idle() { return {Kind::idle, 0}; }
        static constexpr State handsFree() { return {Kind::handsFree, 0}; }
        static constexpr State awaitingReleaseUp() { return {Kind::awaitingReleaseUp, 0}; }

        constexpr bool operator==(const State& o) const {
            if (kind != o.kind) return false;
            return (kind != Kind::held && kind != Kind::tapWindow) || time == o.time;
        }
        std::string description() const;
    };

    struct Output {
        enum class Kind { startRecording, confirmHandsFree, stopAndTranscribe, cancelAndDiscard, discardRecording };
        Kind kind = Kind::stopAndTranscribe;
        RecordingMode recordingMode = RecordingMode::pushToTalk;  // for startRecording

        static constexpr Output startRecording(RecordingMode m) { return {Kind::startRecording, m}; }
        static constexpr Output confirmHandsFree() { return {Kind::confirmHandsFree}; }
        static constexpr Output stopAndTranscribe() { return {Kind::stopAndTranscribe}; }
        static constexpr Output cancelAndDiscard() { return {Kind::cancelAndDiscard}; }
        static constexpr Output discardRecording() { return {Kind::discardRecording}; }

        constexpr bool operator==(const Output& o) const {
            return kind == o.kind && (kind != Kind::startRecording || recordingMode == o.recordingMode);
        }
        std::string description() const;
    };

    State state;

    // A press in combined mode at `at`.
    std::optional<Output> triggerDown(double at);
    // A release in combined mode at `at`.
    std::optional<Output> triggerUp(double at);
    // The cancel shortcut: always cancelAndDiscard; held, tapWindow and handsFree end.
    Output cancel();
    // The tap window's deadline check at `now`.
    std::optional<Output> windowExpired(double now);
    // The recorder reached its cap and stops by itself.
    Output recordingCapStop();
    // The tap resumed after losing events. `holdRecordingInProgress`: the last press
    // was in hold mode and a recording is under way.
    std::optional<Output> tapRecovered(bool holdRecordingInProgress);
    // upAt + tapLimit while a tap window is open.
    std::optional<double> windowDeadline() const;
};

// Where the dictation stands, as far as trigger handling cares.
enum class DictationPhase { idle, recording, transcribing, inserting };

class TriggerSignalHandler {
public:
    // A press in toggle mode is ignored this soon after a dictation returned to idle.
    static constexpr double toggleDebounce = 0.75;

    // One command for the controller, with the dictation mode of the newest press.
    using Dispatch = std::function<void(const TriggerDetector::Output&, DictationMode)>;

    // Main thread only; the deadline's timer hands its work to `mainQueue`.
    TriggerSignalHandler(platform::MainQueue& mainQueue, platform::Clock& clock);
    ~TriggerSignalHandler();
    TriggerSignalHandler(const TriggerSignalHandler&) = delete;
    TriggerSignalHandler& operator=(const TriggerSignalHandler&) = delete;

    // Empty: there is no controller; transitions still happen, nothing is sent.
    void setDispatch(Dispatch dispatch);
    // Read by the toggle and by the recovery; idle when not set.
    void setDictationPhaseProvider(std::function<DictationPhase()> provider);

    // One signal from the tap with the time it was classified.
    void handle(const TriggerSignal& signal, double time);
    // Starts a hands-free recording while idle (unless the last dictation returned to
    // idle less than 0.75 s ago), stops while recording, ignored otherwise.
    void toggleDictation();
    // Arms or clears the tap-window deadline.
    void rescheduleDeadline();
    // The recording cap stopped the recording.
    void recordingCapStop();
    // The tap resumed after losing events.
    void tapRecovered();
    // The dictation state became idle: forgets the hold/toggle mode and notes the time.
    void dictationReturnedToIdle();

    const TriggerDetector& detector() const;
    DictationMode pendingDictationMode() const;
    std::optional<TriggerMode> lastStartedMode() const;
    std::optional<double> lastStopFinishedAt() const;
    bool deadlineArmed() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace voxelle

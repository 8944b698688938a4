#pragma once
// Records the microphone for one dictation at a time. A capture engine with a tap of
// 4096 frames in the device's own format converts each buffer to 16 kHz mono float
// samples, appends them to a locked accumulator, hands them to the optional live sample
// handler and publishes a level from 0 to 1; stop() returns every sample of the
// recording.
//
// Around that core:
// - a no-audio watchdog: no buffer within 0.5 s of the engine starting tears the engine
//   down and builds it again, at most twice per recording (wake and session rebuilds
//   count against the same budget);
// - a rebuild when the machine wakes or the user's session becomes active during a
//   recording;
// - a start that falls back to one freshly built engine when the first fails to start;
// - after each stop, the engine of the next recording is built on the prepare queue
//   ("com.voxelle.audio.prepare"), so the next start only starts it;
// - a heartbeat each second that refreshes `elapsed` and reports a warning at 1140 s and
//   a stop at 1200 s;
// - the cue sounds "Pop" at start and "Tink" at stop while "sounds.recordingCues" allows.
//
// Every member is called on the main thread. Log category "AudioRecorder".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Audio/Capture.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Signal.h"
#include "Voxelle/Core/DictationTypes.h"

namespace platform {
class Defaults;
}

namespace voxelle {

// A recording reaches its length limits: `warning` at 19 minutes, `stop` at 20.
enum class CapEvent { warning, stop };

// Each recording yields at most one warning and one stop, in that order; a stop seen
// first suppresses the warning.
struct RecordingCapTimer {
    double warningAfter = 1140;
    double stopAfter = 1200;
    bool warningFired = false;
    bool stopFired = false;

    std::optional<CapEvent> event(double elapsedSeconds);
};

// The capture level of converted samples.
struct LevelMeter {
    // 0 for an empty list; else the square root of the mean square, summed in single
    // precision in sample order.
    static float rms(std::span<const float> samples);
    // Linear in decibels: 0 at −60 dBFS and below (and for silence), 1 at 0 dBFS and
    // above: 20·log10(rms) / 60 + 1, clamped to 0..1.
    static float level(std::span<const float> samples);
};

// Calls `onStall` on the main queue when `timeout` passes after begin() without a
// cancel(). A new begin() replaces the armed one.
class NoAudioWatchdog {
public:
    NoAudioWatchdog(platform::Executor& mainQueue, platform::Clock& clock, platform::Duration timeout,
                    std::function<void()> onStall);
    ~NoAudioWatchdog();
    NoAudioWatchdog(const NoAudioWatchdog&) = delete;
    NoAudioWatchdog& operator=(const NoAudioWatchdog&) = delete;

    void begin();
    void cancel();
    bool isArmed() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class AudioRecorder final : public AudioCapturing {
public:
    // Why a recording could not start. The messages are this program's own sentences.
    class RecorderError : public std::runtime_error {
    public:
        enum class Kind { deviceSelectionFailed, alreadyRecording, converterUnavailable };

        // "The microphone could not be selected (status -9996)."
        static RecorderError deviceSelectionFailed(std::int32_t status);
        // "A recording is already running."
        static RecorderError alreadyRecording();
        // "The microphone's audio format cannot be converted to 16 kHz mono."
        static RecorderError converterUnavailable();

        Kind kind() const { return kind_; }
        std::int32_t status() const { return status_; }

    private:
        RecorderError(Kind kind, std::int32_t status, const std::string& message);
        Kind kind_;
        std::int32_t status_;
    };

    // What the recorder runs on.
    struct Environment {
        // Every field but the workspace notifications is required.
        // The main thread: level updates, the heartbeat, the watchdog, prepared engines.
        platform::Executor* mainQueue = nullptr;
        // Times the heartbeat and the watchdog.
        platform::Clock* clock = nullptr;
        // The audio layer.
        platform::CaptureSystem* capture = nullptr;
        // Where the next engine is built (the program's "com.voxelle.audio.prepare" queue).
        platform::Executor* prepareQueue = nullptr;
        // Names of workspace notifications, delivered on the main thread; the wake and
        // session-activation ones rebuild a running capture. None: not observed.
        platform::Signal<std::string>* workspaceNotifications = nullptr;
        // Where "sounds.recordingCues" is read.
        platform::Defaults* defaults = nullptr;
    };

    static constexpr std::size_t tapBufferFrames = 4096;
    static constexpr double watchdogTimeoutSeconds = 0.5;
    static constexpr int maximumRebuilds = 2;

    explicit AudioRecorder(Environment environment);
    ~AudioRecorder() override;
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Throws RecorderError, or the audio layer's CaptureError when no engine starts
    // (after one rebuild). A failed start leaves the recorder idle.
    void start(std::optional<AudioInputDevice> device) override;
    // Every sample since the start (the converter's tail included); empty, with no
    // sound and nothing prepared, when not recording.
    Samples stop() override;
    void setSampleHandler(SampleHandler handler) override;

    // Published values, changed on the main thread; each change is signalled.
    bool isRecording() const;
    float currentLevel() const;
    // Seconds since the start, refreshed once a second; 0 at each start, kept by stop().
    double elapsed() const;
    platform::Signal<bool>& recordingChanged();
    platform::Signal<float>& levelChanged();
    platform::Signal<double>& elapsedChanged();

    // Receives the heartbeat's cap events on the main thread.
    void setOnCapEvent(std::function<void(CapEvent)> handler);

    // Engine rebuilds in the running recording.
    int rebuildCount() const;
    // An engine built for the next recording waits.
    bool hasPreparedCapture() const;
    std::optional<AudioInputDevice> currentDevice() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace voxelle

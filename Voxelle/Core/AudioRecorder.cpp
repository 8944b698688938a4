/*
 * Records from an audio input into one growing buffer of resampled samples, publishing the
 * recording state, level and elapsed time as signals. start installs a capture engine, reusing one
 * built ahead on the prepare queue when it targets the same device. The engine's tap resamples
 * every buffer, appends it to the shared accumulator, hands it to the sample handler and posts its
 * level to the main queue. stop tears the engine down, flushes the resampler, returns the samples
 * and queues preparation of the next engine. A 1 s heartbeat drives elapsed time and the cap
 * timer, while a no-audio watchdog and wake notifications rebuild the engine at most twice per
 * recording. Work off the main queue reaches Impl only through weak pointers and posted tasks.
 */
#include "Voxelle/Core/AudioRecorder.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "Platform/Core/NumberFormat.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "Voxelle/Core/AudioResampler.h"
#include "Voxelle/Core/ModelWarmer.h"

namespace voxelle {

namespace {

const platform::Logger& recorderLogger() {
    static const platform::Logger l("com.voxelle.mac", "AudioRecorder");
    return l;
}

// The samples of the running recording; every access holds `lock`.
struct SampleAccumulator {
    std::mutex lock;
    // Grows by one resampled block per tap call for the whole recording; stop swaps it out,
    // leaving it empty for the next recording.
    std::vector<float> samples;
};

// The live sample handler, shared with the tap; the handler runs after the lock is released.
struct SampleHandlerBox {
    std::mutex lock;
    // Held by shared pointer so the tap can copy it under the lock and call it after releasing,
    // letting setSampleHandler replace it while a call is still running.
    std::shared_ptr<const AudioCapturing::SampleHandler> handler;
};

// An engine whose tap is installed and which is prepared but not started.
struct PreparedCapture {
    std::unique_ptr<platform::CaptureStream> engine;
    std::shared_ptr<AudioResampler> resampler;
    // The device this engine was built for, compared with the recorder's device before reuse; none
    // stands for the system default.
    std::optional<AudioInputDevice> device;
};

using LevelCallback = std::function<void(float)>;

// Builds a capture engine for `device` (none: the default input). Touches no recorder
// state, so it also runs on the prepare queue.
PreparedCapture buildCapture(platform::CaptureSystem& system, const std::optional<AudioInputDevice>& device,
                             const std::shared_ptr<SampleAccumulator>& accumulator,
                             const std::shared_ptr<SampleHandlerBox>& handlerBox, LevelCallback onLevel) {
    std::unique_ptr<platform::CaptureStream> engine;
    try {
        engine = system.makeStream(device ? std::optional<std::uint32_t>(device->id) : std::nullopt);
    } catch (const platform::CaptureError& e) {
        // Only a device-selection failure becomes a RecorderError; every other capture error
        // propagates unchanged.
        if (e.kind() == platform::CaptureError::Kind::deviceSelectionFailed)
            throw AudioRecorder::RecorderError::deviceSelectionFailed(e.status());
        throw;
    }
    std::shared_ptr<AudioResampler> resampler = AudioResampler::make(engine->inputFormat());
    // A null resampler means the input format cannot be converted, and this is reported before any
    // tap is installed.
    if (!resampler) throw AudioRecorder::RecorderError::converterUnavailable();

    // The tap captures only shared pieces (resampler, accumulator, handler box, level callback)
    // and never the recorder itself, so the same code serves engines built on the main queue and
    // on the prepare queue.
    engine->installTap(AudioRecorder::tapBufferFrames,
                       [resampler, accumulator, handlerBox, onLevel = std::move(onLevel)](const platform::AudioBlock& buffer) {
                           std::vector<float> samples = resampler->resample(buffer);
                           {
                               std::lock_guard lock(accumulator->lock);
                               // Appended under the lock, so stop's swap never sees a
                               // half-inserted block.
                               accumulator->samples.insert(accumulator->samples.end(), samples.begin(), samples.end());
                           }
                           std::shared_ptr<const AudioCapturing::SampleHandler> handler;
                           {
                               std::lock_guard lock(handlerBox->lock);
                               handler = handlerBox->handler;
                           }
                           if (handler && *handler) (*handler)(samples);
                           onLevel(LevelMeter::level(samples));
                       });
    engine->prepare();
    return PreparedCapture{std::move(engine), std::move(resampler), device};
}

// Preparations running on the prepare queue. The recorder waits for running ones when it
// goes, so none posts to a main queue that may go right after it; queued ones skip.
struct PrepareJobs {
    std::mutex lock;
    std::condition_variable idle;
    bool closed = false;
    int running = 0;

    // Returns false once close() has run, so a job queued before the recorder went does nothing. A
    // true return must be paired with leave().
    bool enter() {
        std::lock_guard guard(lock);
        if (closed) return false;
        ++running;
        return true;
    }
    void leave() {
        {
            std::lock_guard guard(lock);
            --running;
        }
        idle.notify_all();
    }
    void close() {
        std::unique_lock guard(lock);
        closed = true;
        // Blocks the destroying thread until every job that entered has left; jobs that try to
        // enter later see closed and return.
        idle.wait(guard, [&] { return running == 0; });
    }
};

// The 1 s heartbeat: each firing posts a tick to the main queue and schedules the next.
struct Heartbeat {
    std::mutex lock;
    bool cancelled = false;
    platform::TimerHandle timer;

    // Reschedules itself from each firing instead of using a repeating timer. Holding the lock
    // while the new timer is stored keeps cancel() from missing it.
    static void schedule(const std::shared_ptr<Heartbeat>& beat, platform::Clock& clock, platform::Executor& mainQueue,
                         std::function<void()> tick) {
        std::lock_guard guard(beat->lock);
        if (beat->cancelled) return;
        std::weak_ptr<Heartbeat> weak = beat;
        // The timer keeps only a weak pointer, so dropping the last Heartbeat ends the chain. The
        // clock and the main queue are captured by reference and must outlive it.
        beat->timer = clock.schedule(std::chrono::seconds(1), [weak, &clock, &mainQueue, tick] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard guard(self->lock);
                // Checked again here because cancel() may run between scheduling and firing.
                if (self->cancelled) return;
            }
            mainQueue.post(tick);
            schedule(self, clock, mainQueue, tick);
        });
    }

    void cancel() {
        std::lock_guard guard(lock);
        cancelled = true;
        // The flag stops a firing already past its timer, and timer.cancel() stops the pending
        // one.
        timer.cancel();
    }
};

}  // namespace

// ---------------------------------------------------------------------------------

std::optional<CapEvent> RecordingCapTimer::event(double elapsedSeconds) {
    // Stop wins over warning and also marks the warning as fired. If elapsed jumps from 0 past
    // stopAfter in one tick, only stop is returned and no warning follows.
    if (!stopFired && elapsedSeconds >= stopAfter) {
        warningFired = true;
        stopFired = true;
        return CapEvent::stop;
    }
    // Each event is reported at most once per timer object; start replaces the timer with a fresh
    // one.
    if (!warningFired && elapsedSeconds >= warningAfter) {
        warningFired = true;
        return CapEvent::warning;
    }
    return std::nullopt;
}

float LevelMeter::rms(std::span<const float> samples) {
    // Empty input gives 0 instead of dividing by zero.
    if (samples.empty()) return 0;
    float sum = 0;
    for (float s : samples) sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

float LevelMeter::level(std::span<const float> samples) {
    const float value = rms(samples);
    // Also catches NaN, since NaN > 0 is false, and zero, whose log would be minus infinity.
    if (!(value > 0)) return 0;
    // Maps −60 dB…0 dB onto 0…1. An RMS of 0.1 is −20 dB, giving −20/60 + 1 ≈ 0.67; an RMS of
    // 0.001 is −60 dB, giving 0, and anything quieter clamps to 0.
    const float level = 20.0f * std::log10(value) / 60.0f + 1.0f;
    if (level < 0) return 0;
    if (level > 1) return 1;
    return level;
}

// ---------------------------------------------------------------------------------

struct NoAudioWatchdog::State {
    platform::Executor* mainQueue = nullptr;
    platform::Clock* clock = nullptr;
    platform::Duration timeout{};
    std::function<void()> onStall;
    // Bumped by every cancel(). A firing whose captured generation no longer matches belongs to an
    // earlier begin() and is ignored.
    std::uint64_t generation = 0;
    bool armed = false;
    platform::TimerHandle timer;
};

NoAudioWatchdog::NoAudioWatchdog(platform::Executor& mainQueue, platform::Clock& clock, platform::Duration timeout,
                                 std::function<void()> onStall)
    : state_(std::make_shared<State>()) {
    state_->mainQueue = &mainQueue;
    state_->clock = &clock;
    state_->timeout = timeout;
    state_->onStall = std::move(onStall);
}

// Only the timer is cancelled here; a stall task already posted finds the state gone through its
// weak pointer and returns.
NoAudioWatchdog::~NoAudioWatchdog() { state_->timer.cancel(); }

void NoAudioWatchdog::begin() {
    // Cancelling first bumps the generation, so calling begin() while armed restarts the countdown
    // instead of adding a second one.
    cancel();
    const std::uint64_t generation = state_->generation;
    state_->armed = true;
    std::weak_ptr<State> weak = state_;
    platform::Executor* mainQueue = state_->mainQueue;
    // The timer thread only posts; armed, generation and onStall are read in the task on the main
    // queue.
    state_->timer = state_->clock->schedule(state_->timeout, [weak, generation, mainQueue] {
        mainQueue->post([weak, generation] {
            auto state = weak.lock();
            if (!state || !state->armed || state->generation != generation) return;
            state->armed = false;
            // Disarmed before onStall runs, so onStall may call begin() again.
            if (state->onStall) state->onStall();
        });
    });
}

void NoAudioWatchdog::cancel() {
    state_->timer.cancel();
    state_->armed = false;
    ++state_->generation;
}

bool NoAudioWatchdog::isArmed() const { return state_->armed; }

// ---------------------------------------------------------------------------------

AudioRecorder::RecorderError::RecorderError(Kind kind, std::int32_t status, const std::string& message)
    : std::runtime_error(message), kind_(kind), status_(status) {}

// The capture layer's status is kept in the error and also written into its message.
AudioRecorder::RecorderError AudioRecorder::RecorderError::deviceSelectionFailed(std::int32_t status) {
    return RecorderError(Kind::deviceSelectionFailed, status,
                         "The microphone could not be selected (status " + std::to_string(status) + ").");
}

AudioRecorder::RecorderError AudioRecorder::RecorderError::alreadyRecording() {
    return RecorderError(Kind::alreadyRecording, 0, "A recording is already running.");
}

AudioRecorder::RecorderError AudioRecorder::RecorderError::converterUnavailable() {
    return RecorderError(Kind::converterUnavailable, 0,
                         "The microphone's audio format cannot be converted to 16 kHz mono.");
}

// ---------------------------------------------------------------------------------

struct AudioRecorder::Impl : std::enable_shared_from_this<Impl> {
    // The five services are borrowed, not owned, and the constructor rejects any that is null.
    platform::Executor* mainQueue;
    platform::Clock* clock;
    platform::CaptureSystem* capture;
    platform::Executor* prepareQueue;
    platform::Defaults* defaults;

    bool recording = false;
    float level = 0;
    double elapsedSeconds = 0;
    platform::Signal<bool> recordingSignal;
    platform::Signal<float> levelSignal;
    platform::Signal<double> elapsedSignal;
    std::function<void(CapEvent)> onCapEvent;

    // Created once and shared with every engine's tap, including engines prepared ahead, so
    // swapping engines never loses the handler or the buffer.
    std::shared_ptr<SampleHandlerBox> handlerBox = std::make_shared<SampleHandlerBox>();
    std::optional<PreparedCapture> prepared;
    std::unique_ptr<platform::CaptureStream> engine;
    std::shared_ptr<AudioResampler> resampler;
    std::shared_ptr<SampleAccumulator> accumulator = std::make_shared<SampleAccumulator>();
    RecordingCapTimer capTimer;
    std::shared_ptr<Heartbeat> heartbeat;
    std::optional<platform::MonotonicTime> startedAt;
    std::optional<AudioInputDevice> device;
    // Counts rebuilds within the current recording; start resets it to 0.
    int rebuildCount = 0;
    platform::Subscription workspaceSubscription;
    std::unique_ptr<NoAudioWatchdog> watchdogInstance;
    std::shared_ptr<PrepareJobs> prepareJobs = std::make_shared<PrepareJobs>();

    explicit Impl(const Environment& env)
        : mainQueue(env.mainQueue),
          clock(env.clock),
          capture(env.capture),
          prepareQueue(env.prepareQueue),
          defaults(env.defaults) {
        if (!mainQueue || !clock || !capture || !prepareQueue || !defaults)
            throw std::invalid_argument("AudioRecorder needs a main queue, a clock, the audio layer, a preparation "
                                        "queue and the settings");
    }

    ~Impl() {
        // Waits first for any running preparation, so none posts results after the recorder is
        // gone. It then stops the heartbeat and watchdog and detaches the taps of the live and
        // prepared engines.
        prepareJobs->close();
        if (heartbeat) heartbeat->cancel();
        watchdogInstance.reset();
        if (engine) {
            engine->removeTap();
            engine->stop();
        }
        if (prepared && prepared->engine) prepared->engine->removeTap();
    }

    void observe(platform::Signal<std::string>* notifications) {
        if (!notifications) return;
        std::weak_ptr<Impl> weak = weak_from_this();
        // Only the wake and session-activation notifications rebuild; the stream may
        // carry other workspace names.
        workspaceSubscription = notifications->connect([weak](const std::string& name) {
            if (name != WorkspaceNotifications::didWake && name != WorkspaceNotifications::sessionDidBecomeActive)
                return;
            // Rebuilds only while recording; an idle engine is left alone, since the next start
            // builds or reuses one.
            if (auto self = weak.lock(); self && self->recording) self->rebuildEngine(name);
        });
    }

    bool cuesEnabled() const { return RecordingSound::enabled(*defaults); }

    void setRecording(bool value) {
        recording = value;
        recordingSignal.emit(value);
    }
    void setLevel(float value) {
        level = value;
        levelSignal.emit(value);
    }
    void setElapsed(double value) {
        elapsedSeconds = value;
        elapsedSignal.emit(value);
    }

    NoAudioWatchdog& watchdog() {
        // Made lazily because its stall callback needs weak_from_this, which is still empty while
        // make_shared is running Impl's constructor.
        if (!watchdogInstance) {
            std::weak_ptr<Impl> weak = weak_from_this();
            watchdogInstance = std::make_unique<NoAudioWatchdog>(
                *mainQueue, *clock, platform::fromSeconds(watchdogTimeoutSeconds), [weak] {
                    auto self = weak.lock();
                    if (!self) return;
                    recorderLogger().notice("no-audio watchdog fired \u2014 rebuilding capture");
                    self->rebuildEngine("no audio within 500 ms");
                });
        }
        return *watchdogInstance;
    }

    // Each buffer's level reaches the main thread as a task of its own, which also
    // disarms the watchdog.
    LevelCallback levelCallback() {
        std::weak_ptr<Impl> weak = weak_from_this();
        platform::Executor* queue = mainQueue;
        // Captures the queue pointer and a weak Impl, so a tap holding this callback never keeps
        // the recorder alive.
        return [weak, queue](float value) {
            queue->post([weak, value] {
                auto self = weak.lock();
                if (!self) return;
                // A buffer still in flight when the recording stopped must not leave a
                // level standing while idle.
                if (self->recording) self->setLevel(value);
                // Any buffer reaching the main queue shows that audio is flowing, so the countdown
                // started by start or rebuildEngine is called off.
                self->watchdog().cancel();
            });
        };
    }

    PreparedCapture build() { return buildCapture(*capture, device, accumulator, handlerBox, levelCallback()); }

    void installEngine() {
        PreparedCapture next;
        // The engine prepared ahead is reused only when it was built for the same device. An
        // engine for another device has its tap removed and is dropped, and a new one is built
        // here on the calling thread.
        if (prepared && prepared->device == device) {
            next = std::move(*prepared);
        } else {
            if (prepared && prepared->engine) prepared->engine->removeTap();
            prepared.reset();
            next = build();
        }
        prepared.reset();
        try {
            next.engine->start();
        } catch (const std::exception& e) {
            recorderLogger().error(platform::format("prepared engine failed to start (%s) \u2014 rebuilding", e.what()));
            next.engine->removeTap();
            next = build();
            next.engine->start();
        }
        engine = std::move(next.engine);
        resampler = std::move(next.resampler);
    }

    void start(std::optional<AudioInputDevice> requested) {
        // Calling start while recording throws and changes nothing.
        if (recording) throw RecorderError::alreadyRecording();
        device = std::move(requested);
        rebuildCount = 0;
        {
            std::lock_guard lock(accumulator->lock);
            // Cleared before the engine starts, so the new recording holds no samples from the
            // last one.
            accumulator->samples.clear();
        }
        setElapsed(0);
        installEngine();
        // Taken after the engine has started, so the time spent building it is not counted as
        // elapsed.
        startedAt = clock->now();
        capTimer = RecordingCapTimer{};
        setRecording(true);
        if (cuesEnabled()) capture->playCue("Pop");
        recorderLogger().notice("recording started");
        startHeartbeat();
        // Armed last; the first level the tap posts disarms it.
        watchdog().begin();
    }

    void tearDownEngine() {
        // Does nothing when no engine is installed, for example after a rebuild whose
        // installEngine threw.
        if (!engine) return;
        engine->removeTap();
        engine->stop();
        engine.reset();
    }

    Samples stop() {
        // Stopping while idle returns an empty buffer and plays no cue.
        if (!recording) return {};
        // Timers stop before the engine, and the tap is removed before the resampler is flushed
        // and the samples taken, so the returned buffer ends with the converter's tail.
        watchdog().cancel();
        if (heartbeat) heartbeat->cancel();
        heartbeat.reset();
        tearDownEngine();
        if (resampler) {
            std::vector<float> tail = resampler->flush();
            std::lock_guard lock(accumulator->lock);
            accumulator->samples.insert(accumulator->samples.end(), tail.begin(), tail.end());
        }
        resampler.reset();
        startedAt.reset();
        setRecording(false);
        setLevel(0);
        if (cuesEnabled()) capture->playCue("Tink");
        Samples samples;
        {
            std::lock_guard lock(accumulator->lock);
            samples.swap(accumulator->samples);
        }
        recorderLogger().notice(platform::format("recording stopped \u2014 %ld samples", static_cast<long>(samples.size())));
        // Preparing now lets the following start skip building an engine when it asks for the same
        // device as this recording.
        prepareNextEngine();
        return samples;
    }

    void prepareNextEngine() {
        // Nothing is prepared while recording, or while a prepared engine is already waiting.
        if (recording || prepared) return;
        std::weak_ptr<Impl> weak = weak_from_this();
        platform::CaptureSystem* system = capture;
        platform::Clock* timer = clock;
        platform::Executor* queue = mainQueue;
        // Everything the job needs is copied here, so the prepare queue never reads Impl; only the
        // posted result touches it, back on the main queue.
        auto wanted = device;
        auto acc = accumulator;
        auto box = handlerBox;
        LevelCallback onLevel = levelCallback();
        auto jobs = prepareJobs;
        prepareQueue->post([weak, system, timer, queue, wanted, acc, box, onLevel, jobs] {
            if (!jobs->enter()) return;  // the recorder is gone
            const auto began = timer->now();
            std::shared_ptr<PreparedCapture> built;
            try {
                built = std::make_shared<PreparedCapture>(buildCapture(*system, wanted, acc, box, onLevel));
            } catch (...) {
                jobs->leave();
                return;  // the next start builds its engine itself
            }
            const long ms = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(timer->now() - began).count());
            queue->post([weak, built, ms] {
                auto self = weak.lock();
                // Adopted only if the recorder still exists, is idle and holds no prepared engine;
                // otherwise the engine's tap is removed and the engine is released on the main
                // queue.
                if (self && !self->recording && !self->prepared) {
                    self->prepared = std::move(*built);
                    recorderLogger().notice(platform::format("next capture engine prepared off-thread in %ld ms", ms));
                } else if (built->engine) {
                    built->engine->removeTap();
                    built->engine.reset();
                }
            });
            // leave() comes after the post, so once close() returns, every entered job has already
            // posted its result.
            jobs->leave();
        });
    }

    void rebuildEngine(const std::string& reason) {
        if (!recording) return;
        // At most two rebuilds per recording: counts 0 and 1 proceed, so a third call sees 2 and
        // is skipped.
        if (rebuildCount > 1) {
            recorderLogger().notice(platform::format("audio engine rebuild skipped \u2014 cap reached (%s)", reason.c_str()));
            return;
        }
        ++rebuildCount;
        tearDownEngine();
        resampler.reset();  // whatever the old converter still holds is dropped
        try {
            // No prepared engine exists while recording, so this always builds a new one.
            installEngine();
        } catch (const std::exception& e) {
            recorderLogger().error(platform::format("audio engine rebuild failed (%s): %s", reason.c_str(), e.what()));
            // A failed rebuild is logged and not rethrown to the notification or watchdog that
            // called it; the watchdog is not re-armed.
            return;
        }
        recorderLogger().notice(platform::format("audio engine rebuilt (%s)", reason.c_str()));
        // Re-armed so that a rebuilt engine which also delivers no audio can trigger the next
        // rebuild, up to the cap.
        watchdog().begin();
    }

    void startHeartbeat() {
        heartbeat = std::make_shared<Heartbeat>();
        std::weak_ptr<Impl> weak = weak_from_this();
        Heartbeat::schedule(heartbeat, *clock, *mainQueue, [weak] {
            if (auto self = weak.lock()) self->tick();
        });
    }

    void tick() {
        // A tick already posted when stop ran finds recording false and does nothing.
        if (!recording || !startedAt) return;
        // Measured from the monotonic start time, so late or merged ticks do not make elapsed
        // drift.
        setElapsed(platform::toSeconds(clock->now() - *startedAt));
        // Without a handler, events are still consumed from the cap timer and are not reported
        // later.
        if (auto event = capTimer.event(elapsedSeconds); event && onCapEvent) onCapEvent(*event);
    }
};

AudioRecorder::AudioRecorder(Environment environment) : impl_(std::make_shared<Impl>(environment)) {
    // observe needs weak_from_this, so it runs only once make_shared has finished building Impl.
    impl_->observe(environment.workspaceNotifications);
}

AudioRecorder::~AudioRecorder() = default;

void AudioRecorder::start(std::optional<AudioInputDevice> device) { impl_->start(std::move(device)); }
Samples AudioRecorder::stop() { return impl_->stop(); }

void AudioRecorder::setSampleHandler(SampleHandler handler) {
    std::shared_ptr<const SampleHandler> boxed;
    // An empty handler is stored as null, which the tap skips.
    if (handler) boxed = std::make_shared<const SampleHandler>(std::move(handler));
    std::lock_guard lock(impl_->handlerBox->lock);
    impl_->handlerBox->handler = std::move(boxed);
}

bool AudioRecorder::isRecording() const { return impl_->recording; }
float AudioRecorder::currentLevel() const { return impl_->level; }
double AudioRecorder::elapsed() const { return impl_->elapsedSeconds; }
platform::Signal<bool>& AudioRecorder::recordingChanged() { return impl_->recordingSignal; }
platform::Signal<float>& AudioRecorder::levelChanged() { return impl_->levelSignal; }
platform::Signal<double>& AudioRecorder::elapsedChanged() { return impl_->elapsedSignal; }
void AudioRecorder::setOnCapEvent(std::function<void(CapEvent)> handler) { impl_->onCapEvent = std::move(handler); }
int AudioRecorder::rebuildCount() const { return impl_->rebuildCount; }
bool AudioRecorder::hasPreparedCapture() const { return impl_->prepared.has_value(); }
std::optional<AudioInputDevice> AudioRecorder::currentDevice() const { return impl_->device; }

}  // namespace voxelle

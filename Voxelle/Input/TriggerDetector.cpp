/*
 * Turns classified trigger signals into dictation commands on the main thread. Each
 * TriggerDetector method switches on the current State, sets the next one and returns at most one
 * Output. TriggerSignalHandler::Impl feeds combined-mode presses and releases to the detector and
 * handles hold and toggle presses itself. It passes every Output, with the newest press's
 * dictation mode, to the dispatch callback. After handle and recordingCapStop the handler re-arms
 * a clock timer for the tap window's deadline; the timer posts its work to the main queue and
 * checks a generation counter, so only the newest arming can expire the window.
 */
#include "Voxelle/Input/TriggerDetector.h"

#include <algorithm>
#include <cmath>

namespace voxelle {

using Kind = TriggerDetector::State::Kind;
using Output = TriggerDetector::Output;

namespace {
// Times are seconds read from a nanosecond clock into doubles; differences smaller than
// a nanosecond are rounding, so a release exactly 0.4 s after its press, or a deadline
// check exactly at the deadline, compares as the exact times would.
constexpr double kTimeTolerance = 1e-9;
}  // namespace

// The trailing return covers a kind value outside the enumerators.
std::string TriggerDetector::State::description() const {
    switch (kind) {
        case Kind::held: return "held";
        case Kind::tapWindow: return "tapWindow";
        case Kind::idle: return "idle";
        case Kind::handsFree: return "handsFree";
        case Kind::awaitingReleaseUp: return "awaitingReleaseUp";
    }
    return {};
}

std::string Output::description() const {
    switch (kind) {
        case Kind::startRecording: return "startRecording(" + std::string(toRaw(recordingMode)) + ")";
        case Kind::confirmHandsFree: return "confirmHandsFree";
        case Kind::stopAndTranscribe: return "stopAndTranscribe";
        case Kind::cancelAndDiscard: return "cancelAndDiscard";
        case Kind::discardRecording: return "discardRecording";
    }
    return {};
}

// A press during held or handsFree is the stopping press. awaitingReleaseUp swallows that press's
// own release, and a new press there begins a fresh hold. A press inside the tap window is the
// double tap, which keeps the recording that the first press already started.
std::optional<Output> TriggerDetector::triggerDown(double at) {
    switch (state.kind) {
        case Kind::idle:
        case Kind::awaitingReleaseUp:
            state = State::held(at);
            return Output::startRecording(RecordingMode::pushToTalk);
        case Kind::held:
        case Kind::handsFree:
            state = State::awaitingReleaseUp();
            return Output::stopAndTranscribe();
        case Kind::tapWindow:
            state = State::handsFree();
            return Output::confirmHandsFree();
    }
    return std::nullopt;
}

// With tapLimit 0.4: a press at 10.0 released at 10.3 gives 0.3 < 0.399999999, so the window opens
// at 10.3 with no output and recording goes on. A release at 10.4 fails the test and stops and
// transcribes. In awaitingReleaseUp the release only returns to idle.
std::optional<Output> TriggerDetector::triggerUp(double at) {
    switch (state.kind) {
        case Kind::held:
            if (at - state.time < tapLimit - kTimeTolerance) {
                state = State::tapWindow(at);
                return std::nullopt;
            }
            state = State::idle();
            return Output::stopAndTranscribe();
        case Kind::awaitingReleaseUp:
            state = State::idle();
            return std::nullopt;
        case Kind::tapWindow:
        case Kind::idle:
        case Kind::handsFree: return std::nullopt;
    }
    return std::nullopt;
}

// idle and awaitingReleaseUp are left as they are, so a release still expected after a stopping
// press is still swallowed.
Output TriggerDetector::cancel() {
    if (state.kind == Kind::held || state.kind == Kind::tapWindow || state.kind == Kind::handsFree)
        state = State::idle();
    return Output::cancelAndDiscard();
}

// Continuing the example, a window opened at 10.3 expires for any now from 10.7 less the
// tolerance, discarding the recording the tap started; outside a window, or too early, nothing
// changes.
std::optional<Output> TriggerDetector::windowExpired(double now) {
    if (state.kind != Kind::tapWindow || now < state.time + tapLimit - kTimeTolerance) return std::nullopt;
    state = State::idle();
    return Output::discardRecording();
}

// A recording inside a tap window is discarded as its expiry would; every other state, idle
// included, stops and transcribes.
Output TriggerDetector::recordingCapStop() {
    const bool window = state.kind == Kind::tapWindow;
    state = State::idle();
    return window ? Output::discardRecording() : Output::stopAndTranscribe();
}

// Releases may have been lost, so every active state ends with the output its own end would give.
// Hold-mode recordings never enter the detector, which stays idle for them; the flag lets such a
// recording still be stopped.
std::optional<Output> TriggerDetector::tapRecovered(bool holdRecordingInProgress) {
    switch (state.kind) {
        case Kind::held:
        case Kind::handsFree:
        case Kind::awaitingReleaseUp: state = State::idle(); return Output::stopAndTranscribe();
        case Kind::tapWindow: state = State::idle(); return Output::discardRecording();
        case Kind::idle:
            if (holdRecordingInProgress) return Output::stopAndTranscribe();
            return std::nullopt;
    }
    return std::nullopt;
}

// Not widened by the tolerance; windowExpired accepts a check a nanosecond early, so a timer
// firing at this time expires the window.
std::optional<double> TriggerDetector::windowDeadline() const {
    if (state.kind != Kind::tapWindow) return std::nullopt;
    return state.time + tapLimit;
}

// Held through a shared_ptr so timer callbacks keep only a weak_ptr and do nothing once the
// handler is gone.
struct TriggerSignalHandler::Impl {
    Impl(platform::MainQueue& q, platform::Clock& c) : mainQueue(q), clock(c) {}

    platform::MainQueue& mainQueue;
    platform::Clock& clock;
    TriggerDetector detector;
    Dispatch dispatch;
    std::function<DictationPhase()> phaseProvider;
    DictationMode pendingDictationMode = DictationMode::standard;
    std::optional<TriggerMode> lastStartedMode;
    std::optional<double> lastStopFinishedAt;
    platform::TimerHandle deadlineTimer;
    std::uint64_t deadlineGeneration = 0;  // a posted expiry of an older generation does nothing
    bool deadlineArmed = false;

    double now() const { return triggerSeconds(clock); }
    // With no provider every phase reads as idle.
    DictationPhase phase() const { return phaseProvider ? phaseProvider() : DictationPhase::idle; }

    // The transition that produced the output has already happened whether or not anything is
    // sent.
    void send(const std::optional<Output>& output) {
        if (output && dispatch) dispatch(*output, pendingDictationMode);
    }

    // Toggle mode never enters the detector and works from the phase alone. Example: a dictation
    // returned to idle at 20.0; a toggle at 20.5 is within 0.75 s and ignored, while one at 20.8
    // starts a hands-free recording.
    void toggle() {
        if (!dispatch) return;
        switch (phase()) {
            case DictationPhase::transcribing:
            case DictationPhase::inserting: return;
            case DictationPhase::idle:
                // A negative interval (a clock that went back) also counts as too soon.
                if (lastStopFinishedAt && now() - *lastStopFinishedAt < toggleDebounce) return;
                send(Output::startRecording(RecordingMode::handsFree));
                return;
            case DictationPhase::recording: send(Output::stopAndTranscribe()); return;
        }
    }

    // Cancelling and bumping the generation first makes any expiry already posted for an older
    // arming do nothing. The wait is clamped at zero and rounded to nanoseconds, e.g. 0.25 s
    // becomes 250000000 ns.
    static void reschedule(const std::shared_ptr<Impl>& self) {
        self->deadlineTimer.cancel();
        ++self->deadlineGeneration;
        self->deadlineArmed = false;
        auto deadline = self->detector.windowDeadline();
        if (!deadline) return;
        const double wait = std::max(0.0, *deadline - self->now());
        const auto delay = platform::Duration(static_cast<long long>(std::llround(wait * 1e9)));
        const auto generation = self->deadlineGeneration;
        std::weak_ptr<Impl> weak = self;
        self->deadlineArmed = true;
        self->deadlineTimer = self->clock.schedule(delay, [weak, generation] {
            auto strong = weak.lock();
            if (!strong) return;
            strong->mainQueue.post([weak, generation] {
                auto me = weak.lock();
                if (!me || me->deadlineGeneration != generation) return;  // cancelled meanwhile
                me->deadlineArmed = false;
                me->send(me->detector.windowExpired(me->now()));
                // If the timer fired before the deadline, windowExpired changed nothing and this
                // arms again for the remainder; after an expiry no window is open, so the deadline
                // stays disarmed.
                reschedule(me);
            });
        });
    }
};

TriggerSignalHandler::TriggerSignalHandler(platform::MainQueue& mainQueue, platform::Clock& clock)
    : impl_(std::make_shared<Impl>(mainQueue, clock)) {}

TriggerSignalHandler::~TriggerSignalHandler() { impl_->deadlineTimer.cancel(); }

void TriggerSignalHandler::setDispatch(Dispatch dispatch) { impl_->dispatch = std::move(dispatch); }

void TriggerSignalHandler::setDictationPhaseProvider(std::function<DictationPhase()> provider) {
    impl_->phaseProvider = std::move(provider);
}

// The dictation mode is stored before sending so the dispatch carries the newest press's mode.
// Hold presses and releases start and stop directly, toggle releases do nothing, and cancel uses
// the detector in any mode; the deadline is re-armed because a release may open a window and a
// press or cancel may close one.
void TriggerSignalHandler::handle(const TriggerSignal& signal, double time) {
    auto& d = *impl_;
    switch (signal.kind) {
        case TriggerSignal::Kind::dictationDown:
            d.pendingDictationMode = signal.dictationMode;
            switch (signal.mode) {
                case TriggerMode::combined: d.send(d.detector.triggerDown(time)); break;
                case TriggerMode::hold:
                    d.lastStartedMode = TriggerMode::hold;
                    d.send(Output::startRecording(RecordingMode::pushToTalk));
                    break;
                case TriggerMode::toggle:
                    d.lastStartedMode = TriggerMode::toggle;
                    d.toggle();
                    break;
            }
            break;
        case TriggerSignal::Kind::dictationUp:
            switch (signal.mode) {
                case TriggerMode::combined: d.send(d.detector.triggerUp(time)); break;
                case TriggerMode::hold: d.send(Output::stopAndTranscribe()); break;
                case TriggerMode::toggle: break;
            }
            break;
        case TriggerSignal::Kind::cancelPressed: d.send(d.detector.cancel()); break;
    }
    rescheduleDeadline();
}

void TriggerSignalHandler::toggleDictation() { impl_->toggle(); }

void TriggerSignalHandler::rescheduleDeadline() { Impl::reschedule(impl_); }

void TriggerSignalHandler::recordingCapStop() {
    impl_->send(impl_->detector.recordingCapStop());
    rescheduleDeadline();
}

void TriggerSignalHandler::tapRecovered() {
    auto& d = *impl_;
    // lastStartedMode is set only by hold and toggle presses, so this is true only while a
    // hold-mode recording runs.
    const bool holdRecording = d.lastStartedMode == TriggerMode::hold && d.phase() == DictationPhase::recording;
    d.send(d.detector.tapRecovered(holdRecording));
}

void TriggerSignalHandler::dictationReturnedToIdle() {
    impl_->lastStartedMode.reset();
    // The toggle debounce measures from this time.
    impl_->lastStopFinishedAt = impl_->now();
}

const TriggerDetector& TriggerSignalHandler::detector() const { return impl_->detector; }
DictationMode TriggerSignalHandler::pendingDictationMode() const { return impl_->pendingDictationMode; }
std::optional<TriggerMode> TriggerSignalHandler::lastStartedMode() const { return impl_->lastStartedMode; }
std::optional<double> TriggerSignalHandler::lastStopFinishedAt() const { return impl_->lastStopFinishedAt; }
bool TriggerSignalHandler::deadlineArmed() const { return impl_->deadlineArmed; }

}  // namespace voxelle

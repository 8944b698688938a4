// The dictation road's own costs, engines excluded.
//
// BM_ReleaseToInsertionRequest: the coordinator from a release signal to the insertion
//   request (the recorder's stop, the controller's steps, the full cleanup pipeline over
//   an SQLite store, the hops through the main queue), with an engine that answers at
//   once and the 0.3 s grace skipped on the manual clock. Target: at most 2 ms.
// BM_LivePartialUpdate: one live-typing update of a 60-word partial: 0.25 s of samples
//   appended, the pump's pass scheduled and run on the manual clock, the partial styled,
//   the edit computed and typed as key events. Target: at most 0.5 ms per update.
// Both report wall time per iteration (manual timing around the measured part only).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/Capture.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Input/EventPoster.h"
#include "Platform/Input/EventTap.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/RecordingEventPoster.h"
#include "Platform/Testing/ScriptedAccessibility.h"
#include "Platform/Testing/ScriptedHid.h"
#include "Voxelle/Core/DictationController.h"
#include "Voxelle/Core/DictationCoordinator.h"
#include "Voxelle/Core/LivePartialTranscriber.h"
#include "Voxelle/Core/LiveTyping.h"
#include "Voxelle/Text/CleanupStore.h"
#include "Voxelle/Text/TextInsertionService.h"

namespace {

using namespace voxelle;
using namespace std::chrono_literals;
using Wall = std::chrono::steady_clock;

// Drops every entry and reads back nothing; each benchmark installs it process-wide before
// building anything, so log writes made during the run go nowhere.
class NullLog final : public platform::LogSink {
public:
    void write(const platform::LogEntry&) override {}
    std::vector<platform::LogEntry> read(const std::string&, platform::LogLevel, std::size_t) const override { return {}; }
};

// An input that never delivers a buffer (16 kHz mono, so nothing is resampled).
class SilentStream final : public platform::CaptureStream {
public:
    platform::AudioFormat inputFormat() const override { return {16000, 1}; }
    void installTap(std::size_t, Tap) override {}
    void removeTap() override {}
    void prepare() override {}
    // Start and stop only flip the running flag, and the tap passed to installTap is discarded, so
    // a recorder built on this stream never receives a buffer.
    void start() override { running_ = true; }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }

private:
    bool running_ = false;
};

// Every stream it makes is a fresh SilentStream, whatever device is asked for; it lists no
// devices, has no default input and plays no cue.
class SilentInput final : public platform::CaptureSystem {
public:
    std::unique_ptr<platform::CaptureStream> makeStream(std::optional<std::uint32_t>) override {
        return std::make_unique<SilentStream>();
    }
    std::vector<platform::CaptureDevice> devices() override { return {}; }
    std::optional<std::uint32_t> defaultInputDevice() override { return std::nullopt; }
    void playCue(std::string_view) override {}
};

class QuietTap final : public platform::EventTap {
public:
    // Reports success and only records that it runs; the callback is dropped, so triggers reach
    // the coordinator solely through the bench's handleTriggerSignal calls.
    bool start(platform::TapCallback) override { return running_ = true; }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }

private:
    bool running_ = false;
};

// Answers at once: a fixed text, or the next of a list.
class InstantEngine final : public TranscriptionEngine {
public:
    // Transcripts handed out in turn: next counts calls and the modulo wraps, so texts {a, b}
    // yields a, b, a, b and the default single text is returned every time; texts must not be
    // empty.
    std::vector<std::string> texts{"um so the meeting moved to thursday period"};
    std::size_t next = 0;
    std::string_view displayName() const override { return "Instant"; }
    platform::Task<bool> isReady() override { co_return true; }
    platform::Task<void> prepare(Progress) override { co_return; }
    platform::Task<std::string> transcribe(std::vector<float>) override {
        co_return texts[next++ % texts.size()];
    }
    platform::Task<void> warmUp() override { co_return; }
};

// Coroutines that complete at once, for dependencies that expect a task: noWait carries no value,
// pasted yields true.
platform::Task<void> noWait() { co_return; }
platform::Task<bool> pasted() { co_return true; }

class HiddenBar final : public FlowBarController {
public:
    void show(const FlowBarView&) override {}
    void hide() override {}
};

// mkdtemp replaces the trailing XXXXXX in the string's own buffer and creates the directory, so
// the returned path names a new empty folder; on failure the process aborts.
std::filesystem::path temporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "voxelle-core-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void BM_ReleaseToInsertionRequest(benchmark::State& state) {
    platform::setLogSink(std::make_shared<NullLog>());
    const auto folder = temporaryFolder();
    platform::ManualClock clock;
    platform::TestMainQueue main;
    platform::MemoryDefaults defaults;
    SilentInput input;
    auto ax = std::make_shared<platform::ScriptedAccessibility>();
    // Set by the paste dependency to the wall time at which the insertion service asks for a
    // paste; cleared before each release, so an empty value after the drains means no request was
    // made.
    std::optional<Wall::time_point> requested;

    TextInsertionService::Dependencies d;
    // Every dependency answers at once: a text entry field is reported, secure input is off,
    // posting is allowed and axInsert always returns false; only paste records anything.
    d.detect = [] { return FocusedFieldDetector::Finding{FocusedFieldKind::textEntry, nullptr}; };
    d.isSecureInputActive = [] { return false; };
    d.canPostEvents = [] { return true; };
    d.axInsert = [](const std::string&, const platform::AXElementRef&) { return false; };
    d.paste = [&requested](std::string) {
        requested = Wall::now();
        return pasted();
    };
    d.fallback = [](std::string, ClipboardFallback::Reason) { return noWait(); };
    d.prepareClipboard = [] {};
    d.releaseClipboard = [] {};

    auto engine = std::make_shared<InstantEngine>();
    platform::Signal<std::string> workspace;
    platform::Signal<std::optional<platform::RunningApplication>> activations;
    DictationCoordinator::Services env;
    env.mainQueue = &main;
    env.clock = &clock;
    env.defaults = &defaults;
    env.accessibility = ax;
    env.events = std::make_shared<platform::RecordingEventPoster>();
    env.eventTap = std::make_unique<QuietTap>();
    env.hidManager = std::make_unique<platform::ScriptedHidManager>(clock);
    env.logiAgentProcessName = "no-such-agent-process";
    env.capture = &input;
    env.audioPrepareQueue = &main;
    env.workspaceNotifications = &workspace;
    env.applicationActivated = &activations;
    env.insertionService = std::make_shared<TextInsertionService>(std::move(d));
    // The store file sits under the temporary folder, which is removed only after the coordinator
    // has gone.
    env.container = ObjectStore::open(folder / "Voxelle" / "Voxelle.store", CleanupStore::logger());
    env.caretContext = [] { return CaretContext{}; };
    // The one InstantEngine serves both as the batch engine and as the live engine.
    env.engineProvider = [engine] { return engine; };
    env.modelsOnDisk = [] { return true; };
    env.liveEngine = engine;
    env.flowBar = std::make_shared<HiddenBar>();
    {
        DictationCoordinator coordinator(std::move(env));
        // Runs whatever the constructor posted to the main queue before any timing starts.
        main.drain();
        const auto down = TriggerSignal::dictationDown(TriggerMode::combined, DictationMode::standard);
        const auto up = TriggerSignal::dictationUp(TriggerMode::combined, DictationMode::standard);
        // Each iteration presses, holds 600 ms on the manual clock and releases; only the span
        // from the release to the paste request is timed, via start and the stamped requested
        // value.
        for (auto _ : state) {
            coordinator.handleTriggerSignal(down, triggerSeconds(clock));
            main.drain();
            clock.advance(600ms);
            main.drain();
            requested.reset();

            const auto start = Wall::now();
            coordinator.handleTriggerSignal(up, triggerSeconds(clock));
            main.drain();
            clock.advance(300ms);  // the grace passes without waiting
            main.drain();
            // Without a request the interval has no end, so the run is stopped with an error
            // instead of reporting a time.
            if (!requested) {
                state.SkipWithError("no insertion was requested");
                break;
            }
            // The difference is reported in seconds; for example 0.0015 s appears as 1500 µs under
            // the microsecond unit.
            state.SetIterationTime(std::chrono::duration<double>(*requested - start).count());

            // A further second on the manual clock plus a drain lets the dictation's remaining
            // work finish outside the measured span, before the next press.
            clock.advance(1s);
            main.drain();
        }
        main.drain();
    }
    // Runs any work the coordinator's destruction posted before the folder is deleted.
    main.drain();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ReleaseToInsertionRequest)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Hands the bench's samples to the live handler.
class FeedRecorder final : public AudioCapturing {
public:
    void start(std::optional<AudioInputDevice>) override {}
    Samples stop() override { return {}; }
    void setSampleHandler(SampleHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // Copies the handler under the lock and calls it outside, so a handler may call
    // setSampleHandler without locking the mutex twice.
    void deliver(const Samples& samples) {
        SampleHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler(samples);
    }

private:
    std::mutex mutex_;
    SampleHandler handler_;
};

// Every insert reports pasted at once.
class NullSink final : public TranscriptSink {
public:
    platform::Task<InsertionResult> insert(std::string) override { co_return InsertionResult::pasted; }
};

// Permits every utterance and every typing step.
class AllowingGuard final : public LiveTypingFieldGuard {
public:
    platform::Task<bool> beginUtterance() override { co_return true; }
    platform::Task<bool> allowsTyping() override { co_return true; }
};

void BM_LivePartialUpdate(benchmark::State& state) {
    platform::setLogSink(std::make_shared<NullLog>());
    platform::ManualClock clock;
    platform::TestMainQueue main;
    platform::MemoryDefaults defaults;
    auto engine = std::make_shared<InstantEngine>();
    std::string sixty;
    // i runs from 1 to 59, giving "word1 " through "word59 "; the appended "ending" or "endings"
    // is the sixtieth word.
    for (int i = 1; i < 60; ++i) sixty += "word" + std::to_string(i) + " ";
    engine->texts = {sixty + "ending", sixty + "endings"};  // each update revises the last word

    auto recorder = std::make_shared<FeedRecorder>();
    auto poster = std::make_shared<platform::RecordingEventPoster>();
    // The 250 ms interval given here matches the 250 ms the loop advances the clock in each
    // update.
    auto transcriber = std::make_shared<ChunkedBatchTranscriber>(engine, 250ms, main, clock);
    DictationController::Collaborators c;
    c.recorder = recorder;
    c.sink = std::make_shared<NullSink>();
    c.engineProvider = [engine] { return engine; };
    c.modelsOnDisk = [] { return true; };
    c.liveTranscriber = transcriber;
    // Each live edit is typed through LiveTypist into the recording poster, whose posted events
    // the loop checks after every update.
    c.applyLiveEdit = [poster](const TextEdit& edit) { return LiveTypist::apply(edit, *poster, true); };
    c.liveFieldGuard = std::make_shared<AllowingGuard>();
    c.postReleaseGrace = noWait;
    DictationController::Environment e;
    e.mainQueue = &main;
    e.clock = &clock;
    e.defaults = &defaults;
    auto controller = std::make_shared<DictationController>(std::move(c), e);
    // Owns the controller's spawned operations and runs them on the test main queue.
    platform::TaskScope operations(main);

    // 4000 samples are 0.25 s at 16 kHz.
    const Samples quarterSecond(4000, 0.1f);
    // 80 updates × 0.25 s = 20 s per utterance before a restart.
    const int updatesPerUtterance = 80;  // 20 s of speech
    int updates = updatesPerUtterance;
    for (auto _ : state) {
        // updates starts at 80, so the first iteration, and every 80th after, cancels any
        // recording, begins hands-free live typing and feeds an initial 4800 samples, all before
        // start is taken.
        if (updates == updatesPerUtterance) {
            operations.spawn(controller->cancel());
            main.drain();
            operations.spawn(controller->beginRecording(RecordingMode::handsFree, DictationMode::liveType));
            main.drain();
            recorder->deliver(Samples(4800, 0.1f));
            main.drain();
            updates = 0;
        }
        // Cleared before timing so the check below sees only the events typed by this update.
        poster->clear();
        const auto start = Wall::now();
        recorder->deliver(quarterSecond);
        main.drain();
        clock.advance(250ms);
        main.drain();
        state.SetIterationTime(std::chrono::duration<double>(Wall::now() - start).count());
        ++updates;
        // An update that posted no key events typed nothing, so the run stops with an error.
        if (poster->posted().empty()) {
            state.SkipWithError("the partial was not typed");
            break;
        }
    }
    // Cancels the last utterance so no live recording remains when the controller and queue are
    // destroyed.
    operations.spawn(controller->cancel());
    main.drain();
}
BENCHMARK(BM_LivePartialUpdate)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

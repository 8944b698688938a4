/*
 * Wires the dictation pipeline together and publishes its state for the interface. `build` creates
 * the input side (shortcut store, event tap, side-button listener, trigger handler), the recorder,
 * insertion and history, the live transcriber and field guard. It then creates a
 * DictationController whose collaborators are adapters over those objects. Trigger outputs become
 * controller operations chained one after another on the main queue. Controller events are posted
 * back to the main queue and applied to the published fields, which `announce` signals and
 * `refreshFlowBar` mirrors into the floating bar. Every callback holds only a weak pointer to
 * Impl, so a callback that arrives after the coordinator is gone does nothing.
 */
#include "Voxelle/Core/DictationCoordinator.h"
#include "Voxelle/Core/Requirements.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Platform/Core/Task.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "Voxelle/Core/AudioRecorder.h"
#include "Voxelle/Core/DictationController.h"
#include "Voxelle/Core/LivePartialTranscriber.h"
#include "Voxelle/Core/LiveTyping.h"
#include "Voxelle/Core/ModelWarmer.h"
#include "Voxelle/Input/DiversionLedger.h"
#include "Voxelle/Input/EventTapManager.h"
#include "Voxelle/Input/HIDPlusPlusMouseListener.h"
#include "Voxelle/Input/LogiOptionsAgentMonitor.h"
#include "Voxelle/Input/ShortcutStore.h"
#include "Voxelle/Input/TriggerDetector.h"
#include "Voxelle/Text/CleanupPipelineFactory.h"
#include "Voxelle/Text/FocusedFieldDetector.h"
#include "Voxelle/Text/TextInsertionService.h"
#include "Voxelle/Text/TranscriptHistory.h"

namespace voxelle {

namespace {

using Output = TriggerDetector::Output;

// A function-local static, built once on first use. The language makes that first construction
// thread-safe, which matters because `onHidButton` logs from the side-button thread as well as the
// main queue.
const platform::Logger& coordinatorLogger() {
    static const platform::Logger l("com.voxelle.mac", "DictationCoordinator");
    return l;
}

// The controller's transcript sink: the insertion service, on the main queue.
class InsertionSink final : public TranscriptSink {
public:
    // Adapts the insertion service to the controller's TranscriptSink interface.
    InsertionSink(std::shared_ptr<TextInsertionService> service, platform::Executor& mainQueue)
        : service_(std::move(service)), mainQueue_(mainQueue) {}

    // Moves onto the main queue before calling the service, so insertion runs there whichever
    // executor the controller awaits from. The service's result is passed through unchanged.
    platform::Task<InsertionResult> insert(std::string text) override {
        co_await platform::resumeOn(mainQueue_);
        co_return co_await service_->insert(std::move(text));
    }

private:
    std::shared_ptr<TextInsertionService> service_;
    platform::Executor& mainQueue_;
};

// `read` is a shared_ptr so every copy of the provider lambda shares one stored function. The
// caret is read only after the hop to the main queue.
platform::Task<CaretContext> readCaretOnMain(platform::Executor* mainQueue,
                                             std::shared_ptr<std::function<CaretContext()>> read) {
    co_await platform::resumeOn(*mainQueue);
    co_return (*read)();
}

// One link of the operation chain: waits for the previous link, then runs its operation.
platform::Task<void> chained(platform::TaskHandle previous, std::function<platform::Task<void>()> operation) {
    // A null handle means this is the first link, so the operation starts at once. Otherwise it
    // waits for the previous link, which keeps operations in the order they were enqueued.
    if (previous) co_await previous.join();
    co_await operation();
}

// Maps the controller's state onto the phase the trigger detector works with. The return after the
// switch covers a kind value outside the enumeration.
DictationPhase phaseOf(const DictationState& s) {
    switch (s.kind) {
        case DictationState::Kind::recording: return DictationPhase::recording;
        case DictationState::Kind::idle: return DictationPhase::idle;
        case DictationState::Kind::transcribing: return DictationPhase::transcribing;
        case DictationState::Kind::inserting: return DictationPhase::inserting;
    }
    return DictationPhase::idle;
}

// Reads the commit-on-pause settings each time it is called. A missing, zero or non-finite seconds
// value gives 2.0. Any other value is clamped to 1–4, so 0.5 becomes 1.0, 6 becomes 4.0 and 3
// stays 3.
DictationController::PauseCommitConfig readPauseCommit(const platform::Defaults& defaults) {
    DictationController::PauseCommitConfig config;
    config.enabled = defaults.boolValue("commitOnPause.enabled");
    const double stored = defaults.doubleValue("commitOnPause.seconds");
    if (!defaults.contains("commitOnPause.seconds") || stored == 0 || !std::isfinite(stored))
        config.seconds = 2.0;
    else
        config.seconds = std::clamp(stored, 1.0, 4.0);
    return config;
}

}  // namespace

// Gives the user-facing status line for each insertion outcome; the final return handles an
// out-of-range value.
std::string_view DictationCoordinator::statusSentence(InsertionResult result) {
    switch (result) {
        case InsertionResult::pasted: return "Inserted.";
        case InsertionResult::axInserted: return "Inserted (accessibility).";
        case InsertionResult::copiedToClipboard: return "Copied to the clipboard.";
        case InsertionResult::blockedSecureField: return "Not inserted — a secure field is focused.";
    }
    return "Inserted.";
}

// Held in a shared_ptr so that callbacks can capture a weak_ptr and lock it. A callback that finds
// Impl gone simply returns.
struct DictationCoordinator::Impl {
    // The Services pointers are dereferenced here without checks; the public constructor runs
    // `requireEvery` first. The task scope runs on the main queue.
    explicit Impl(Services s)
        : services(std::move(s)),
          mainQueue(*services.mainQueue),
          clock(*services.clock),
          defaults(*services.defaults),
          scope(mainQueue) {}

    Services services;
    platform::MainQueue& mainQueue;
    platform::Clock& clock;
    platform::Defaults& defaults;

    // Published.
    DictationState dictationState;
    std::string lastTranscript;
    std::optional<std::string> statusMessage;
    bool tapRunning = false;
    float audioLevel = 0;
    std::string partialTranscript;
    std::optional<std::string> frontmostAppName;
    // Emitted by `announce` after any published field changes.
    platform::Signal<> changed;

    // Members, in the order they are built.
    std::shared_ptr<FlowBarController> flowBar;
    std::unique_ptr<ShortcutStore> shortcutStore;
    std::unique_ptr<LogiOptionsAgentMonitor> logiAgentMonitor;
    std::unique_ptr<EventTapManager> tapManager;
    std::shared_ptr<DiversionLedger> ledger;
    std::unique_ptr<HIDPlusPlusMouseListener> hidPlusPlusListener;
    std::function<void(std::int64_t)> onRawMouseButtonForRecording;
    std::unique_ptr<TriggerSignalHandler> triggers;
    std::shared_ptr<AudioRecorder> recorder;
    // Set when a transcript of the current dictation wrote to the clipboard. It is reset when
    // recording starts and read when the dictation returns to idle, to decide whether the saved
    // clipboard must be released.
    bool insertedThisUtterance = false;
    // True once a hold-started push-to-talk recording has lasted `holdOverdueSeconds`. Cleared on
    // every state change.
    bool holdOverdue = false;
    platform::TaskHandle holdOverdueTask;
    // The failure the floating bar shows, until failureTask ends it.
    std::string failure;
    platform::TaskHandle failureTask;
    std::shared_ptr<TextInsertionService> insertionService;
    std::shared_ptr<ObjectStore> container;
    std::unique_ptr<TranscriptHistory> history;
    std::shared_ptr<ChunkedBatchTranscriber> liveTranscriber;
    std::shared_ptr<FocusedFieldLiveGuard> liveFieldGuard;
    std::shared_ptr<DictationController> controller;
    std::unique_ptr<ModelWarmer> modelWarmer;
    platform::Subscription logiAgentForwarder;
    platform::Subscription audioLevelForwarder;
    platform::Subscription activationObserver;
    // Handle of the most recently enqueued controller operation. The next operation joins it
    // before it runs.
    platform::TaskHandle controllerChain;
    // Operations enqueued but not yet finished: raised in `enqueueControllerOp`, lowered by the
    // spawn's completion callback.
    std::size_t pendingOperations = 0;
    // Highest sequence number applied for a stateChanged event. A state event with an equal or
    // lower number is dropped.
    std::int64_t lastEventSeq = 0;
    // Last: its tasks end before the rest goes.
    platform::TaskScope scope;

    void build(const std::weak_ptr<Impl>& weak);
    void announce() { changed.emit(); }

    // ---- trigger road
    void dispatch(const Output& output, DictationMode dictationMode);
    void enqueueControllerOp(std::function<platform::Task<void>()> operation);

    // ---- events
    void apply(const DictationEvent& event, std::int64_t seq);
    void setDictationState(DictationState s);
    void updateHoldOverdue(const DictationState& s);
    platform::Task<void> holdOverdueTimer();
    void showFailure(const std::string& text);
    platform::Task<void> failureTimer();
    void refreshFlowBar();

    void refreshBindings();
    void startIfPermitted();
    void evaluateFrontmost(const std::optional<platform::RunningApplication>& app);
    static void onHidButton(std::uint16_t cid, ButtonPhase phase, EventTapManager* tap,
                            platform::MainQueue* mainQueue, const std::weak_ptr<Impl>& weak);
};

// The order matters. Bindings can only be refreshed after the tap and side-button listener exist,
// and the controller needs the recorder, sink and live parts. The model warmer comes last because
// its idle test reads `dictationState`.
void DictationCoordinator::Impl::build(const std::weak_ptr<Impl>& weak) {
    Services& env = services;

    // Floating bar; the shortcut store, the agent monitor and the event tap.
    flowBar = env.flowBar;
    shortcutStore = std::make_unique<ShortcutStore>(defaults);
    logiAgentMonitor = std::make_unique<LogiOptionsAgentMonitor>(mainQueue, clock, env.logiAgentProcessName);
    tapManager = std::make_unique<EventTapManager>(mainQueue, clock, std::move(env.eventTap));

    // The diverted side buttons.
    ledger = std::make_shared<DiversionLedger>(defaults);
    hidPlusPlusListener = std::make_unique<HIDPlusPlusMouseListener>(ledger, clock, std::move(env.hidManager));

    // Press patterns, idle.
    triggers = std::make_unique<TriggerSignalHandler>(mainQueue, clock);

    // The recorder.
    platform::Signal<std::string>* workspace = env.workspaceNotifications;
    AudioRecorder::Environment audio;
    audio.mainQueue = &mainQueue;
    audio.clock = &clock;
    audio.capture = env.capture;
    audio.prepareQueue = env.audioPrepareQueue;
    audio.workspaceNotifications = workspace;
    audio.defaults = &defaults;
    // The recorder gets the same main queue, clock and settings as the coordinator, plus the
    // capture layer and the workspace notifications.
    recorder = std::make_shared<AudioRecorder>(audio);

    // Insertion and history.
    insertionService = env.insertionService;
    container = env.container;
    // History writes go to the shared object store and are stamped by the coordinator's clock.
    history = std::make_unique<TranscriptHistory>(container, clock);

    // The live partial transcriber always uses the Parakeet engine.
    liveTranscriber = std::make_shared<ChunkedBatchTranscriber>(env.liveEngine, platform::fromSeconds(liveCadenceSeconds),
                                                                mainQueue, clock);

    // The live-typing field guard.
    liveFieldGuard = std::make_shared<FocusedFieldLiveGuard>(std::make_shared<FocusedFieldDetector>(env.accessibility),
                                                             env.accessibility);

    // The controller and its collaborators.
    platform::Defaults* settings = &defaults;
    // Copied once so the controller and the model warmer consult the same provider.
    const EngineProvider engineProvider = env.engineProvider;
    // One factory serves both cleanup callables, so the full and the vocabulary-only cleanup read
    // the same stored settings.
    auto factory = std::make_shared<CleanupPipelineFactory>(container, defaults);

    DictationController::Collaborators c;
    c.recorder = recorder;
    // The sink hops to the main queue itself, so the controller can call `insert` from its own
    // executor.
    c.sink = std::make_shared<InsertionSink>(insertionService, mainQueue);
    c.engineProvider = engineProvider;
    c.modelsOnDisk = env.modelsOnDisk;
    c.cleanup = [factory](const std::string& text, bool capitalise) { return factory->clean(text, capitalise); };
    c.vocabularyCleanup = [factory](const std::string& text) { return factory->cleanVocabulary(text); };
    c.liveTranscriber = liveTranscriber;
    {
        auto events = env.events;
        auto accessibility = env.accessibility;
        // The accessibility trust flag is queried on every edit rather than once, so a change in
        // permission takes effect mid-dictation.
        c.applyLiveEdit = [events, accessibility](const TextEdit& edit) {
            return LiveTypist::apply(edit, *events, accessibility->isProcessTrusted());
        };
    }
    c.liveFieldGuard = liveFieldGuard;
    {
        auto read = std::make_shared<std::function<CaretContext()>>(env.caretContext);
        platform::Executor* main = &mainQueue;
        // Returns a task that reads the caret on the main queue.
        c.caretContextProvider = [main, read] { return readCaretOnMain(main, read); };
    }
    // Both providers read the settings at call time, so a changed setting applies from the next
    // dictation.
    c.pauseCommitConfig = [settings] { return readPauseCommit(*settings); };
    c.liveStyleProvider = [settings] { return storedLiveTranscriptionStyle(*settings); };
    // Events are posted to the main queue rather than applied inline. The weak capture means a
    // pending event cannot keep Impl alive. `apply` uses the sequence number to drop stale state
    // events.
    c.onEvent = [weak, main = &mainQueue](const DictationEvent& event, std::int64_t seq) {
        main->post([weak, event, seq] {
            if (auto self = weak.lock()) self->apply(event, seq);
        });
    };
    DictationController::Environment controllerEnvironment;
    // The controller's executor is the main queue too, so its work, the recorder hops and `apply`
    // all run on one thread.
    controllerEnvironment.executor = &mainQueue;
    controllerEnvironment.mainQueue = &mainQueue;
    controllerEnvironment.clock = &clock;
    controllerEnvironment.defaults = &defaults;
    controller = std::make_shared<DictationController>(std::move(c), controllerEnvironment);

    // Trigger outputs arrive here and become queued controller operations; they are dropped once
    // Impl is gone.
    triggers->setDispatch([weak](const Output& output, DictationMode dictationMode) {
        if (auto self = weak.lock()) self->dispatch(output, dictationMode);
    });
    // Reports idle when the coordinator is gone, so the detector never waits on a dictation that
    // can no longer end.
    triggers->setDictationPhaseProvider([weak] {
        auto self = weak.lock();
        return self ? phaseOf(self->dictationState) : DictationPhase::idle;
    });

    // Callbacks of the recorder, the event tap and the shortcut store.
    recorder->setOnCapEvent([weak](CapEvent event) {
        auto self = weak.lock();
        if (!self || event != CapEvent::stop) return;
        self->triggers->recordingCapStop();
    });
    // Tap signals and tap recovery reach the trigger handler only through a post to the main
    // queue.
    tapManager->setOnSignal([weak, main = &mainQueue](const TriggerSignal& signal, double time) {
        main->post([weak, signal, time] {
            if (auto self = weak.lock()) self->triggers->handle(signal, time);
        });
    });
    tapManager->setOnTapRecovered([weak, main = &mainQueue] {
        main->post([weak] {
            if (auto self = weak.lock()) self->triggers->tapRecovered();
        });
    });
    shortcutStore->onChange = [weak] {
        if (auto self = weak.lock()) self->refreshBindings();
    };

    // Installs the current bindings before the tap starts, then starts the tap if permission
    // allows it.
    refreshBindings();
    startIfPermitted();

    // The side buttons.
    // The HID++ thread never takes a strong reference to the coordinator (the last one
    // must go on the main queue); the tap outlives the listener's thread.
    hidPlusPlusListener->setOnButtonEvent(
        [weak, tap = tapManager.get(), main = &mainQueue](std::uint16_t cid, ButtonPhase phase) {
            // The tap pointer stays valid for the listener's thread because the tap outlives that
            // thread, as stated above.
            onHidButton(cid, phase, tap, main, weak);
        });
    // The agent's running state is passed on before the divertible buttons are set.
    // `scheduleAssert` follows each change so the listener reapplies its configuration.
    hidPlusPlusListener->start();
    logiAgentMonitor->start();
    hidPlusPlusListener->setAgentRunning(logiAgentMonitor->agentRunning());
    hidPlusPlusListener->scheduleAssert();
    hidPlusPlusListener->setDivertibleCIDs(BoundMouseButtons::divertibleCIDs(shortcutStore->all()));
    hidPlusPlusListener->scheduleAssert();

    // Forwarders.
    logiAgentForwarder = logiAgentMonitor->agentRunningPublished().connect([weak](const bool& running) {
        auto self = weak.lock();
        if (!self) return;
        self->announce();
        self->hidPlusPlusListener->setAgentRunning(running);
        self->hidPlusPlusListener->scheduleAssert();
    });
    // Each level update is stored, announced and redrawn in the floating bar.
    audioLevelForwarder = recorder->levelChanged().connect([weak](const float& level) {
        auto self = weak.lock();
        if (!self) return;
        self->audioLevel = level;
        self->announce();
        self->refreshFlowBar();
    });

    // The frontmost application.
    evaluateFrontmost(env.accessibility->frontmostApplication());
    // Activations are handled on the main queue; see `evaluateFrontmost` for the filtering.
    activationObserver = env.applicationActivated->connect(
        [weak, main = &mainQueue](const std::optional<platform::RunningApplication>& app) {
            main->post([weak, app] {
                if (auto self = weak.lock()) self->evaluateFrontmost(app);
            });
        });

    // Last: keep the chosen engine warm while dictation is idle.
    modelWarmer = std::make_unique<ModelWarmer>(
        mainQueue, engineProvider,
        [weak] {
            // Warming runs only while a live Impl reports idle; `apply` also cancels the warmer
            // when a dictation becomes active.
            auto self = weak.lock();
            return self && self->dictationState.isIdle();
        },
        *workspace);
    modelWarmer->start();
}

// ---------------------------------------------------------------------------------
// Trigger road

void DictationCoordinator::Impl::dispatch(const Output& output, DictationMode dictationMode) {
    // Outputs that arrive before the controller exists are dropped.
    if (!controller) return;
    // Each queued lambda holds its own strong reference, so the controller stays alive until its
    // operation has run.
    std::shared_ptr<DictationController> target = controller;
    switch (output.kind) {
        case Output::Kind::startRecording: {
            const RecordingMode mode = output.recordingMode;
            enqueueControllerOp([target, mode, dictationMode] { return target->beginRecording(mode, dictationMode); });
            break;
        }
        case Output::Kind::confirmHandsFree:
            enqueueControllerOp([target] { return target->confirmHandsFree(); });
            break;
        case Output::Kind::stopAndTranscribe:
            enqueueControllerOp([target] { return target->endRecordingAndInsert(); });
            break;
        case Output::Kind::cancelAndDiscard: enqueueControllerOp([target] { return target->cancel(); }); break;
        case Output::Kind::discardRecording:
            enqueueControllerOp([target] { return target->cancelRecording(); });
            break;
    }
}

// Operations are never run concurrently. Each new link joins the previous handle, and the handle
// is then replaced by the new link.
void DictationCoordinator::Impl::enqueueControllerOp(std::function<platform::Task<void>()> operation) {
    ++pendingOperations;
    Impl* self = this;
    // The completion callback runs whether the operation succeeded or failed, so the counter is
    // always decremented. The raw `this` capture relies on the scope being Impl's last member.
    controllerChain = scope.spawn(chained(controllerChain, std::move(operation)),
                                  [self](platform::Outcome<void>) { --self->pendingOperations; });
}

// ---------------------------------------------------------------------------------
// Events

void DictationCoordinator::Impl::apply(const DictationEvent& event, std::int64_t seq) {
    // Runs on the main queue.
    switch (event.kind) {
        case DictationEvent::Kind::stateChanged: {
            // Only state changes are ordered by sequence number; partial, transcript and failure
            // events are applied as they arrive.
            if (seq <= lastEventSeq) return;
            lastEventSeq = seq;
            const DictationState s = event.state;
            // True only on entry into recording from another state; a switch from push-to-talk to
            // hands-free does not reset anything.
            if (s.isRecording() && !dictationState.isRecording()) {
                insertedThisUtterance = false;
                // A new dictation: an earlier failure is no longer what the bar is about.
                failureTask.cancel();
                failureTask = {};
                failure.clear();
                // The clipboard hooks are optional dependencies of the insertion service and are
                // skipped when unset.
                if (insertionService->dependencies().prepareClipboard) insertionService->dependencies().prepareClipboard();
            }
            setDictationState(s);
            // The clipboard is released only when no paste or copy happened. The trigger handler
            // is told about idle after the state is published.
            if (s.isIdle()) {
                // Nothing reached the clipboard in this dictation: the user's copy goes back now.
                if (!insertedThisUtterance && insertionService->dependencies().releaseClipboard)
                    insertionService->dependencies().releaseClipboard();
                triggers->dictationReturnedToIdle();
            }
            // Runs on every state change, so any overdue timer from the previous state is
            // cancelled.
            updateHoldOverdue(s);
            // Recording and transcribing count as active. The tap is told either way, and the
            // model warmer is cancelled only on entry to active.
            const bool active = s.isRecording() || s == DictationState::transcribing();
            tapManager->setDictationActive(active);
            if (active && modelWarmer) modelWarmer->cancel();
            break;
        }
        case DictationEvent::Kind::partialTranscript:
            // The preview text is replaced, not appended. It is cleared when the transcript
            // arrives.
            partialTranscript = event.text;
            announce();
            refreshFlowBar();
            break;
        case DictationEvent::Kind::transcript:
            // Only a paste or a copy wrote to the clipboard (and a paste gives it back
            // itself). A refused insertion placed nothing, an accessibility write went
            // straight into the field, and live typing never touches the clipboard: in
            // each case the saved clipboard still has to go back.
            if ((event.result == InsertionResult::pasted || event.result == InsertionResult::copiedToClipboard) &&
                !event.typed)
                insertedThisUtterance = true;
            // The preview is cleared before the final text is stored, so the bar never shows both.
            partialTranscript.clear();
            refreshFlowBar();
            lastTranscript = event.text;
            try {
                history->record(event.text, event.raw, event.result);
            } catch (const std::exception&) {
                // Not kept: the history logged it, and the store's failure is told to the
                // user once (SavingNotices), not with every dictation. The dictation itself
                // was delivered.
            }
            // For example, a result of `copiedToClipboard` sets the status to "Copied to the
            // clipboard.".
            statusMessage = std::string(statusSentence(event.result));
            announce();
            break;
        case DictationEvent::Kind::failed:
            // A failure is shown both as the status message and, for `failureSeconds`, in the
            // floating bar.
            statusMessage = event.text;
            announce();
            showFailure(event.text);
            break;
    }
}

// Every state change is announced and redrawn right away.
void DictationCoordinator::Impl::setDictationState(DictationState s) {
    dictationState = s;
    announce();
    refreshFlowBar();
}

// Always clears the overdue flag and timer first. A new timer starts only for push-to-talk
// recording that the hold trigger started.
void DictationCoordinator::Impl::updateHoldOverdue(const DictationState& s) {
    holdOverdueTask.cancel();
    holdOverdueTask = {};
    holdOverdue = false;
    announce();
    refreshFlowBar();
    if (s == DictationState::recording(RecordingMode::pushToTalk) && triggers->lastStartedMode() == TriggerMode::hold)
        holdOverdueTask = scope.spawn(holdOverdueTimer());
}

platform::Task<void> DictationCoordinator::Impl::holdOverdueTimer() {
    // The sleep reports false when cancelled. The recording test stops a timer that outlived its
    // dictation from setting the flag.
    const bool elapsed = co_await clock.sleep(platform::fromSeconds(holdOverdueSeconds));
    if (!elapsed || !dictationState.isRecording()) co_return;
    holdOverdue = true;
    announce();
    refreshFlowBar();
}

// Wherever the dictation was started from (a shortcut, a dictate button, "New
// Dictation"), a failure is said where the dictation shows itself: in the floating bar,
// for a few seconds, and in the log.
void DictationCoordinator::Impl::showFailure(const std::string& text) {
    // A newer failure replaces the shown one and restarts its timer.
    coordinatorLogger().error("dictation failed: " + text);
    failure = text;
    failureTask.cancel();
    failureTask = scope.spawn(failureTimer());
    refreshFlowBar();
}

// Only a full elapsed sleep clears the failure; a cancelled timer leaves it for the new one.
platform::Task<void> DictationCoordinator::Impl::failureTimer() {
    const bool elapsed = co_await clock.sleep(platform::fromSeconds(failureSeconds));
    if (!elapsed) co_return;
    failure.clear();
    refreshFlowBar();
}

void DictationCoordinator::Impl::refreshFlowBar() {
    // The bar hides when idle or inserting, but only without a failure. A failure therefore keeps
    // the bar visible even while idle.
    if ((dictationState.isIdle() || dictationState == DictationState::inserting()) && failure.empty()) {
        flowBar->hide();
        return;
    }
    FlowBarView view;
    view.state = dictationState;
    view.audioLevel = audioLevel;
    // The elapsed time comes from the recorder; it is 0 before the recorder exists.
    view.elapsed = recorder ? recorder->elapsed() : 0;
    view.partialTranscript = partialTranscript;
    view.holdOverdue = holdOverdue;
    // The preview display setting is read on every refresh, so a change shows without a restart.
    view.previewDisplay = storedPreviewDisplay(defaults);
    view.failure = failure;
    flowBar->show(view);
}

// ---------------------------------------------------------------------------------
// Bindings, tap, applications, side buttons

void DictationCoordinator::Impl::refreshBindings() {
    // The split style binds hold and toggle shortcuts separately. Any other value, or none, gives
    // one combined shortcut.
    const bool split = defaults.string("dictationStyle") == std::optional<std::string>("split");
    const DictationMode storedMode = storedDefaultDictationMode(defaults);
    std::vector<DictationBinding> bindings;
    // Every shortcut stored for the action becomes one binding with the given trigger mode and
    // dictation mode.
    auto bind = [&](ShortcutAction action, TriggerMode mode, DictationMode dictationMode) {
        for (auto& shortcut : shortcutStore->shortcuts(action)) bindings.push_back({shortcut, mode, dictationMode});
    };
    if (split) {
        bind(ShortcutAction::dictationHold, TriggerMode::hold, storedMode);
        bind(ShortcutAction::dictationToggle, TriggerMode::toggle, storedMode);
    } else {
        bind(ShortcutAction::dictation, TriggerMode::combined, storedMode);
    }
    // The live-preview and live-typing shortcuts are always combined and carry their own dictation
    // mode, whatever the style.
    bind(ShortcutAction::dictationLivePreview, TriggerMode::combined, DictationMode::livePreview);
    bind(ShortcutAction::dictationLiveType, TriggerMode::combined, DictationMode::liveType);
    // Cancel shortcuts are handed over apart from the dictation bindings.
    tapManager->updateBindings(std::move(bindings), shortcutStore->shortcuts(ShortcutAction::cancel));
    // The divertible buttons are recomputed from every stored shortcut, so a side button is
    // diverted only when some shortcut uses it.
    hidPlusPlusListener->setDivertibleCIDs(BoundMouseButtons::divertibleCIDs(shortcutStore->all()));
    hidPlusPlusListener->scheduleAssert();
}

void DictationCoordinator::Impl::startIfPermitted() {
    // A tap that is already running is left alone and the status is not touched.
    if (tapManager->isRunning()) return;
    // A failed start shows the permission sentence; a successful start clears any status message.
    tapRunning = tapManager->start();
    if (tapRunning)
        statusMessage.reset();
    else
        statusMessage = std::string(tapPermissionMessage);
    announce();
}

void DictationCoordinator::Impl::evaluateFrontmost(const std::optional<platform::RunningApplication>& app) {
    const std::optional<std::string> bundle = app ? app->bundleIdentifier : std::nullopt;
    // Activations of this app are ignored, so the name keeps the last other app that came to the
    // front.
    if (bundle == std::optional<std::string>(ownBundleIdentifier)) return;
    frontmostAppName = app ? app->localizedName : std::nullopt;
    announce();
}

// Runs on the side-button thread.
void DictationCoordinator::Impl::onHidButton(std::uint16_t cid, ButtonPhase phase, EventTapManager* tap,
                                             platform::MainQueue* mainQueue, const std::weak_ptr<Impl>& weak) {
    // HID++ thread: only the logger and the tap's matcher (behind its own lock) are used here.
    const auto button = BoundMouseButtons::buttonForCID(cid);
    // Buttons without a mapping are ignored, and are not logged.
    if (!button) return;
    char line[128];
    // `snprintf` truncates the line at 127 characters rather than overflowing the buffer.
    std::snprintf(line, sizeof line, "onButtonEvent: cid=0x%04x phase=%s button=%" PRId64, static_cast<unsigned>(cid),
                  std::string(toRaw(phase)).c_str(), static_cast<std::int64_t>(*button));
    coordinatorLogger().notice(line);
    // Both press and release go to the tap's matcher, but only a press reaches the recording hook.
    tap->injectSyntheticMouseEvent(phase == ButtonPhase::pressed, *button);
    if (phase != ButtonPhase::pressed) return;
    const std::int64_t number = *button;
    // The hook is read on the main queue, where `setOnRawMouseButtonForRecording` writes it.
    mainQueue->post([weak, number] {
        auto self = weak.lock();
        if (!self) return;
        const bool hookSet = static_cast<bool>(self->onRawMouseButtonForRecording);
        coordinatorLogger().notice(std::string("forwarding to onRawMouseButtonForRecording, hook set = ") +
                        (hookSet ? "true" : "false"));
        if (hookSet) self->onRawMouseButtonForRecording(number);
    });
}

// ---------------------------------------------------------------------------------
// DictationCoordinator

namespace {
// Checks every required service and names each missing one.
void requireEvery(const DictationCoordinator::Services& s) {
    requireAll("the dictation coordinator", {
        {s.mainQueue != nullptr, "the main queue"},
        {s.clock != nullptr, "a clock"},
        {s.defaults != nullptr, "the settings"},
        {s.accessibility != nullptr, "the accessibility tree"},
        {s.events != nullptr, "key posting"},
        {s.eventTap != nullptr, "the input tap"},
        {s.hidManager != nullptr, "the HID manager"},
        {s.capture != nullptr, "the audio layer"},
        {s.audioPrepareQueue != nullptr, "the audio preparation queue"},
        {s.workspaceNotifications != nullptr, "the workspace notifications"},
        {s.applicationActivated != nullptr, "the application activations"},
        {s.insertionService != nullptr, "the insertion service"},
        {s.container != nullptr, "the object store"},
        {static_cast<bool>(s.caretContext), "the caret context"},
        {static_cast<bool>(s.engineProvider), "the engine provider"},
        {static_cast<bool>(s.modelsOnDisk), "the models-on-disk test"},
        {s.liveEngine != nullptr, "the live engine"},
        {s.flowBar != nullptr, "the floating bar"},
    });
}
}  // namespace

// `build` cannot run inside Impl's constructor because the weak_ptr its callbacks capture needs
// the owning shared_ptr to exist first.
DictationCoordinator::DictationCoordinator(Services services) {
    requireEvery(services);
    impl_ = std::make_shared<Impl>(std::move(services));
    impl_->build(impl_);
}

// Destroying the coordinator drops the last strong reference to Impl that it holds; pending posts
// that find Impl gone then do nothing.
DictationCoordinator::~DictationCoordinator() = default;

// The published state, read on the main queue.
DictationState DictationCoordinator::dictationState() const { return impl_->dictationState; }
const std::string& DictationCoordinator::lastTranscript() const { return impl_->lastTranscript; }
const std::optional<std::string>& DictationCoordinator::statusMessage() const { return impl_->statusMessage; }
bool DictationCoordinator::tapRunning() const { return impl_->tapRunning; }
float DictationCoordinator::audioLevel() const { return impl_->audioLevel; }
const std::string& DictationCoordinator::partialTranscript() const { return impl_->partialTranscript; }
const std::optional<std::string>& DictationCoordinator::frontmostAppName() const { return impl_->frontmostAppName; }
bool DictationCoordinator::holdOverdue() const { return impl_->holdOverdue; }
platform::Signal<>& DictationCoordinator::changed() { return impl_->changed; }

void DictationCoordinator::refreshBindings() { impl_->refreshBindings(); }
void DictationCoordinator::startIfPermitted() { impl_->startIfPermitted(); }
void DictationCoordinator::setStatusMessage(std::optional<std::string> message) {
    impl_->statusMessage = std::move(message);
    impl_->announce();
}
// These forward to the trigger handler, the same path the tap's signals take.
void DictationCoordinator::toggleDictation() { impl_->triggers->toggleDictation(); }
void DictationCoordinator::rescheduleDeadline() { impl_->triggers->rescheduleDeadline(); }
void DictationCoordinator::handleTriggerSignal(const TriggerSignal& signal, double time) {
    impl_->triggers->handle(signal, time);
}
// Applies an event with a caller-given sequence number, subject to the same stale-state check as
// controller events.
void DictationCoordinator::apply(const DictationEvent& event, std::int64_t seq) { impl_->apply(event, seq); }
void DictationCoordinator::setOnRawMouseButtonForRecording(std::function<void(std::int64_t)> hook) {
    impl_->onRawMouseButtonForRecording = std::move(hook);
}

ShortcutStore& DictationCoordinator::shortcutStore() { return *impl_->shortcutStore; }
LogiOptionsAgentMonitor& DictationCoordinator::logiAgentMonitor() { return *impl_->logiAgentMonitor; }
EventTapManager& DictationCoordinator::tapManager() { return *impl_->tapManager; }
HIDPlusPlusMouseListener& DictationCoordinator::hidPlusPlusListener() { return *impl_->hidPlusPlusListener; }
TextInsertionService& DictationCoordinator::insertionService() { return *impl_->insertionService; }
AudioRecorder& DictationCoordinator::recorder() { return *impl_->recorder; }
DictationController& DictationCoordinator::controller() { return *impl_->controller; }
const TriggerDetector& DictationCoordinator::detector() const { return impl_->triggers->detector(); }
// Non-zero while a controller operation is queued or running.
std::size_t DictationCoordinator::pendingOperations() const { return impl_->pendingOperations; }

}  // namespace voxelle

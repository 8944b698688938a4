#pragma once
// Runs one dictation at a time: checks the engine, records the microphone, transcribes
// after the release, cleans the text, hands it to the insertion sink and reports every
// step as a numbered DictationEvent. In the live modes a live stream runs beside the
// recording: partial transcripts are shown in the floating bar (live preview, with
// commit on pause) or typed into the focused field (live typing), and the final text
// comes from the live transcriber.
//
// A serialized object: every operation runs on the controller's executor, one step at a
// time, and lets other work on the controller run at each wait. Each operation therefore
// tests its state again after every wait, and a `generation` counter (raised by an end
// or a cancel) makes a late continuation of an ended or cancelled dictation drop its
// result without any event. The recorder and the live-typing field guard are touched on
// the main queue only.
//
// Every failure is reported as a `failed` event carrying a fixed sentence; the public
// operations never throw.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Core/Channel.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Voxelle/Core/DictationTypes.h"
#include "Voxelle/Core/TranscriptionEngine.h"

namespace platform {
class Defaults;
}

namespace voxelle {

struct DictationEvent {
    enum class Kind { stateChanged, partialTranscript, transcript, failed };

    Kind kind = Kind::stateChanged;
    DictationState state;                    // stateChanged
    std::string text;                        // partialTranscript, transcript; the message of failed
    InsertionResult result = InsertionResult::pasted;  // transcript
    std::optional<std::string> raw;          // transcript: the recogniser's text before trimming and cleanup
    bool typed = false;                      // transcript: typed key by key; the clipboard was never used

    static DictationEvent stateChanged(DictationState s) { return {Kind::stateChanged, s, {}, {}, {}}; }
    static DictationEvent partialTranscript(std::string t) { return {Kind::partialTranscript, {}, std::move(t), {}, {}}; }
    static DictationEvent transcript(std::string t, InsertionResult r, std::optional<std::string> raw) {
        return {Kind::transcript, {}, std::move(t), r, std::move(raw)};
    }
    static DictationEvent typedTranscript(std::string t, std::optional<std::string> raw) {
        DictationEvent e = transcript(std::move(t), InsertionResult::pasted, std::move(raw));
        e.typed = true;
        return e;
    }
    static DictationEvent failed(std::string message) { return {Kind::failed, {}, std::move(message), {}, {}}; }

    bool operator==(const DictationEvent& o) const;
    // e.g. "stateChanged(recording(pushToTalk))", "transcript(Hello., pasted, raw: hello)".
    std::string description() const;
};

class DictationController {
public:
    // The controller's fixed sentences.
    static constexpr const char* modelMissingMessage =
        "Download the speech model first — open Audio Debug from the menu.";
    static constexpr const char* liveTypingBlockedMessage = "Live typing is blocked while a secure field is focused.";
    static constexpr const char* liveUnavailablePrefix = "Live mode unavailable — recording normally. ";
    static constexpr const char* recorderFailedPrefix = "Could not start recording: ";

    static constexpr double defaultPostReleaseGraceSeconds = 0.3;
    // Words the steady style leaves open to revision; earlier ones are frozen.
    static constexpr int steadyOpenWords = 12;
    // A buffer whose RMS is below this counts as silence for commit on pause.
    static constexpr float pauseSilenceRms = 0.02f;
    static constexpr double sampleRate = 16000;

    struct PauseCommitConfig {
        bool enabled = false;
        double seconds = 2.0;
    };

    // The collaborators, in the order the owner hands them over. Every callable may be
    // called from any thread; the controller calls them on its executor.
    struct Collaborators {
        std::shared_ptr<AudioCapturing> recorder;
        std::shared_ptr<TranscriptSink> sink;
        // The engine chosen by the settings at the moment of the call.
        EngineProvider engineProvider;
        // Whether the chosen engine's model files are on disk.
        std::function<bool()> modelsOnDisk;
        // The full cleanup pipeline: text and the capitalise-first-word flag.
        std::function<std::string(const std::string&, bool)> cleanup;
        // The vocabulary stages only, for the steady live style.
        std::function<std::string(const std::string&)> vocabularyCleanup;
        // Absent: every dictation runs as standard.
        std::shared_ptr<LiveTranscribing> liveTranscriber;
        // Types one edit into the focused field; true when every key event was posted.
        std::function<bool(const TextEdit&)> applyLiveEdit;
        std::shared_ptr<LiveTypingFieldGuard> liveFieldGuard;
        // Read once per dictation. Absent: capitalise, no space.
        std::function<platform::Task<CaretContext>()> caretContextProvider;
        // Absent: the "insertLeadingSpace" setting of the environment's defaults.
        std::function<bool()> leadingSpaceEnabled;
        // Absent: commit on pause off.
        std::function<PauseCommitConfig()> pauseCommitConfig;
        // Read once per dictation. Absent: polished.
        std::function<LiveTranscriptionStyle()> liveStyleProvider;
        // Absent: 0.3 s on the environment's clock (a cancelled sleep just ends the wait).
        std::function<platform::Task<void>()> postReleaseGrace;
        // Every event with its sequence number, synchronously and in order, on the
        // controller's executor. It must not block.
        std::function<void(const DictationEvent&, std::int64_t)> onEvent;
    };

    struct Environment {
        // Where the controller's work runs (the main queue when null).
        platform::Executor* executor = nullptr;
        // The main thread: recorder and field-guard calls. Required.
        platform::Executor* mainQueue = nullptr;
        // Times the default grace. Required.
        platform::Clock* clock = nullptr;
        // Where the default leading-space switch is read. Required.
        platform::Defaults* defaults = nullptr;
    };

    DictationController(Collaborators collaborators, Environment environment);
    // Ends the controller's own tasks; destroy it on its executor.
    ~DictationController();
    DictationController(const DictationController&) = delete;
    DictationController& operator=(const DictationController&) = delete;

    // From idle only.
    platform::Task<void> beginRecording(RecordingMode mode, DictationMode dictationMode);
    // From recording only.
    platform::Task<void> endRecordingAndInsert();
    // From recording or transcribing; ignored when idle or inserting. A transcription in
    // progress is stopped (the recogniser stops before its next model call).
    platform::Task<void> cancel();
    // From recording only: the recording is discarded.
    platform::Task<void> cancelRecording();
    // recording(pushToTalk) becomes recording(handsFree); nothing in any other state.
    platform::Task<void> confirmHandsFree();

    // Read on the controller's executor.
    const DictationState& state() const { return state_; }
    DictationMode activeDictationMode() const { return activeDictationMode_; }
    LiveTranscriptionStyle liveStyle() const { return liveStyle_; }
    std::size_t frozenPrefix() const { return frozenPrefix_; }
    const std::string& liveEmittedText() const { return liveEmittedText_; }
    const std::string& lastCleanedPartial() const { return lastCleanedPartial_; }
    bool liveTypingAbandoned() const { return liveTypingAbandoned_; }
    std::size_t pauseSamples() const { return pauseSamples_; }
    std::int64_t generation() const { return generation_; }
    std::int64_t eventSequence() const { return eventSeq_; }

private:
    void emit(DictationEvent event);
    void setState(DictationState next);
    std::string styledPartial(const std::string& text) const;
    void advanceFreeze();

    platform::Task<void> cancelRecordingBranch();
    platform::Task<void> prepareInBackground(std::shared_ptr<TranscriptionEngine> engine);
    platform::Task<void> warmUpEngine(std::shared_ptr<TranscriptionEngine> engine);
    // Prepares the engine when it is not ready, then transcribes.
    platform::Task<std::string> transcribeWith(std::shared_ptr<TranscriptionEngine> engine, Samples samples);

    // Live stream.
    platform::Task<void> startLiveStream();
    platform::Task<void> drainLiveFeeds();
    platform::Task<void> consumePartials(std::shared_ptr<platform::Channel<std::string>> feed, std::int64_t generation);
    platform::Task<void> consumeSamples(std::shared_ptr<platform::Channel<Samples>> feed,
                                        std::shared_ptr<LiveTranscribing> transcriber, std::int64_t generation);
    platform::Task<void> pauseStep(std::size_t count, float rms, std::int64_t generation);
    platform::Task<void> handlePartial(std::string text, std::int64_t generation);
    platform::Task<void> commitParagraph();
    platform::Task<void> undoLiveTyping();
    platform::Task<void> finishLive(std::int64_t generation);

    // Main-queue hops; the awaiting coroutine continues on the controller's executor.
    platform::Task<std::exception_ptr> startRecorderOnMain();
    platform::Task<Samples> stopRecorderOnMain();
    platform::Task<void> setSampleHandlerOnMain(AudioCapturing::SampleHandler handler);
    platform::Task<bool> guardBeginOnMain();
    platform::Task<bool> guardAllowsOnMain();

    Collaborators c_;
    platform::Executor& executor_;
    platform::Executor& mainQueue_;
    platform::Clock& clock_;
    platform::Defaults* defaults_;

    DictationState state_;
    DictationMode activeDictationMode_ = DictationMode::standard;
    LiveTranscriptionStyle liveStyle_ = LiveTranscriptionStyle::polished;
    std::size_t frozenPrefix_ = 0;
    bool capitaliseFirstWord_ = true;
    std::string leadingSpace_;
    std::size_t pauseSamples_ = 0;
    std::size_t trailingSilentSamples_ = 0;
    std::string lastCleanedPartial_;
    std::string liveEmittedText_;
    bool liveTypingAbandoned_ = false;
    std::shared_ptr<platform::Channel<Samples>> liveSampleFeed_;
    std::shared_ptr<platform::Channel<std::string>> livePartialFeed_;
    platform::TaskHandle liveSampleTask_;
    platform::TaskHandle livePartialTask_;
    std::int64_t generation_ = 0;
    std::int64_t eventSeq_ = 0;
    std::shared_ptr<TranscriptionEngine> activeEngine_;
    platform::TaskHandle warmUpTask_;
    // The engine's work of the dictation being transcribed.
    platform::TaskHandle transcription_;
    // Last: its tasks end before the rest of the object goes.
    platform::TaskScope scope_;
};

}  // namespace voxelle

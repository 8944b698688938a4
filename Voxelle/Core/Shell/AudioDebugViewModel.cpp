/*
 * Drives the audio debug window. From a checked environment it builds a recorder, a model download
 * manager and a task scope on the main queue. It records from the chosen input into lastBuffer_,
 * then transcribes that buffer with the engine named in the settings, downloading the engine's
 * model first when it isn't ready. Each state change ends in announce(). A generation counter,
 * raised on every successful start, lets coroutines that resume after a newer recording drop their
 * results. A weak copy of alive_ stops recorder and download callbacks from touching the object
 * once the destructor has begun.
 */
#include "Voxelle/Core/Shell/AudioDebugViewModel.h"

#include <cstdio>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Core/AudioInputDevices.h"
#include "Voxelle/Core/Requirements.h"
#include "Voxelle/Core/Shell/BufferPlayback.h"

namespace voxelle {

namespace {

// Construction fails with std::invalid_argument naming the first missing collaborator, in this
// order; the std::function members count as missing when empty.
AudioDebugViewModel::Environment checked(AudioDebugViewModel::Environment e) {
    requireAll("the audio debug window", {
        {e.mainQueue != nullptr, "the main queue"},
        {e.clock != nullptr, "the clock"},
        {e.defaults != nullptr, "the settings"},
        {e.capture != nullptr, "the audio layer"},
        {e.prepareQueue != nullptr, "the prepare queue"},
        {e.workspaceNotifications != nullptr, "the workspace notifications"},
        {static_cast<bool>(e.engine), "the engines"},
        {static_cast<bool>(e.modelsOnDisk), "the model presence test"},
        {e.playback != nullptr, "buffer playback"},
    });
    return e;
}

std::string debugFormat(const char* fmt, auto... args) {
    char buffer[512];
    // snprintf stops at 511 characters and always terminates the buffer, so longer messages are
    // cut short, not overrun.
    std::snprintf(buffer, sizeof buffer, fmt, args...);
    return buffer;
}

}  // namespace

// env_ comes from checked(), so every pointer dereferenced below is known to be non-null.
AudioDebugViewModel::AudioDebugViewModel(Environment environment) : env_(checked(std::move(environment))) {
    // The recorder gets only the collaborators it needs; the engines, playback and the model
    // presence test stay here.
    AudioRecorder::Environment r;
    r.mainQueue = env_.mainQueue;
    r.clock = env_.clock;
    r.capture = env_.capture;
    r.prepareQueue = env_.prepareQueue;
    r.workspaceNotifications = env_.workspaceNotifications;
    r.defaults = env_.defaults;
    recorder_ = std::make_unique<AudioRecorder>(r);
    downloads_ = std::make_unique<ModelDownloadManager>(*env_.mainQueue, *env_.clock);
    tasks_ = std::make_unique<platform::TaskScope>(*env_.mainQueue);

    refreshDevices();

    // Once the destructor resets alive_, this weak copy expires and every callback returns without
    // touching this.
    std::weak_ptr<bool> weak = alive_;
    recorder_->setOnCapEvent([this, weak](CapEvent event) {
        if (weak.expired()) return;
        // A warning only changes the status. Any other cap event stops the recording, which also
        // spawns transcribeIfReady. It then overwrites the "Captured…" status that stopRecording
        // set.
        if (event == CapEvent::warning) {
            statusText_ = "One minute until the recording cap.";
        } else {
            stopRecording();
            statusText_ = "Stopped automatically at the 20-minute cap.";
        }
        announce();
    });
    // Each connection is kept in subscriptions_ so that it lasts as long as the view model.
    subscriptions_.push_back(recorder_->recordingChanged().connect([this, weak](const bool&) {
        if (!weak.expired()) announce();
    }));
    subscriptions_.push_back(recorder_->levelChanged().connect([this, weak](const float&) {
        if (!weak.expired()) announce();
    }));
    subscriptions_.push_back(recorder_->elapsedChanged().connect([this, weak](const double&) {
        if (!weak.expired()) announce();
    }));
    subscriptions_.push_back(downloads_->phaseChanged().connect([this, weak](const ModelDownloadManager::Phase&) {
        if (!weak.expired()) announce();
    }));
}

AudioDebugViewModel::~AudioDebugViewModel() {
    // The window is closing: the recording it played back is not left on disk.
    env_.playback->discard();
    *alive_ = false;
    alive_.reset();
    tasks_.reset();
    subscriptions_.clear();
}

std::optional<AudioInputDevice> AudioDebugViewModel::selectedDevice() const {
    // An ID that no longer matches a listed device reads as none, so an input that has gone away
    // is never handed to the recorder.
    if (!selectedDeviceID_) return std::nullopt;
    for (const AudioInputDevice& d : devices_)
        if (d.id == *selectedDeviceID_) return d;
    return std::nullopt;
}

TranscriptionEngineKind AudioDebugViewModel::engineKind() const {
    return currentTranscriptionEngineKind(*env_.defaults);
}

std::string AudioDebugViewModel::engineRawValue() const {
    // Falls back to "parakeet" when the key is missing. selectedEngineRow parses this string, so
    // an unrecognised stored value selects no row.
    return env_.defaults->string(kTranscriptionEngineKey).value_or("parakeet");
}

bool AudioDebugViewModel::isRecording() const { return recorder_->isRecording(); }
std::string AudioDebugViewModel::recordButtonTitle() const { return isRecording() ? "Stop" : "Record"; }
bool AudioDebugViewModel::recordEnabled() const {
    // With no input listed there is nothing to record from; "Stop" stays for a recording
    // under way whatever the list says.
    if (isRecording()) return true;
    return !isTranscribing_ && !devices_.empty();
}
bool AudioDebugViewModel::playEnabled() const { return !lastBuffer_.empty() && !isRecording(); }
bool AudioDebugViewModel::transcribeEnabled() const {
    return !lastBuffer_.empty() && !isRecording() && !isTranscribing_;
}
bool AudioDebugViewModel::refreshDevicesEnabled() const { return !isRecording(); }
bool AudioDebugViewModel::devicePickerEnabled() const { return !isRecording(); }
bool AudioDebugViewModel::enginePickerEnabled() const { return !isRecording() && !isTranscribing_; }

std::optional<TranscriptionEngineKind> AudioDebugViewModel::selectedEngineRow() const {
    return transcriptionEngineKindFromRaw(engineRawValue());
}

std::string AudioDebugViewModel::transcriptText() const {
    return transcript_.empty() ? "No transcript yet — record something, then press Transcribe." : transcript_;
}

std::string AudioDebugViewModel::elapsedText() const {
    // Whole seconds: an elapsed 12.6 shows "13 s". It is empty when not recording.
    return isRecording() ? debugFormat("%.0f s", recorder_->elapsed()) : std::string();
}

std::string AudioDebugViewModel::downloadSheetText() const {
    // While a download runs, the sheet describes the engine being fetched, not whatever the
    // settings now name.
    return downloadSheetText(downloadingKind_.value_or(engineKind()));
}

std::string AudioDebugViewModel::downloadSheetText(TranscriptionEngineKind kind) {
    if (kind == TranscriptionEngineKind::whisper)
        return "Downloading OpenAI's Whisper speech model (about 150 MB). This happens once — after it finishes, "
               "transcription runs entirely on this computer and no internet is needed.";
    return "Downloading NVIDIA's Parakeet speech model (about 1 GB). This happens once — after it finishes, "
           "transcription runs entirely on this computer and no internet is needed.";
}

std::optional<double> AudioDebugViewModel::downloadFraction() const {
    const ModelDownloadManager::Phase& p = downloads_->phase();
    // A fraction of zero, or any phase other than downloading, gives none: no fraction is shown
    // before progress arrives.
    if (p.kind == ModelDownloadManager::Phase::Kind::downloading && p.fraction > 0) return p.fraction;
    return std::nullopt;
}

void AudioDebugViewModel::refreshDevices() {
    devices_ = AudioInputDevices::availableInputs(*env_.capture);
    // The current choice survives only if its ID is still listed. Otherwise the capture layer's
    // default input is taken, or none when there is no default.
    if (!(selectedDeviceID_ && selectedDevice())) {
        std::optional<AudioInputDevice> fallback = AudioInputDevices::defaultInput(*env_.capture);
        selectedDeviceID_ = fallback ? std::optional<std::uint32_t>(fallback->id) : std::nullopt;
    }
    // "Ready to record." over an empty list would promise what cannot happen; the idle line
    // follows the list (any other status is the last thing that happened, and stays).
    if (statusText_ == readyText || statusText_ == noInputText)
        statusText_ = std::string(devices_.empty() ? noInputText : readyText);
    announce();
}

std::string AudioDebugViewModel::devicePlaceholder() const {
    return devices_.empty() ? std::string("No input device") : std::string();
}

void AudioDebugViewModel::selectDevice(std::optional<std::uint32_t> id) {
    selectedDeviceID_ = id;
    announce();
}

void AudioDebugViewModel::toggleRecording() {
    if (isRecording())
        stopRecording();
    else
        startRecording();
}

void AudioDebugViewModel::startRecording() {
    try {
        // If the recorder throws, the generation and transcript stay as they were, so the last
        // buffer is still playable and transcribable.
        recorder_->start(selectedDevice());
    } catch (const std::exception& e) {
        statusText_ = std::string("Could not start recording: ") + e.what();
        announce();
        return;
    }
    // Raising the generation makes any transcription still awaiting the previous buffer discard
    // its result.
    ++generation_;
    transcript_.clear();
    statusText_ = "Recording…";
    announce();
}

void AudioDebugViewModel::stopRecording() {
    // The cap callback and toggleRecording can both reach this; a second call while idle does
    // nothing.
    if (!recorder_->isRecording()) return;
    lastBuffer_ = recorder_->stop();
    // At 16 kHz, 40000 samples gives "Captured 2.5 s (40000 samples)."
    statusText_ = debugFormat("Captured %.1f s (%d samples).", static_cast<double>(lastBuffer_.size()) / 16000.0,
                         static_cast<int>(lastBuffer_.size()));
    announce();
    // Stopping transcribes automatically only when the engine is already ready; it never starts a
    // download.
    tasks_->spawn(transcribeIfReady());
}

platform::Task<void> AudioDebugViewModel::transcribeIfReady() {
    std::shared_ptr<TranscriptionEngine> engine = env_.engine(engineKind());
    const bool ready = co_await engine->isReady();
    if (ready) co_await transcribeLastBuffer();
}

platform::Task<void> AudioDebugViewModel::transcribeLastBuffer() {
    // This returns without announcing. isTranscribing_ keeps a button press and the automatic run
    // after a stop from overlapping.
    if (lastBuffer_.empty() || isTranscribing_ || isRecording()) co_return;
    isTranscribing_ = true;
    announce();
    // The generation and engine kind are captured before the first await. A later recording is
    // then detected, and an engine change made meanwhile doesn't switch this run's engine.
    const std::uint64_t generation = generation_;
    const TranscriptionEngineKind kind = engineKind();
    std::shared_ptr<TranscriptionEngine> engine = env_.engine(kind);

    const bool ready = co_await engine->isReady();
    if (!ready) {
        downloadingKind_ = kind;
        showDownloadSheet_ = true;
        announce();
        const std::int64_t required =
            kind == TranscriptionEngineKind::whisper ? whisperRequiredBytes : parakeetRequiredBytes;
        // Afterwards, the manager's phase decides what follows; insufficientSpace reports the
        // required bytes, e.g. 1.2e9 bytes shows "about 1 GB".
        co_await downloads_->prepare(engine, required, env_.availableBytes, std::nullopt, std::nullopt);
        showDownloadSheet_ = false;
        downloadingKind_.reset();
        // A recording started during the download makes this buffer stale. The run gives up
        // without transcribing or changing the status.
        if (generation_ != generation) {
            isTranscribing_ = false;
            announce();
            co_return;
        }
        const ModelDownloadManager::Phase phase = downloads_->phase();
        using K = ModelDownloadManager::Phase::Kind;
        if (phase.kind == K::insufficientSpace) {
            statusText_ = debugFormat("Not enough free disk space — about %.0f GB is needed for the model download.",
                                 static_cast<double>(phase.requiredBytes) / 1e9);
            isTranscribing_ = false;
            announce();
            co_return;
        }
        if (phase.kind == K::failed) {
            statusText_ = "Model download failed: " + phase.message +
                          " The download resumes from where it stopped, so try again once you're back online.";
            isTranscribing_ = false;
            announce();
            co_return;
        }
        // Any phase other than ready ends the run quietly.
        if (phase.kind != K::ready) {
            isTranscribing_ = false;
            announce();
            co_return;
        }
    }
    statusText_ = "Transcribing…";
    announce();
    // A copy is passed, so lastBuffer_ stays available for playback and another transcription
    // while the engine owns its own samples.
    std::vector<float> samples = lastBuffer_;
    const platform::MonotonicTime began = env_.clock->now();
    const double seconds = static_cast<double>(samples.size()) / 16000.0;

    std::optional<std::string> text;
    std::string failure;
    try {
        text = co_await engine->transcribe(std::move(samples));
    } catch (const std::exception& e) {
        // Only exceptions derived from std::exception are turned into failure text here.
        failure = e.what();
    }
    if (text) {
        // A result for an older generation is dropped silently, but isTranscribing_ is still
        // cleared below.
        if (generation_ == generation) {
            transcript_ = *text;
            const double took = platform::toSeconds(env_.clock->now() - began);
            // For example: "Transcribed 2.5 s of audio in 0.41 s with Parakeet."
            statusText_ = debugFormat("Transcribed %.1f s of audio in %.2f s with %s.", seconds, took,
                                 std::string(engine->displayName()).c_str());
            announce();
            co_await refreshModelStatus();
        }
    } else if (generation_ == generation) {
        statusText_ = "Transcription failed: " + failure;
        announce();
        co_await refreshModelStatus();
    }
    isTranscribing_ = false;
    announce();
}

platform::Task<void> AudioDebugViewModel::refreshModelStatus() {
    const TranscriptionEngineKind kind = engineKind();
    std::shared_ptr<TranscriptionEngine> engine = env_.engine(kind);
    // There are three outcomes: loaded and ready, on disk but not yet loaded, or not downloaded.
    const bool ready = co_await engine->isReady();
    const std::string name(engine->displayName());
    if (ready)
        modelStatusText_ = name + " model is loaded and ready.";
    else if (env_.modelsOnDisk(kind))
        modelStatusText_ = name + " model is downloaded — it loads on the first transcribe.";
    else
        modelStatusText_ = name + " model isn't downloaded yet — the first Transcribe fetches it (" +
                           (kind == TranscriptionEngineKind::whisper ? "about 150 MB" : "about 1 GB") + ").";
    announce();
}

void AudioDebugViewModel::playLastBuffer() {
    try {
        // If play throws, the status becomes the failure message instead of "Playing back…".
        env_.playback->play(lastBuffer_);
        statusText_ = "Playing back…";
    } catch (const std::exception& e) {
        statusText_ = std::string("Playback failed: ") + e.what();
    }
    announce();
}

void AudioDebugViewModel::chooseEngine(TranscriptionEngineKind kind) {
    // This skips only when the raw value already matches and the key is actually stored. So
    // choosing parakeet explicitly is still written, even though a missing key already reads
    // "parakeet".
    if (engineRawValue() == toRaw(kind) && env_.defaults->contains(kTranscriptionEngineKey)) return;
    platform::saveOrHold([&] { env_.defaults->setString(kTranscriptionEngineKey, std::string(toRaw(kind))); });
    announce();
    // The model status line is refreshed for the newly chosen engine.
    tasks_->spawn(refreshModelStatus());
}

void AudioDebugViewModel::appeared() { tasks_->spawn(refreshModelStatus()); }

// All guards live in transcribeLastBuffer, so pressing while busy spawns a task that returns at
// once.
void AudioDebugViewModel::transcribeButton() { tasks_->spawn(transcribeLastBuffer()); }

}  // namespace voxelle

#pragma once
// The audio debug window without its widgets: pick an input, record with a recorder of
// its own, play the capture back, transcribe it with the chosen engine (downloading the
// model first when needed) and show the engine's raw text. Everything runs on the main
// queue; `changed` is emitted after every change of what the window shows.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Signal.h"
#include "Platform/Core/Task.h"
#include "Voxelle/Core/AudioRecorder.h"
#include "Voxelle/Core/DictationTypes.h"
#include "Voxelle/Core/ModelDownloadManager.h"
#include "Voxelle/Core/TranscriptionEngine.h"

namespace platform {
class CaptureSystem;
class Clock;
class Defaults;
class MainQueue;
}  // namespace platform

namespace voxelle {

class BufferPlayback;

class AudioDebugViewModel {
public:
    // Every pointer and function is required; the constructor throws
    // std::invalid_argument naming the first one missing.
    struct Environment {
        platform::MainQueue* mainQueue = nullptr;
        platform::Clock* clock = nullptr;
        platform::Defaults* defaults = nullptr;
        platform::CaptureSystem* capture = nullptr;
        // The queue on which the recorder prepares its next capture.
        platform::Executor* prepareQueue = nullptr;
        platform::Signal<std::string>* workspaceNotifications = nullptr;
        // The process-wide engines.
        std::function<std::shared_ptr<TranscriptionEngine>(TranscriptionEngineKind)> engine;
        std::function<bool(TranscriptionEngineKind)> modelsOnDisk;
        BufferPlayback* playback = nullptr;
        // The free disk space the download manager sees; none: the disk's own.
        std::optional<std::int64_t> availableBytes;
    };

    static constexpr std::int64_t parakeetRequiredBytes = 3'000'000'000;
    static constexpr std::int64_t whisperRequiredBytes = 1'000'000'000;

    explicit AudioDebugViewModel(Environment environment);
    ~AudioDebugViewModel();
    AudioDebugViewModel(const AudioDebugViewModel&) = delete;
    AudioDebugViewModel& operator=(const AudioDebugViewModel&) = delete;

    // ---- published state
    const std::vector<AudioInputDevice>& devices() const { return devices_; }
    std::optional<std::uint32_t> selectedDeviceID() const { return selectedDeviceID_; }
    std::optional<AudioInputDevice> selectedDevice() const;
    const std::vector<float>& lastBuffer() const { return lastBuffer_; }
    const std::string& statusText() const { return statusText_; }
    const std::string& transcript() const { return transcript_; }
    bool isTranscribing() const { return isTranscribing_; }
    bool showDownloadSheet() const { return showDownloadSheet_; }
    std::optional<TranscriptionEngineKind> downloadingKind() const { return downloadingKind_; }
    const std::string& modelStatusText() const { return modelStatusText_; }
    std::uint64_t transcriptionGeneration() const { return generation_; }
    // Read afresh from "transcriptionEngine": only "whisper" is whisper.
    TranscriptionEngineKind engineKind() const;
    // The stored engine value, "parakeet" when none is stored.
    std::string engineRawValue() const;

    AudioRecorder& recorder() { return *recorder_; }
    ModelDownloadManager& downloadManager() { return *downloads_; }

    // The status line while nothing has happened yet: ready, or, with no input device
    // listed, that there is none to record from.
    static constexpr std::string_view readyText = "Ready to record.";
    static constexpr std::string_view noInputText =
        "No input device found. Connect a microphone, then press Refresh Devices.";

    // ---- what the widgets show
    // What the device picker shows while nothing is chosen: empty, or, with no device
    // listed, that there is none.
    std::string devicePlaceholder() const;
    bool isRecording() const;
    std::string recordButtonTitle() const;  // "Record" or "Stop"
    bool recordEnabled() const;             // not while transcribing, nor with no input device
    bool playEnabled() const;               // a capture, not recording
    bool transcribeEnabled() const;         // a capture, not recording, not transcribing
    bool refreshDevicesEnabled() const;     // not recording
    bool devicePickerEnabled() const;       // not recording
    bool enginePickerEnabled() const;       // not recording, not transcribing
    // The engine row that matches the stored value; none for any other value.
    std::optional<TranscriptionEngineKind> selectedEngineRow() const;
    // The transcript, or the placeholder while there is none.
    std::string transcriptText() const;
    bool transcriptIsPlaceholder() const { return transcript_.empty(); }
    // "%.0f s" of the recorder's elapsed time while recording; empty otherwise.
    std::string elapsedText() const;
    // The sheet's text for the kind being prepared.
    std::string downloadSheetText() const;
    static std::string downloadSheetText(TranscriptionEngineKind kind);
    // "%.0f%%" while downloading above 0; none for an indeterminate indicator.
    std::optional<double> downloadFraction() const;
    static bool levelIsHigh(float level) { return level > 0.9f; }

    // ---- actions
    void refreshDevices();
    void selectDevice(std::optional<std::uint32_t> id);
    // "Record" / "Stop".
    void toggleRecording();
    void startRecording();
    void stopRecording();
    platform::Task<void> transcribeLastBuffer();
    platform::Task<void> refreshModelStatus();
    void playLastBuffer();
    // The engine picker: writes the application-wide setting and rewrites the model line.
    void chooseEngine(TranscriptionEngineKind kind);
    // The window's content was shown.
    void appeared();
    // Runs transcribeLastBuffer() as the "Transcribe" button does.
    void transcribeButton();

    platform::Signal<>& changed() { return changed_; }

private:
    void announce() { changed_.emit(); }
    platform::Task<void> transcribeIfReady();

    Environment env_;
    std::vector<AudioInputDevice> devices_;
    std::optional<std::uint32_t> selectedDeviceID_;
    std::vector<float> lastBuffer_;
    std::string statusText_{readyText};
    std::string transcript_;
    bool isTranscribing_ = false;
    bool showDownloadSheet_ = false;
    std::optional<TranscriptionEngineKind> downloadingKind_;
    std::string modelStatusText_;
    std::uint64_t generation_ = 0;
    std::unique_ptr<AudioRecorder> recorder_;
    std::unique_ptr<ModelDownloadManager> downloads_;
    platform::Signal<> changed_;
    std::vector<platform::Subscription> subscriptions_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<platform::TaskScope> tasks_;
};

}  // namespace voxelle

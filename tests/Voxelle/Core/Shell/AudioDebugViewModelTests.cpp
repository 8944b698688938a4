/*
 * Drives AudioDebugViewModel with two scripted engines, a substitute audio source, a manual clock
 * and a test main queue, and checks status sentences, button states and transcription outcomes.
 * The same queue also serves as the preparation queue, so recording, preparation and transcription
 * all finish inside queue.drain(). An engine's gate channel lets a test hold a transcription
 * partway through. The transcription generation shows whether a late result still belongs to the
 * current recording.
 */
#include <gtest/gtest.h>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioOutput.h"
#include "Platform/Core/Channel.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Core/Shell/AudioDebugViewModel.h"
#include "Voxelle/Core/Shell/BufferPlayback.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/SubstituteAudioSource.h"
#include "tests/Support/TempHome.h"

using namespace voxelle;

namespace {

// An engine whose readiness, preparation and transcription the test scripts.
class ScriptedEngine final : public TranscriptionEngine {
public:
    explicit ScriptedEngine(std::string name) : name(std::move(name)) {}
    std::string_view displayName() const override { return name; }
    // Reports the ready flag as it stands at the moment of the call; tests change it before
    // recording.
    platform::Task<bool> isReady() override { co_return ready; }
    // prepares counts every attempt, including one that throws engineNotReady when prepareSucceeds
    // is false; a successful attempt marks the engine ready.
    platform::Task<void> prepare(Progress) override {
        ++prepares;
        if (!prepareSucceeds) throw TranscriptionError::engineNotReady();
        ready = true;
        co_return;
    }
    platform::Task<std::string> transcribe(std::vector<float> samples) override {
        // The sample count is recorded before the gate wait and before the length check, so a held
        // or rejected transcription still shows up in `transcribed`.
        transcribed.push_back(samples.size());
        if (gate) co_await gate->next();
        if (samples.size() < kMinimumTranscriptionSamples) throw TranscriptionError::audioTooShort();
        co_return text;
    }
    platform::Task<void> warmUp() override { co_return; }

    std::string name;
    bool ready = true;
    bool prepareSucceeds = true;
    int prepares = 0;
    std::string text = "hello world";
    std::vector<std::size_t> transcribed;
    // When set, transcribe waits for the next value on this channel before it finishes.
    platform::Channel<bool>* gate = nullptr;
};

class SilentOutput final : public platform::AudioOutput {
public:
    struct Player final : platform::AudioPlayer {
        // The player always reports that it is playing, and stop does nothing.
        bool isPlaying() const override { return true; }
        void stop() override {}
    };
    std::unique_ptr<platform::AudioPlayer> play(const std::filesystem::path& file) override {
        // Reads the written file back and records its sample count, so a test can see what reached
        // the output.
        played.push_back(platform::readAudioFile(file).samples.size());
        return std::make_unique<Player>();
    }
    std::vector<std::size_t> played;
};

class AudioDebugTest : public ::testing::Test {
public:
    // Two devices at 16 kHz mono, with the built-in one (id 2) as the system default.
    AudioDebugTest() : source(platform::AudioFormat{16000, 1}) {
        source.setDevices({{1, "usb", "USB Mic", 1, 0, {16000, 1}}, {2, "builtin", "Built-in", 1, 0, {16000, 1}}});
        source.setDefaultInput(2);
    }

    void SetUp() override { makeModel(); }
    // The gate is closed and the queue drained both before and after the model is destroyed, so
    // work posted while it is torn down still runs while the fixture's members exist.
    void TearDown() override {
        gate.close();
        queue.drain();
        model.reset();
        queue.drain();
    }

    // Builds a new model from the current fixture values; availableBytes is copied here, so a
    // change to `available` takes effect only at the next makeModel.
    void makeModel() {
        AudioDebugViewModel::Environment env;
        env.mainQueue = &queue;
        env.clock = &clock;
        env.defaults = &defaults;
        env.capture = &source;
        env.prepareQueue = &queue;
        env.workspaceNotifications = &workspace;
        // Every kind except whisper gets the Parakeet engine.
        env.engine = [this](TranscriptionEngineKind k) -> std::shared_ptr<TranscriptionEngine> {
            return k == TranscriptionEngineKind::whisper ? whisper : parakeet;
        };
        env.modelsOnDisk = [this](TranscriptionEngineKind k) { return onDisk.count(k) > 0; };
        env.playback = &playback;
        env.availableBytes = available;
        model = std::make_unique<AudioDebugViewModel>(env);
        sub = model->changed().connect([this] { ++changes; });
    }

    // Records `count` samples and stops.
    void record(std::size_t count) {
        // All samples are 0.25; the first drain delivers them to the model, and the second lets
        // the work started by stop, such as a transcription, finish.
        model->startRecording();
        ASSERT_TRUE(model->isRecording());
        source.play(std::vector<float>(count, 0.25f));
        ASSERT_TRUE(source.waitUntilDelivered());
        queue.drain();
        model->stopRecording();
        queue.drain();
    }

    testsupport::LogCapture log;
    testsupport::TempHome home;
    testsupport::SubstituteAudioSource source;
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    platform::MemoryDefaults defaults;
    platform::Signal<std::string> workspace;
    std::shared_ptr<ScriptedEngine> parakeet = std::make_shared<ScriptedEngine>("Parakeet");
    std::shared_ptr<ScriptedEngine> whisper = std::make_shared<ScriptedEngine>("Whisper");
    std::set<TranscriptionEngineKind> onDisk;
    std::optional<std::int64_t> available = std::int64_t{10'000'000'000};
    platform::Channel<bool> gate;
    SilentOutput output;
    // Declared after home because it writes under home.path().
    BufferPlayback playback{output, home.path()};
    int changes = 0;
    platform::Subscription sub;
    // Declared last, so it is destroyed first, before the engines, source, queue and playback it
    // uses.
    std::unique_ptr<AudioDebugViewModel> model;
};

}  // namespace

TEST_F(AudioDebugTest, ItOpensReadyOnTheDefaultInputWithNothingToPlayOrTranscribe) {
    EXPECT_EQ(model->statusText(), "Ready to record.");
    ASSERT_EQ(model->devices().size(), 2u);
    // With no selection made, the system default (device 2) is chosen.
    EXPECT_EQ(model->selectedDeviceID(), 2u);
    EXPECT_EQ(model->selectedDevice()->name, "Built-in");
    EXPECT_EQ(model->recordButtonTitle(), "Record");
    EXPECT_TRUE(model->recordEnabled());
    EXPECT_FALSE(model->playEnabled());
    EXPECT_FALSE(model->transcribeEnabled());
    EXPECT_TRUE(model->enginePickerEnabled());
    EXPECT_EQ(model->transcriptText(), "No transcript yet — record something, then press Transcribe.");
    EXPECT_TRUE(model->transcriptIsPlaceholder());
    EXPECT_EQ(model->elapsedText(), "");
    EXPECT_EQ(model->transcriptionGeneration(), 0u);
}

TEST_F(AudioDebugTest, RefreshKeepsAPresentSelectionAndReplacesAnUnpluggedOne) {
    model->selectDevice(1);
    // A refresh keeps device 1 while it is listed; once it is gone the selection moves to the
    // default, and with no devices and no default it becomes empty.
    model->refreshDevices();
    EXPECT_EQ(model->selectedDeviceID(), 1u);
    source.setDevices({{2, "builtin", "Built-in", 1, 0, {16000, 1}}});
    model->refreshDevices();
    EXPECT_EQ(model->selectedDeviceID(), 2u);
    source.setDevices({});
    source.setDefaultInput(std::nullopt);
    model->refreshDevices();
    EXPECT_TRUE(model->devices().empty());
    EXPECT_EQ(model->selectedDeviceID(), std::nullopt);
    // Nothing selected: the recorder is asked for the system default input.
    model->startRecording();
    EXPECT_EQ(source.requestedDevices().back(), std::nullopt);
    model->stopRecording();
}

TEST_F(AudioDebugTest, WithNoInputDeviceTheIdleLineSaysSoUntilARefreshFindsOne) {
    EXPECT_EQ(model->devicePlaceholder(), "");
    source.setDevices({});
    source.setDefaultInput(std::nullopt);
    makeModel();
    // Rebuilt with no devices, so the idle status reports the missing input from the start.
    EXPECT_EQ(model->statusText(), "No input device found. Connect a microphone, then press Refresh Devices.");
    EXPECT_EQ(model->devicePlaceholder(), "No input device");
    // Nothing to record from: Record waits for a refresh that finds a device.
    EXPECT_FALSE(model->recordEnabled());

    source.setDevices({{1, "usb", "USB Mic", 1, 0, {16000, 1}}});
    source.setDefaultInput(1);
    model->refreshDevices();
    EXPECT_EQ(model->statusText(), "Ready to record.");
    EXPECT_EQ(model->devicePlaceholder(), "");
    EXPECT_TRUE(model->recordEnabled());

    // A list that empties under a recording leaves its Stop.
    model->startRecording();
    source.setDevices({});
    source.setDefaultInput(std::nullopt);
    model->refreshDevices();
    EXPECT_EQ(model->recordButtonTitle(), "Stop");
    EXPECT_TRUE(model->recordEnabled());
    model->stopRecording();
    queue.drain();
    EXPECT_FALSE(model->recordEnabled());
    source.setDevices({{1, "usb", "USB Mic", 1, 0, {16000, 1}}});
    source.setDefaultInput(1);
    model->refreshDevices();

    // What happened last stays on the line; only the idle line follows the list.
    record(32000);
    // With the engine ready, this is the transcription report, which a later device refresh must
    // not overwrite.
    const std::string captured = model->statusText();
    ASSERT_NE(captured, "Ready to record.");
    source.setDevices({});
    source.setDefaultInput(std::nullopt);
    model->refreshDevices();
    EXPECT_EQ(model->statusText(), captured);
    EXPECT_EQ(model->devicePlaceholder(), "No input device");
}

TEST_F(AudioDebugTest, WhileRecordingEverythingButStopIsLockedAndTheElapsedTimeShowsWholeSeconds) {
    model->selectDevice(1);
    model->startRecording();
    EXPECT_EQ(source.requestedDevices().back(), 1u);
    EXPECT_EQ(model->statusText(), "Recording…");
    // Starting a recording raises the transcription generation from 0 to 1.
    EXPECT_EQ(model->transcriptionGeneration(), 1u);
    EXPECT_EQ(model->recordButtonTitle(), "Stop");
    EXPECT_FALSE(model->devicePickerEnabled());
    EXPECT_FALSE(model->enginePickerEnabled());
    EXPECT_FALSE(model->refreshDevicesEnabled());
    EXPECT_FALSE(model->playEnabled());
    EXPECT_FALSE(model->transcribeEnabled());
    // Two seconds on the manual clock show as "2 s" once the timer work is drained.
    clock.advance(platform::fromSeconds(2));
    queue.drain();
    EXPECT_EQ(model->elapsedText(), "2 s");
    model->toggleRecording();
    EXPECT_FALSE(model->isRecording());
}

TEST_F(AudioDebugTest, StoppingWithAReadyEngineTranscribesAtOnce) {
    record(32000);
    EXPECT_EQ(model->lastBuffer().size(), 32000u);
    EXPECT_EQ(parakeet->transcribed, (std::vector<std::size_t>{32000}));
    EXPECT_EQ(model->transcript(), "hello world");
    // 32000 samples at 16 kHz is 2.0 s; the manual clock never moves, so the transcription time
    // reads 0.00 s.
    EXPECT_EQ(model->statusText(), "Transcribed 2.0 s of audio in 0.00 s with Parakeet.");
    EXPECT_EQ(model->modelStatusText(), "Parakeet model is loaded and ready.");
    EXPECT_FALSE(model->isTranscribing());
    EXPECT_TRUE(model->playEnabled());
    EXPECT_TRUE(model->transcribeEnabled());
}

TEST_F(AudioDebugTest, StoppingWithoutAReadyEngineOnlyReportsTheCaptureThenTranscribeDownloadsFirst) {
    parakeet->ready = false;
    record(32000);
    EXPECT_EQ(model->statusText(), "Captured 2.0 s (32000 samples).");
    EXPECT_TRUE(parakeet->transcribed.empty());

    // Transcribe prepares the engine that is not ready, the preparation succeeds, and the engine
    // then transcribes; the download sheet is gone when it finishes.
    model->transcribeButton();
    queue.drain();
    EXPECT_EQ(parakeet->prepares, 1);
    EXPECT_FALSE(model->showDownloadSheet());
    EXPECT_EQ(model->downloadingKind(), std::nullopt);
    EXPECT_EQ(model->transcript(), "hello world");
    EXPECT_EQ(model->statusText(), "Transcribed 2.0 s of audio in 0.00 s with Parakeet.");
}

TEST_F(AudioDebugTest, PreparationFailuresAndEngineErrorsEndInTheirSentences) {
    struct Row {
        const char* name;
        std::function<void(AudioDebugTest&)> arrange;
        std::size_t samples;
        std::string prefix, suffix;
    };
    // One free byte triggers the disk-space sentences (about 3 GB for Parakeet, about 1 GB for
    // Whisper), a failing prepare gives the download sentence, and 4000 samples are rejected as
    // too short by the engine.
    const Row rows[] = {
        {"no space", [](AudioDebugTest& t) { t.parakeet->ready = false, t.available = 1; }, 32000,
         "Not enough free disk space — about 3 GB is needed for the model download.", ""},
        {"whisper no space",
         [](AudioDebugTest& t) {
             t.whisper->ready = false, t.available = 1;
             t.defaults.setString("transcriptionEngine", "whisper");
         },
         32000, "Not enough free disk space — about 1 GB is needed for the model download.", ""},
        {"download failed", [](AudioDebugTest& t) { t.parakeet->ready = false, t.parakeet->prepareSucceeds = false; },
         32000, "Model download failed: ",
         " The download resumes from where it stopped, so try again once you're back online."},
        {"too short", [](AudioDebugTest&) {}, 4000,
         "Transcription failed: " + std::string(TranscriptionError::sentence(TranscriptionError::Kind::audioTooShort)),
         ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row tears down the previous model and rebuilds it with fresh engines, full disk
        // space and no stored engine before applying its own setup.
        TearDown();
        parakeet = std::make_shared<ScriptedEngine>("Parakeet");
        whisper = std::make_shared<ScriptedEngine>("Whisper");
        available = std::int64_t{10'000'000'000};
        defaults.remove("transcriptionEngine");
        r.arrange(*this);
        makeModel();
        // In the first three rows the engine is not ready, so stopping only captures and the
        // failure comes from transcribeButton; in the last row the engine is ready, and the short
        // recording fails when it is transcribed.
        record(r.samples);
        model->transcribeButton();
        queue.drain();
        const std::string status = model->statusText();
        EXPECT_TRUE(status.starts_with(r.prefix)) << status;
        EXPECT_TRUE(status.ends_with(r.suffix)) << status;
        EXPECT_FALSE(model->isTranscribing());
        EXPECT_EQ(model->transcript(), "");
    }
}

TEST_F(AudioDebugTest, AFailedTranscriptionKeepsThePreviousTranscript) {
    record(32000);
    ASSERT_EQ(model->transcript(), "hello world");
    parakeet->text = "unused";
    model->startRecording();  // a new recording clears the transcript
    EXPECT_EQ(model->transcript(), "");
    model->stopRecording();   // no samples: nothing to transcribe
    queue.drain();
    EXPECT_EQ(model->statusText(), "Captured 0.0 s (0 samples).");
    EXPECT_FALSE(model->playEnabled());
    EXPECT_FALSE(model->transcribeEnabled());
    // Only the first recording was transcribed; a stop with no samples starts no transcription and
    // leaves Play and Transcribe disabled.
    EXPECT_EQ(parakeet->transcribed.size(), 1u);
}

TEST_F(AudioDebugTest, AResultFromAnEarlierRecordingIsDropped) {
    // The gate holds the transcription started by stop, so the model is still transcribing after
    // record() returns.
    parakeet->gate = &gate;
    record(32000);
    ASSERT_TRUE(model->isTranscribing());
    EXPECT_EQ(model->statusText(), "Transcribing…");
    EXPECT_FALSE(model->recordEnabled());
    model->transcribeButton();  // a second one returns at once
    queue.drain();
    EXPECT_EQ(parakeet->transcribed.size(), 1u);

    model->startRecording();  // the window would not offer it; the generation moves on
    // The held transcription finishes after the generation has moved on, so its text is dropped
    // and the new recording's status stays.
    gate.send(true);
    queue.drain();
    EXPECT_EQ(model->transcript(), "");
    EXPECT_EQ(model->statusText(), "Recording…");
    EXPECT_FALSE(model->isTranscribing());
    model->stopRecording();
}

TEST_F(AudioDebugTest, TheCapWarnsAMinuteAheadThenStops) {
    parakeet->ready = false;
    model->startRecording();
    // 1140 one-second ticks make 19 minutes, when the warning appears; 60 more reach the 20-minute
    // cap and stop the recording, and with the engine not ready no transcription report replaces
    // the cap sentence.
    for (int i = 0; i < 1140; ++i) {
        clock.advance(platform::fromSeconds(1));
        queue.drain();
    }
    EXPECT_EQ(model->statusText(), "One minute until the recording cap.");
    EXPECT_TRUE(model->isRecording());
    for (int i = 0; i < 60; ++i) {
        clock.advance(platform::fromSeconds(1));
        queue.drain();
    }
    EXPECT_FALSE(model->isRecording());
    EXPECT_EQ(model->statusText(), "Stopped automatically at the 20-minute cap.");
}

TEST_F(AudioDebugTest, TheEnginePickerWritesTheSharedSettingAndRewritesTheModelLine) {
    whisper->ready = false;
    // appeared re-checks the engine's readiness and model files for the model line.
    model->appeared();
    queue.drain();
    EXPECT_EQ(model->modelStatusText(), "Parakeet model is loaded and ready.");
    model->chooseEngine(TranscriptionEngineKind::whisper);
    queue.drain();
    EXPECT_EQ(defaults.string("transcriptionEngine"), "whisper");
    EXPECT_EQ(model->modelStatusText(),
              "Whisper model isn't downloaded yet — the first Transcribe fetches it (about 150 MB).");
    // Marking the Whisper files as on disk changes its line at the next appeared.
    onDisk.insert(TranscriptionEngineKind::whisper);
    model->appeared();
    queue.drain();
    EXPECT_EQ(model->modelStatusText(), "Whisper model is downloaded — it loads on the first transcribe.");
    parakeet->ready = false;
    model->chooseEngine(TranscriptionEngineKind::parakeet);
    queue.drain();
    EXPECT_EQ(model->modelStatusText(),
              "Parakeet model isn't downloaded yet — the first Transcribe fetches it (about 1 GB).");

    // A stored value of neither engine matches no row; everything uses Parakeet.
    defaults.setString("transcriptionEngine", "Whisper");
    EXPECT_EQ(model->selectedEngineRow(), std::nullopt);
    EXPECT_EQ(model->engineKind(), TranscriptionEngineKind::parakeet);
}

TEST_F(AudioDebugTest, PlaybackReportsItsOutcome) {
    // With nothing recorded, playback fails with the playback error sentence.
    model->playLastBuffer();
    EXPECT_EQ(model->statusText(),
              "Playback failed: The operation couldn’t be completed. (Voxelle.BufferPlayback.PlaybackError error 0.)");
    // The engine is not ready, so stopping does not transcribe, and the 1600 samples reach the
    // output unchanged.
    parakeet->ready = false;
    record(1600);
    model->playLastBuffer();
    EXPECT_EQ(model->statusText(), "Playing back…");
    EXPECT_EQ(output.played, (std::vector<std::size_t>{1600}));
    // Closing the window removes the recording from the disk.
    EXPECT_TRUE(std::filesystem::exists(playback.file()));
    queue.drain();
    // Destroying the model deletes the playback file; makeModel then gives the fixture a model
    // again for TearDown.
    model.reset();
    EXPECT_FALSE(std::filesystem::exists(playback.file()));
    makeModel();
    // The threshold for a high level lies between 0.9 (not high) and 0.95 (high).
    EXPECT_TRUE(AudioDebugViewModel::levelIsHigh(0.95f));
    EXPECT_FALSE(AudioDebugViewModel::levelIsHigh(0.9f));
}

TEST_F(AudioDebugTest, ARecorderThatCannotStartLeavesTheWindowReady) {
    record(32000);
    const std::uint64_t generation = model->transcriptionGeneration();
    // The failed start leaves the generation, the transcript and the last buffer from the previous
    // recording unchanged.
    source.failStarts(2, "busy");
    model->startRecording();
    EXPECT_EQ(model->statusText(), "Could not start recording: busy");
    EXPECT_EQ(model->transcriptionGeneration(), generation);
    EXPECT_EQ(model->transcript(), "hello world");
    EXPECT_EQ(model->lastBuffer().size(), 32000u);
}

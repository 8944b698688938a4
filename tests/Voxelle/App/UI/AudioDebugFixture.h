#pragma once
// What the audio debug window stands on in the view tests: a substitute input with one
// device, the manual clock and a queue the test drains, settings in memory, playback
// that plays nothing, and the engine the test gives for both kinds.
#include <memory>
#include <string>

#include "Platform/Audio/AudioOutput.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Core/Shell/AudioDebugViewModel.h"
#include "Voxelle/Core/Shell/BufferPlayback.h"
#include "tests/Support/SubstituteAudioSource.h"
#include "tests/Support/TempHome.h"

namespace uitest {

class NoOutput final : public platform::AudioOutput {
public:
    std::unique_ptr<platform::AudioPlayer> play(const std::filesystem::path&) override { return nullptr; }
};

struct AudioDebugFixture {
    AudioDebugFixture(std::shared_ptr<voxelle::TranscriptionEngine> engine, std::string deviceName, bool modelsOnDisk)
        : engine(std::move(engine)), modelsOnDisk(modelsOnDisk) {
        source.setDevices({{1, "usb", std::move(deviceName), 1, 0, {16000, 1}}});
        source.setDefaultInput(1);
    }

    voxelle::AudioDebugViewModel::Environment environment() {
        voxelle::AudioDebugViewModel::Environment env;
        env.mainQueue = &queue;
        env.clock = &clock;
        env.defaults = &defaults;
        env.capture = &source;
        env.prepareQueue = &queue;
        env.workspaceNotifications = &workspace;
        env.engine = [e = engine](voxelle::TranscriptionEngineKind) { return e; };
        env.modelsOnDisk = [onDisk = modelsOnDisk](voxelle::TranscriptionEngineKind) { return onDisk; };
        env.playback = &playback;
        env.availableBytes = std::int64_t{10'000'000'000};
        return env;
    }

    // No device listed, and no default input.
    void unplug() {
        source.setDevices({});
        source.setDefaultInput(std::nullopt);
    }

    testsupport::TempHome home;
    testsupport::SubstituteAudioSource source{platform::AudioFormat{16000, 1}};
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    platform::MemoryDefaults defaults;
    platform::Signal<std::string> workspace;
    NoOutput output;
    voxelle::BufferPlayback playback{output, home.path()};
    std::shared_ptr<voxelle::TranscriptionEngine> engine;
    bool modelsOnDisk;
};

}  // namespace uitest

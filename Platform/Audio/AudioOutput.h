#pragma once
// Playing an audio file on the default output device, as a player object that keeps
// playing until it reaches the end or is destroyed. The program uses PortAudio; tests
// install an output of their own.
#include <filesystem>
#include <memory>

namespace platform {

class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;  // stops playback
    // True until the last sample has been handed to the device or stop() was called.
    virtual bool isPlaying() const = 0;
    virtual void stop() = 0;
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Reads `file` whole and starts playing it; returns once playback has started.
    // Throws AudioFileError when the file cannot be read, CaptureError (streamFailed or
    // unavailable) when no output can play it.
    virtual std::unique_ptr<AudioPlayer> play(const std::filesystem::path& file) = 0;

    // The process-wide output: PortAudio, made on first use, unless replaced. Replaced
    // outputs stay alive until exit.
    static AudioOutput& shared();
    static void setShared(std::shared_ptr<AudioOutput> output);
};

// The default output device through PortAudio, at the file's own rate and channels.
class PortAudioOutput final : public AudioOutput {
public:
    PortAudioOutput();
    ~PortAudioOutput() override;
    std::unique_ptr<AudioPlayer> play(const std::filesystem::path& file) override;

private:
    bool initialised_ = false;
};

}  // namespace platform

/*
 * Plays a whole file through PortAudio: PortAudioOutput::play reads the file with readAudioFile,
 * wraps the samples in a PortAudioPlayer and opens a float32 output stream at the file's own rate
 * and channel count. The stream callback copies the next samples straight from the player's
 * buffer, and the finished callback clears the playing flag. Stopping or destroying the player
 * aborts and closes the stream. AudioOutput::shared hands out one process-wide output, made
 * lazily, and setShared swaps it while keeping the old one alive.
 */
#include "Platform/Audio/AudioOutput.h"

#include <portaudio.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/Capture.h"
#include "Platform/Audio/PortAudioText.h"

namespace platform {

namespace {

// Serialises Pa_Initialize, Pa_Terminate and the opening and closing of player streams in this
// file.
std::mutex& outputMutex() {
    static std::mutex m;
    return m;
}

class PortAudioPlayer final : public AudioPlayer {
public:
    explicit PortAudioPlayer(AudioData data) : data_(std::move(data)) {}

    ~PortAudioPlayer() override { close(); }

    void open() {
        std::lock_guard lock(outputMutex());
        const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
        if (device == paNoDevice)
            throw CaptureError(CaptureError::Kind::streamFailed, paNoDevice, "No audio output device");
        PaStreamParameters out{};
        out.device = device;
        out.channelCount = data_.channels;
        out.sampleFormat = paFloat32;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        // Without device information, 0.1 s is suggested; playback takes the device's high
        // latency, which favours steady buffers over quick response.
        out.suggestedLatency = info ? info->defaultHighOutputLatency : 0.1;
        // The callback receives `this`, so the player must not move while the stream exists;
        // play() creates it on the heap before calling open().
        PaError error = Pa_OpenStream(&stream_, nullptr, &out, data_.sampleRate, paFramesPerBufferUnspecified,
                                      paNoFlag, &PortAudioPlayer::callback, this);
        if (error != paNoError) {
            stream_ = nullptr;
            throw CaptureError(CaptureError::Kind::streamFailed, error, "Cannot open the output: " + portAudioErrorText(error));
        }
        Pa_SetStreamFinishedCallback(stream_, &PortAudioPlayer::finished);
        // Set before starting, because a very short file can complete and run finished() before
        // Pa_StartStream returns; setting it afterwards would leave isPlaying() true for good.
        playing_ = true;
        error = Pa_StartStream(stream_);
        if (error != paNoError) {
            playing_ = false;
            Pa_CloseStream(stream_);
            stream_ = nullptr;
            throw CaptureError(CaptureError::Kind::streamFailed, error, "Cannot start the output: " + portAudioErrorText(error));
        }
    }

    bool isPlaying() const override { return playing_; }

    void stop() override { close(); }

private:
    // Can be called more than once: a second call finds stream_ null and does nothing; both stop()
    // and the destructor end here.
    void close() {
        std::lock_guard lock(outputMutex());
        if (!stream_) return;
        // Aborting drops the audio still buffered, so stop() silences at once instead of draining.
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
        stream_ = nullptr;
        playing_ = false;
    }

    static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* self) {
        auto* p = static_cast<PortAudioPlayer*>(self);
        const std::size_t channels = static_cast<std::size_t>(p->data_.channels);
        // Counts are in samples: with 2 channels and 512 frames, wanted is 1024; if 300 samples
        // are left, 300 are copied, the other 724 are zeroed and paComplete ends the stream.
        const std::size_t wanted = frames * channels;
        const std::size_t left = p->data_.samples.size() - p->position_;
        const std::size_t n = std::min(wanted, left);
        auto* out = static_cast<float*>(output);
        std::copy_n(p->data_.samples.data() + p->position_, n, out);
        std::fill(out + n, out + wanted, 0.0f);
        p->position_ += n;
        return p->position_ >= p->data_.samples.size() ? paComplete : paContinue;
    }

    static void finished(void* self) { static_cast<PortAudioPlayer*>(self)->playing_ = false; }

    AudioData data_;
    // Index of the next sample in data_.samples, not a frame count.
    std::size_t position_ = 0;
    PaStream* stream_ = nullptr;
    std::atomic<bool> playing_{false};
};

struct SharedOutput {
    std::mutex mutex;
    std::shared_ptr<AudioOutput> current;
    std::vector<std::shared_ptr<AudioOutput>> retired;
};
SharedOutput& sharedOutput() {
    static SharedOutput s;
    return s;
}

}  // namespace

PortAudioOutput::PortAudioOutput() {
    std::lock_guard lock(outputMutex());
    // A failed initialisation is only recorded; play() reports it as unavailable, and the
    // destructor terminates only what was initialised.
    initialised_ = Pa_Initialize() == paNoError;
}

PortAudioOutput::~PortAudioOutput() {
    std::lock_guard lock(outputMutex());
    if (initialised_) Pa_Terminate();
}

std::unique_ptr<AudioPlayer> PortAudioOutput::play(const std::filesystem::path& file) {
    // The file is read before the initialisation check, so an unreadable file raises
    // AudioFileError even when no audio layer is available.
    AudioData data = readAudioFile(file);
    if (!initialised_)
        throw CaptureError(CaptureError::Kind::unavailable, paNotInitialized, "The audio layer is not available");
    auto player = std::make_unique<PortAudioPlayer>(std::move(data));
    player->open();
    return player;
}

AudioOutput& AudioOutput::shared() {
    auto& s = sharedOutput();
    std::lock_guard lock(s.mutex);
    if (!s.current) s.current = std::make_shared<PortAudioOutput>();
    return *s.current;
}

void AudioOutput::setShared(std::shared_ptr<AudioOutput> output) {
    auto& s = sharedOutput();
    std::lock_guard lock(s.mutex);
    // The replaced output is kept in retired rather than destroyed, so references already returned
    // by shared() stay valid.
    if (s.current) s.retired.push_back(std::move(s.current));
    s.current = std::move(output);
}

}  // namespace platform

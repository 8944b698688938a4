#pragma once
// Audio capture and short cue playback: the machine's audio devices, capture streams
// that hand each block of input to a tap in the device's own format, and fire-and-forget
// cue sounds. The program uses PortAudio; tests install a source that plays their own
// samples (tests/Support/SubstituteAudioSource.h).
//
// A capture stream goes through the steps of an audio engine: made for a device (the
// device is selected and its format read), a tap installed, prepared (resources
// allocated, nothing running), started, stopped. Samples are 32-bit float, interleaved;
// the PortAudio streams hand on only audio (SampleRange.h): a sample a device delivers as
// NaN, an infinity or beyond a million times full scale reaches the tap as 0.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// 32-bit float interleaved PCM of a sample rate and a channel count.
struct AudioFormat {
    double sampleRate = 0;
    int channels = 0;

    // A positive finite rate and at least one channel.
    bool isValid() const { return sampleRate > 0 && std::isfinite(sampleRate) && channels > 0; }
    bool operator==(const AudioFormat&) const = default;
};

// One block of captured audio; the samples are valid only during the tap call.
struct AudioBlock {
    AudioFormat format;
    std::span<const float> samples;  // interleaved

    std::size_t frames() const {
        return format.channels > 0 ? samples.size() / static_cast<std::size_t>(format.channels) : 0;
    }
};

// A failure of the audio layer. `status` is the layer's own code (PortAudio's PaError;
// the substitute's as the test sets it).
class CaptureError : public std::runtime_error {
public:
    enum class Kind {
        deviceSelectionFailed,  // the requested device does not exist or cannot be used
        streamFailed,           // a stream could not be opened, started or stopped
        unavailable,            // the audio layer itself could not be initialised
    };

    CaptureError(Kind kind, int status, const std::string& message);

    Kind kind() const { return kind_; }
    int status() const { return status_; }

private:
    Kind kind_;
    int status_;
};

// One device as the audio layer reports it.
struct CaptureDevice {
    std::uint32_t id = 0;                 // the layer's number, valid for the running system only
    std::optional<std::string> uid;       // persistent identifier; none when it cannot be read
    std::optional<std::string> name;      // display name; none when it cannot be read
    int inputChannels = 0;                // 0: no input streams
    int outputChannels = 0;

    bool operator==(const CaptureDevice&) const = default;
};

// One capture engine. Its operations are called from one thread at a time (the main
// thread, or the thread that prepares the next engine); the tap runs on the stream's
// capture thread.
class CaptureStream {
public:
    using Tap = std::function<void(const AudioBlock&)>;

    virtual ~CaptureStream() = default;

    // The device's own format, read when the stream was made; invalid (rate 0 or no
    // channels) when there is no input to capture.
    virtual AudioFormat inputFormat() const = 0;
    // Installs the tap that receives blocks of `framesPerBuffer` frames in inputFormat().
    virtual void installTap(std::size_t framesPerBuffer, Tap tap) = 0;
    // Removes the tap; no tap call starts afterwards.
    virtual void removeTap() = 0;
    // Allocates the stream's resources without starting it. Throws CaptureError.
    virtual void prepare() = 0;
    // Starts capturing (preparing first when needed). Throws CaptureError.
    virtual void start() = 0;
    // Stops capturing; returns once no tap call is running. Nothing when not running.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;

    // A new stream on `device` (none: the system's default input). Throws CaptureError
    // deviceSelectionFailed, with the layer's status, when the device cannot be selected.
    virtual std::unique_ptr<CaptureStream> makeStream(std::optional<std::uint32_t> device) = 0;
    // Every device the layer knows, in the layer's order. Throws CaptureError when the
    // layer cannot be queried.
    virtual std::vector<CaptureDevice> devices() = 0;
    // The system's default input device; none when there is none or it cannot be read.
    virtual std::optional<std::uint32_t> defaultInputDevice() = 0;
    // Plays a short cue sound ("Pop", "Tink") without blocking the caller. Does nothing
    // when no output device can play it.
    virtual void playCue(std::string_view name) = 0;

    // The process-wide system: PortAudio, created on first use, unless replaced.
    // Replaced instances stay alive until exit, so a reference taken earlier never dangles.
    static CaptureSystem& shared();
    static void setShared(std::shared_ptr<CaptureSystem> system);
};

// The machine's audio through PortAudio. Devices are PortAudio's device indices; a
// device's uid is its host API name, ":" and its name. Input streams use the device's
// default sample rate and at most two channels. Cues are short synthesised tones played
// on the default output device from a thread of the system's own.
class PortAudioCaptureSystem final : public CaptureSystem {
public:
    PortAudioCaptureSystem();
    ~PortAudioCaptureSystem() override;

    std::unique_ptr<CaptureStream> makeStream(std::optional<std::uint32_t> device) override;
    std::vector<CaptureDevice> devices() override;
    std::optional<std::uint32_t> defaultInputDevice() override;
    void playCue(std::string_view name) override;

    // The samples of a cue at `sampleRate`, mono (empty for an unknown name).
    static std::vector<float> cueSamples(std::string_view name, double sampleRate);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform

#pragma once
// An audio layer for tests: devices as the test lists them, and capture streams that
// play the test's samples to their tap on a thread of their own, buffer by buffer, as a
// microphone would. Failures (device selection, stream start, listing) are scripted;
// cue sounds are recorded instead of played.
//
//   testsupport::SubstituteAudioSource source;            // default input: 48 kHz mono
//   recorder.start(std::nullopt);                         // makes and starts a stream
//   source.play(samples);                                 // queued, delivered in order
//   ASSERT_TRUE(source.waitUntilDelivered());             // every tap call has returned
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/Capture.h"

namespace testsupport {

class SubstituteAudioSource final : public platform::CaptureSystem {
public:
    struct Device {
        std::uint32_t id = 0;
        std::optional<std::string> uid;
        std::optional<std::string> name;
        int inputChannels = 1;
        int outputChannels = 0;
        // The format of a stream made for this device.
        platform::AudioFormat format{48000, 1};
    };

    explicit SubstituteAudioSource(platform::AudioFormat defaultFormat = {48000, 1});
    ~SubstituteAudioSource() override;
    SubstituteAudioSource(const SubstituteAudioSource&) = delete;
    SubstituteAudioSource& operator=(const SubstituteAudioSource&) = delete;

    // ---- scripting

    void setDevices(std::vector<Device> devices);
    void setDefaultInput(std::optional<std::uint32_t> id);
    // The format of streams made for the default input (an invalid format: no converter).
    void setDefaultFormat(platform::AudioFormat format);
    // devices() throws CaptureError while set.
    void setListingFails(bool fails);
    // makeStream for the default input throws CaptureError unavailable while set.
    void setUnavailable(bool unavailable);
    // makeStream(device) throws CaptureError deviceSelectionFailed with `status`.
    void failSelection(std::uint32_t device, int status);
    // The next `count` start() calls throw CaptureError streamFailed with `message`.
    void failStarts(int count, std::string message = "the substitute input refused to start");

    // ---- playing

    // Queues interleaved samples in the running stream's format. A running stream
    // delivers them in buffers of its tap's size (the last one possibly shorter);
    // samples queued while no stream runs wait for the next start.
    void play(std::vector<float> samples);
    // Waits for real, at most `timeout`, until every queued sample has gone to a tap and
    // that tap call has returned.
    bool waitUntilDelivered(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Samples still queued.
    std::size_t pendingSamples() const;

    // ---- observing

    std::vector<std::string> cues() const;
    int streamsMade() const;
    int streamsStarted() const;
    int streamsRunning() const;
    int buffersDelivered() const;
    // The device of each makeStream call, in order (none: the default input).
    std::vector<std::optional<std::uint32_t>> requestedDevices() const;

    // ---- CaptureSystem

    std::unique_ptr<platform::CaptureStream> makeStream(std::optional<std::uint32_t> device) override;
    std::vector<platform::CaptureDevice> devices() override;
    std::optional<std::uint32_t> defaultInputDevice() override;
    void playCue(std::string_view name) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace testsupport

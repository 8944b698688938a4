#pragma once
// Audio in: files read as 16 kHz mono samples (libsndfile, libsoxr), channel mixing,
// windows cut or padded for the models, energy measures, and live capture through the
// platform's capture streams.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Audio/Capture.h"
#include "Platform/Core/Channel.h"
#include "Platform/ML/MultiArray.h"
#include "Tessaro/Inference/AudioBuffer.h"

namespace platform {
class AudioFileReader;
}

namespace tessaro {

// How input channels become one: one channel, or the listed channels added (all when
// none or empty are listed).
struct ChannelMode {
    enum class Kind { specificChannel, sumChannels };
    Kind kind = Kind::sumChannels;
    int channel = 0;
    std::optional<std::vector<int>> channels;

    static ChannelMode specificChannel(int index) { return {Kind::specificChannel, index, std::nullopt}; }
    static ChannelMode sumChannels(std::optional<std::vector<int>> list = std::nullopt) {
        return {Kind::sumChannels, 0, std::move(list)};
    }
    bool operator==(const ChannelMode& o) const {
        return kind == o.kind && (kind == Kind::specificChannel ? channel == o.channel : channels == o.channels);
    }
    // {"specificChannel":{"_0":i}}, {"sumChannels":{"_0":[...]}} or {"sumChannels":{}}.
    nlohmann::json toJson() const;
    static ChannelMode fromJson(const nlohmann::json& json);  // throws JsonDecodingError
};

struct AudioInputConfig {
    ChannelMode channelMode = ChannelMode::sumChannels();
};

struct AudioEnergy {
    float rel = 0, avg = 0, max = 0, min = 0;
    bool operator==(const AudioEnergy&) const = default;
};

struct AudioDevice {
    std::uint32_t id = 0;
    std::string name;
    bool operator==(const AudioDevice&) const = default;
};

// One file's samples or its error.
struct AudioLoadResult {
    std::optional<std::vector<float>> samples;
    std::exception_ptr error;
};

// Raw 32-bit pixels (RGBA bytes) of a waveform picture.
struct WaveformImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;
};

// The blocks of a streaming recording, in order. `cancel()` ends the stream for the
// consumer: it closes the channel and runs the termination (which stops recording). A
// start that fails finishes the stream with its error.
class AudioStream {
public:
    platform::Channel<std::vector<float>>& channel() { return channel_; }
    // The error that ended the stream, if one did.
    std::exception_ptr error() const;
    void finish(std::exception_ptr error = nullptr);
    void cancel();
    void setTermination(std::function<void()> termination);

private:
    platform::Channel<std::vector<float>> channel_;
    mutable std::mutex mutex_;
    std::exception_ptr error_;
    std::function<void()> termination_;
    bool terminated_ = false;
};
using AudioSampleStream = std::shared_ptr<AudioStream>;

class AudioProcessing {
public:
    virtual ~AudioProcessing() = default;
    virtual std::vector<float> audioSamples() const = 0;
    virtual void purgeAudioSamples(std::size_t keepingLast) = 0;
    virtual std::vector<float> relativeEnergy() const = 0;
    virtual int relativeEnergyWindow() const = 0;
    virtual void setRelativeEnergyWindow(int window) = 0;
    virtual void startRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                                    std::function<void(const std::vector<float>&)> callback) = 0;
    virtual AudioSampleStream startStreamingRecordingLive(std::optional<std::uint32_t> inputDeviceID) = 0;
    virtual void pauseRecording() = 0;
    virtual void stopRecording() = 0;
    virtual void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                                     std::function<void(const std::vector<float>&)> callback) = 0;
    // A float32 [length] array of samples[start, start + length), zero-padded; none when
    // `start` is outside the samples.
    virtual std::optional<platform::ml::MultiArray> padOrTrim(const std::vector<float>& samples, std::int64_t start,
                                                              std::int64_t length) const = 0;
};

class AudioProcessor : public AudioProcessing, public std::enable_shared_from_this<AudioProcessor> {
public:
    // Live capture uses `captureSystem` (the shared one when null), which must outlive
    // the processor.
    explicit AudioProcessor(platform::CaptureSystem* captureSystem = nullptr);
    ~AudioProcessor() override;

    // ---- files and conversion (no state)
    //
    // What a load returns is always finite: a file holding a sample that is not audio
    // (NaN, an infinity, a value beyond a million times full scale) fails with
    // loadAudioFailed naming the file and the frame, and resampleBuffer refuses such a
    // buffer (audioProcessingFailed "Error converting audio: ..."); convertToMono mixes
    // finite channels whose float sum would overflow in double precision.

    static PcmBuffer loadAudio(const std::filesystem::path& path, const ChannelMode& mode = ChannelMode::sumChannels(),
                               std::optional<double> startTime = std::nullopt,
                               std::optional<double> endTime = std::nullopt,
                               std::optional<std::uint32_t> maxReadFrameSize = std::nullopt);
    static PcmBuffer loadAudio(platform::AudioFileReader& file, const ChannelMode& mode,
                               std::optional<double> startTime, std::optional<double> endTime,
                               std::optional<std::uint32_t> maxReadFrameSize);
    static std::vector<float> loadAudioAsFloatArray(const std::filesystem::path& path,
                                                    const ChannelMode& mode = ChannelMode::sumChannels(),
                                                    std::optional<double> startTime = std::nullopt,
                                                    std::optional<double> endTime = std::nullopt);
    static std::vector<AudioLoadResult> loadAudio(const std::vector<std::filesystem::path>& paths,
                                                  const ChannelMode& mode = ChannelMode::sumChannels());
    static std::optional<PcmBuffer> resampleAudio(platform::AudioFileReader& file, double toSampleRate,
                                                  int channelCount, const ChannelMode& mode,
                                                  std::optional<std::int64_t> frameCount,
                                                  std::uint32_t maxReadFrameSize);
    static std::optional<PcmBuffer> resampleAudio(const PcmBuffer& buffer, double toSampleRate, int channelCount);
    // Throws WhisperError audioProcessingFailed.
    static PcmBuffer resampleBuffer(const PcmBuffer& buffer, PcmFormat to);
    static std::optional<PcmBuffer> convertToMono(const PcmBuffer& buffer, const ChannelMode& mode);
    // The first channel, copied `chunkSize` frames at a time (each piece cleared after
    // it is copied).
    static std::vector<float> convertBufferToArray(PcmBuffer& buffer, std::size_t chunkSize = 1024);
    static std::optional<platform::ml::MultiArray> padOrTrimAudio(const std::vector<float>& samples,
                                                                  std::int64_t start = 0,
                                                                  std::int64_t length = 480000,
                                                                  bool saveSegment = false);
    static PcmBuffer loadAudioAsync(const std::filesystem::path& path);
    // None when the samples hold fewer bytes than width × height × 4 or a side is not positive.
    static std::optional<WaveformImage> createWaveformImage(const std::vector<float>& samples, double width,
                                                            double height);

    static float calculateAverageEnergy(const std::vector<float>& samples);
    static AudioEnergy calculateEnergy(const std::vector<float>& samples);
    static float calculateRelativeEnergy(const std::vector<float>& samples, std::optional<float> relativeTo);
    static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> samples, std::size_t chunkCount,
                                                            std::size_t frameLengthSamples,
                                                            std::size_t frameOverlapSamples, float energyThreshold);
    static bool isVoiceDetected(const std::vector<float>& energy, float nextBufferInSeconds, float silenceThreshold);
    static std::vector<std::pair<std::int64_t, std::int64_t>> calculateNonSilentChunks(const std::vector<float>& samples);

    std::optional<platform::ml::MultiArray> padOrTrim(const std::vector<float>& samples, std::int64_t start,
                                                      std::int64_t length) const override;

    // ---- live capture

    std::vector<float> audioSamples() const override;
    std::vector<AudioEnergy> audioEnergy() const;
    void purgeAudioSamples(std::size_t keepingLast) override;
    std::vector<float> relativeEnergy() const override;
    int relativeEnergyWindow() const override;
    void setRelativeEnergyWindow(int window) override;
    int minBufferLength() const;
    void setMinBufferLength(int length);
    bool isInputSuppressed() const;
    void setInputSuppressed(bool suppressed);
    bool hasEngine() const;

    void startRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                            std::function<void(const std::vector<float>&)> callback) override;
    // A closable channel of sample blocks; closing it (or a failed start, which closes
    // it) clears the callback and stops recording. Consumers pop until it is closed.
    AudioSampleStream startStreamingRecordingLive(std::optional<std::uint32_t> inputDeviceID) override;
    void pauseRecording() override;
    void stopRecording() override;
    void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                             std::function<void(const std::vector<float>&)> callback) override;
    // Appends one 16 kHz mono block and its energy entry; calls the callback.
    void processBuffer(const std::vector<float>& samples);

    std::vector<AudioDevice> getAudioDevices() const;
    // True when an input device exists.
    bool requestRecordPermission() const;

private:
    // loadAudio of an opened file, without its turning std::bad_alloc into a failed load.
    static PcmBuffer loadAudioWithin(platform::AudioFileReader& file, const ChannelMode& mode,
                                     std::optional<double> startTime, std::optional<double> endTime,
                                     std::optional<std::uint32_t> maxReadFrameSize);
    // resampleAudio of a file, telling in `failure` why it returned nothing.
    static std::optional<PcmBuffer> resampleAudioWithin(platform::AudioFileReader& file, double toSampleRate,
                                                        int channelCount, const ChannelMode& mode,
                                                        std::optional<std::int64_t> frameCount,
                                                        std::uint32_t maxReadFrameSize, std::string& failure);

    struct Engine;
    std::unique_ptr<Engine> setupEngine(std::optional<std::uint32_t> inputDeviceID);
    void deliver(const platform::AudioBlock& block, Engine& engine);

    // What outlives the processor for the handlers it gives away: they reach the
    // processor through it, and find none once the processor is being destroyed.
    struct Lifeline {
        explicit Lifeline(AudioProcessor* processor) : processor(processor) {}
        std::mutex mutex;
        AudioProcessor* processor;
    };

    platform::CaptureSystem* captureSystem_;
    std::shared_ptr<Lifeline> lifeline_;
    mutable std::mutex mutex_;
    std::optional<std::uint32_t> lastInputDevice_;
    std::unique_ptr<Engine> engine_;
    std::vector<float> audioSamples_;
    std::vector<AudioEnergy> audioEnergy_;
    int relativeEnergyWindow_ = 20;
    std::function<void(const std::vector<float>&)> audioBufferCallback_;
    int minBufferLength_ = 1600;
    bool isInputSuppressed_ = false;
};

}  // namespace tessaro

#pragma once
// Random-access mono sample sources: samples held in memory, or a temporary file of
// raw 32-bit floats mapped into memory so that long recordings need not sit on the
// heap. AudioSourceFactory converts any audio file into such a file chunk by chunk.
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "Sonorin/Shared/AppLogger.h"

namespace platform {
class AudioFileReader;
}

namespace sonorin {

class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    virtual int sampleCount() const = 0;
    // Copies min(count, sampleCount − offset) samples from max(offset, 0) into
    // `destination` (never more than it holds); nothing when count ≤ 0 or offset ≥
    // sampleCount. Elements past those copied are left untouched.
    virtual void copySamples(std::span<float> destination, int offset, int count) const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    int sampleCount() const override { return static_cast<int>(samples_.size()); }
    void copySamples(std::span<float> destination, int offset, int count) const override;
    const std::vector<float>& samples() const { return samples_; }

private:
    std::vector<float> samples_;
};

// Copies share the mapping; the file stays until cleanup().
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    struct Mapping;

    int sampleCount() const override { return sampleCount_; }
    void copySamples(std::span<float> destination, int offset, int count) const override;
    // Deletes the temporary file (errors ignored); existing copies stay readable.
    void cleanup() const;

    const std::filesystem::path& fileURL() const { return fileURL_; }
    static constexpr int floatStride = 4;

    DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mapping, std::filesystem::path fileURL);

private:
    std::shared_ptr<const Mapping> mappedData_;
    std::filesystem::path fileURL_;
    int sampleCount_ = 0;
};

class AudioSourceError : public std::runtime_error {
public:
    enum class Kind { processingFailed };
    // "Processing failed: " + message.
    static AudioSourceError processingFailed(std::string message);
    Kind kind() const { return Kind::processingFailed; }
    const std::string& message() const { return message_; }

private:
    explicit AudioSourceError(std::string message);
    std::string message_;
};

// The identifier of a live audio source.
enum class AudioSource { microphone, system };
std::string_view toRaw(AudioSource source);
std::optional<AudioSource> audioSourceFromRaw(std::string_view raw);

class AudioSourceFactory {
public:
    struct Result {
        DiskBackedAudioSampleSource source;
        double loadDuration = 0;  // seconds the whole operation took
    };

    AudioSourceFactory() : logger_("AudioSourceFactory") {}

    // Converts the file to mono float samples at `targetSampleRate`, streamed into a
    // temporary "sonorin-streaming-<UUID>.raw" file that is then mapped. The caller owns
    // the source and calls cleanup() when done. Every failure is an AudioSourceError, and
    // a failed creation leaves no temporary file behind.
    Result makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate) const;

    // The temporary location: <temporary folder>/sonorin-streaming-<UUID>.raw.
    static std::filesystem::path makeTemporaryURL();
    // "Failed to allocate <kind in lower case> buffer (<frames> frames)".
    static AudioSourceError failedToAllocateBuffer(std::string_view kind, long long requestedFrames);

private:
    // Converts the whole file into `fd`; returns the samples written.
    long long streamConvert(platform::AudioFileReader& reader, int fd, double targetRate) const;
    AppLogger logger_;
};

}  // namespace sonorin

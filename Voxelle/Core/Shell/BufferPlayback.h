#pragma once
// Plays back what the audio debug window captured: the 16 kHz mono float samples are
// written to "voxelle-debug-playback.wav" in the temporary folder (32-bit float, 16000
// Hz, one channel; overwritten each time) and that file is played. Each play replaces
// the player of the one before.
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>

namespace platform {
class AudioOutput;
class AudioPlayer;
}  // namespace platform

namespace voxelle {

class BufferPlayback {
public:
    class PlaybackError : public std::runtime_error {
    public:
        enum class Kind { emptyBuffer };
        explicit PlaybackError(Kind kind);
        Kind kind() const { return kind_; }
        bool operator==(const PlaybackError& o) const { return kind_ == o.kind_; }

    private:
        Kind kind_;
    };

    static constexpr const char* fileName = "voxelle-debug-playback.wav";
    static constexpr double sampleRate = 16000;

    // Plays through `output` from files in `folder` (the temporary folder by default).
    explicit BufferPlayback(platform::AudioOutput& output,
                            std::filesystem::path folder = std::filesystem::temp_directory_path());
    ~BufferPlayback();

    // Writes all samples to a new file at `path`, complete when it returns. Throws
    // PlaybackError for no samples (nothing written), platform::AudioFileError else.
    static void write(std::span<const float> samples, const std::filesystem::path& path);

    // Writes the playback file and starts playing it. Throws what write() throws, or
    // what the output throws; the previous player keeps playing then.
    void play(std::span<const float> samples);

    std::filesystem::path file() const { return folder_ / fileName; }
    const platform::AudioPlayer* player() const { return player_.get(); }

private:
    platform::AudioOutput& output_;
    std::filesystem::path folder_;
    std::unique_ptr<platform::AudioPlayer> player_;
};

}  // namespace voxelle

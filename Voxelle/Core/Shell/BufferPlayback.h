#pragma once
// Plays back what the audio debug window captured: the 16 kHz mono float samples are
// written to "voxelle-debug-playback.wav" (32-bit float, 16000 Hz, one channel;
// replaced each time) and that file is played. Each play replaces the player of the one
// before. The file holds the user's speech: it lives in the user's runtime folder (see
// platform::privateRuntimeFolder), is created 0600 with O_EXCL and O_NOFOLLOW (whatever
// else is at the name, a planted file or link included, is removed first, never
// followed), and is removed when the window closes (discard()) and with the object.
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

    // Plays through `output` from files in `folder`; empty: the private runtime folder,
    // found at each play.
    explicit BufferPlayback(platform::AudioOutput& output, std::filesystem::path folder = {});
    // Stops playing and removes the file (discard()).
    ~BufferPlayback();
    BufferPlayback(const BufferPlayback&) = delete;
    BufferPlayback& operator=(const BufferPlayback&) = delete;

    // Writes all samples to a new private file at `path` (whatever was at that name is
    // removed first, never followed), complete when it returns. Throws PlaybackError for
    // no samples (nothing written, nothing removed), platform::AudioFileError
    // (writeFailed) when the name cannot be cleared or the file not written; no partial
    // file is left then.
    static void write(std::span<const float> samples, const std::filesystem::path& path);

    // Writes the playback file and starts playing it. Throws what write() throws, or
    // what the output throws; the previous player keeps playing then.
    void play(std::span<const float> samples);

    // Stops the player and removes the file written by the last play, if any.
    void discard();

    // Where the next play writes. Throws std::filesystem::filesystem_error when there is
    // no private folder to write to.
    std::filesystem::path file() const;
    const platform::AudioPlayer* player() const { return player_.get(); }

private:
    platform::AudioOutput& output_;
    std::filesystem::path folder_;
    std::filesystem::path written_;
    std::unique_ptr<platform::AudioPlayer> player_;
};

}  // namespace voxelle

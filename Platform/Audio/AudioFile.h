#pragma once
// Audio files: reading anything libsndfile understands (WAV in 8-bit unsigned, 16, 24
// and 32-bit integer, 32 and 64-bit float; FLAC; Ogg Vorbis and Opus; MP3; AIFF; ...)
// as 32-bit float samples in [-1, 1], whole or block by block, and writing WAV files.
//
// Samples are interleaved (frame after frame, channel after channel inside a frame)
// unless a function says otherwise; ChannelMix.h turns them into planar channels.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// Every failure to read or write an audio file. what() names the file, e.g.
//   Audio file not found: /home/a/take.wav
//   Unsupported audio file format: /home/a/notes.wav (Format not recognised.)
class AudioFileError : public std::runtime_error {
public:
    enum class Kind {
        notFound,           // nothing at the path
        notAFile,           // a directory or another non-regular file
        empty,              // a file of zero bytes
        unsupportedFormat,  // not an audio file, or an encoding we cannot decode
        damaged,            // a recognised format whose header or data is cut short or corrupt
        unreadable,         // the operating system refused to open or read it
        writeFailed,        // the file could not be created or written
        invalidArguments,   // a write asked for something a WAV file cannot hold
        tooLong,            // more samples than a whole-file read may hold
    };

    AudioFileError(Kind kind, std::filesystem::path path, std::string detail = {});

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    // The underlying reason (libsndfile's or the system's message), possibly empty.
    const std::string& detail() const { return detail_; }

private:
    Kind kind_;
    std::filesystem::path path_;
    std::string detail_;
};

// What a file holds, as read from its header.
struct AudioFileInfo {
    double sampleRate = 0;
    int channels = 0;
    // Frames (one sample per channel each). Exact for WAV, FLAC, AIFF; for compressed
    // streams it is the decoder's count and the reader stops at the real end regardless.
    std::int64_t frames = 0;
    // Human-readable container and encoding, e.g. "WAV (Microsoft), Signed 16 bit PCM".
    std::string formatDescription;

    double durationSeconds() const { return sampleRate > 0 ? static_cast<double>(frames) / sampleRate : 0; }
};

// Float samples with their rate and channel count.
struct AudioData {
    std::vector<float> samples;  // interleaved
    double sampleRate = 0;
    int channels = 0;

    std::int64_t frames() const {
        return channels > 0 ? static_cast<std::int64_t>(samples.size()) / channels : 0;
    }
    // One vector per channel, in channel order.
    std::vector<std::vector<float>> planar() const;
    // The samples of one channel (0-based); throws std::out_of_range for a bad index.
    std::vector<float> channel(int index) const;
};

// The samples (frames times channels) a reader works through per block.
inline constexpr std::size_t kReadBlockSamples = 65536;
// Frames of one block for a file of `channels` channels: at least one.
std::size_t blockFrames(int channels);

// Reads a file block by block, so that long recordings never need to sit in memory whole.
// Not shareable between threads; one reader per thread.
class AudioFileReader {
public:
    // Opens the file and reads its header. Throws AudioFileError.
    explicit AudioFileReader(const std::filesystem::path& path);
    ~AudioFileReader();
    AudioFileReader(AudioFileReader&&) noexcept;
    AudioFileReader& operator=(AudioFileReader&&) noexcept;
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    const AudioFileInfo& info() const;
    const std::filesystem::path& path() const;
    // The size of the file in bytes when it was opened: a bound for buffers that a
    // header's claims would otherwise size (a file holds at most one sample per byte
    // unless it is compressed).
    std::uint64_t fileBytes() const;

    // Up to `frames` frames of interleaved samples from the current position; fewer at
    // the end of the file and none once it is reached. Throws AudioFileError (damaged)
    // when the data cannot be decoded: a decoding failure is never taken for the end.
    // A sample that is not audio (SampleRange.h) is damaged data too, whatever path reads
    // it: a float file holding NaN, an infinity or a finite value beyond a million times
    // full scale (±3e38 overflows the first mix or filter it meets). It would pass into
    // recognition as nonsense.
    // A WAV or AIFF file whose data chunk is cut short is read up to where it ends, as
    // a recording interrupted while being written is. A WAV file cut before its first
    // whole frame (inside the data chunk header, or after a header that promises data
    // that is not there) fails when opened (damaged); one whose data chunk declares no
    // bytes is a valid empty file. A FLAC stream that ends before the frames its header
    // promises is damaged.
    //
    // No buffer is sized from what a header only claims: blocks hold a bounded number of
    // samples (kReadBlockSamples) whatever the channel count, and whole-file reads grow
    // with the data decoded.
    std::vector<float> read(std::int64_t frames);
    // The same into caller memory: fills whole frames of `destination` (its size divided
    // by the channel count) and returns the number of frames written; a destination
    // smaller than one frame reads nothing.
    std::int64_t read(std::span<float> destination);

    // Frames read so far.
    std::int64_t position() const;
    // True once a read has met the end of the data.
    bool atEnd() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The header of a file without reading its samples. Throws AudioFileError.
AudioFileInfo audioFileInfo(const std::filesystem::path& path);

// The most samples (frames times channels) a whole-file read holds unless its caller
// asks for another bound: 2^26, 256 MiB of floats, 70 minutes of 16 kHz mono or 23 of
// 48 kHz stereo, more than any take the program records or plays back.
inline constexpr std::uint64_t kMaxWholeFileSamples = std::uint64_t{1} << 26;

// All samples of a file. A valid file with no frames gives no samples (not an error).
// A file whose header declares more than `maxSamples` samples is refused before any is
// read, one of unknown length once it passes them (AudioFileError tooLong); running out
// of memory is AudioFileError unreadable. Throws AudioFileError.
AudioData readAudioFile(const std::filesystem::path& path, std::uint64_t maxSamples = kMaxWholeFileSamples);

// Sample encodings of the WAV files we write.
enum class WavSampleFormat {
    pcm16,    // signed 16-bit integer: s clamped to [-1, 1], times 32767, rounded to nearest
    float32,  // IEEE 754 single precision, written as given
};

// A complete WAV file (RIFF header, "fmt " chunk, for float32 a "fact" chunk, then
// "data") of interleaved `samples` at `sampleRate` (rounded to whole hertz) with
// `channels` channels. Not-a-number samples become 0 in pcm16. Throws AudioFileError
// (invalidArguments) when the channel count is not in 1...65535, the rate not in
// 1...2^32-1 Hz, the sample count not a multiple of the channel count, or the data
// larger than a WAV file can describe (4 GiB).
std::vector<std::uint8_t> wavBytes(std::span<const float> samples, double sampleRate, int channels,
                                   WavSampleFormat format = WavSampleFormat::pcm16);

// Writes the same bytes to `path`, through a temporary file in the same folder that is
// renamed over `path` at the end: a failed write leaves any earlier file untouched and
// no partial file behind. The folder must exist. Throws AudioFileError.
void writeWav(const std::filesystem::path& path, std::span<const float> samples, double sampleRate, int channels,
              WavSampleFormat format = WavSampleFormat::pcm16);

}  // namespace platform

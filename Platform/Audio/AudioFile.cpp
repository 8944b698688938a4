#include "Platform/Audio/AudioFile.h"

#include "Platform/Audio/SampleRange.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string fileErrorMessage(AudioFileError::Kind kind, const fs::path& path, const std::string& detail) {
    using Kind = AudioFileError::Kind;
    std::string head;
    switch (kind) {
        case Kind::notFound: head = "Audio file not found"; break;
        case Kind::notAFile: head = "Audio path is not a regular file"; break;
        case Kind::empty: head = "Audio file is empty"; break;
        case Kind::unsupportedFormat: head = "Unsupported audio file format"; break;
        case Kind::damaged: head = "Audio file is damaged or truncated"; break;
        case Kind::unreadable: head = "Cannot read audio file"; break;
        case Kind::writeFailed: head = "Cannot write audio file"; break;
        case Kind::invalidArguments: head = "Invalid audio for a WAV file"; break;
        case Kind::tooLong: head = "Audio file is too long to read whole"; break;
    }
    std::string text = head;
    if (!path.empty()) text += ": " + path.string();
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}

std::string systemMessage(int error) { return std::strerror(error); }

// A file whose samples do not fit in memory: std::bad_alloc never leaves the reader.
AudioFileError fileOutOfMemory(const fs::path& path) {
    return AudioFileError(AudioFileError::Kind::unreadable, path, "not enough memory for its samples");
}

// libsndfile's own words, without the trailing full stop some of its messages carry.
std::string sndfileMessage(SNDFILE* file) {
    std::string text = sf_strerror(file);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string formatDescription(SNDFILE* file, int format) {
    SF_FORMAT_INFO major{};
    major.format = format & SF_FORMAT_TYPEMASK;
    SF_FORMAT_INFO sub{};
    sub.format = format & SF_FORMAT_SUBMASK;
    std::string text;
    if (sf_command(file, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name) text = major.name;
    if (sf_command(file, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name) {
        if (!text.empty()) text += ", ";
        text += sub.name;
    }
    return text;
}

// Reads exactly `size` bytes at `offset`; false at the end of the file or on an error.
bool readAt(int fd, std::uint64_t offset, unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Why a RIFF WAVE file that libsndfile opened with no frames is cut short rather than a
// recording of no samples: its "data" chunk header is itself cut, or it promises bytes
// that are not there. Empty when the file really holds an empty data chunk.
std::string wavWithoutFramesProblem(int fd, std::uint64_t fileSize) {
    unsigned char riff[12];
    if (!readAt(fd, 0, riff, sizeof riff)) return {};
    const bool bigEndian = std::memcmp(riff, "RIFX", 4) == 0;
    if ((!bigEndian && std::memcmp(riff, "RIFF", 4) != 0) || std::memcmp(riff + 8, "WAVE", 4) != 0) return {};
    auto u32 = [bigEndian](const unsigned char* b) {
        return bigEndian ? (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]
                         : (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) | b[0];
    };
    std::uint64_t position = sizeof riff;
    while (position < fileSize) {
        unsigned char header[8];
        if (fileSize - position < sizeof header || !readAt(fd, position, header, sizeof header))
            return "the data chunk header is cut short";
        const std::uint64_t size = u32(header + 4);
        if (std::memcmp(header, "data", 4) == 0) {
            if (size == 0) return {};
            const std::uint64_t present = fileSize - position - sizeof header;
            return "the data chunk promises " + std::to_string(size) + " bytes but holds " + std::to_string(present);
        }
        position += sizeof header + size + (size & 1);
    }
    return {};
}

}  // namespace

std::size_t blockFrames(int channels) {
    return std::max<std::size_t>(1, kReadBlockSamples / static_cast<std::size_t>(std::max(channels, 1)));
}

AudioFileError::AudioFileError(Kind kind, fs::path path, std::string detail)
    : std::runtime_error(fileErrorMessage(kind, path, detail)), kind_(kind), path_(std::move(path)),
      detail_(std::move(detail)) {}

// ---------------------------------------------------------------------------------------
// AudioData

std::vector<std::vector<float>> AudioData::planar() const {
    std::vector<std::vector<float>> result(static_cast<std::size_t>(std::max(channels, 0)));
    if (channels <= 0) return result;
    const auto n = static_cast<std::size_t>(frames());
    const auto c = static_cast<std::size_t>(channels);
    for (auto& ch : result) ch.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < c; ++k) result[k][i] = samples[i * c + k];
    return result;
}

std::vector<float> AudioData::channel(int index) const {
    if (index < 0 || index >= channels) throw std::out_of_range("audio channel index out of range");
    const auto n = static_cast<std::size_t>(frames());
    const auto c = static_cast<std::size_t>(channels);
    std::vector<float> result(n);
    for (std::size_t i = 0; i < n; ++i) result[i] = samples[i * c + static_cast<std::size_t>(index)];
    return result;
}

// ---------------------------------------------------------------------------------------
// Reading

struct AudioFileReader::Impl {
    fs::path path;
    SNDFILE* file = nullptr;
    AudioFileInfo info;
    std::int64_t position = 0;
    bool atEnd = false;
    // The size of the file when it was opened: what bounds the buffers a header's
    // claims would otherwise size.
    std::uint64_t fileBytes = 0;
    // The header's frame count is a promise the stream must keep (FLAC): a stream that
    // ends before it is cut short or damaged.
    bool exactLength = false;

    ~Impl() {
        if (file) sf_close(file);
    }
};

AudioFileReader::AudioFileReader(const fs::path& path) : impl_(std::make_unique<Impl>()) {
    using Kind = AudioFileError::Kind;
    impl_->path = path;

    // Look before opening, so that a directory or a pipe is refused instead of blocking
    // or being taken for an unknown format, and each case gets its own message.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) throw AudioFileError(Kind::notFound, path);
        throw AudioFileError(Kind::unreadable, path, systemMessage(err));
    }
    if (!S_ISREG(st.st_mode)) throw AudioFileError(Kind::notAFile, path);
    if (st.st_size == 0) throw AudioFileError(Kind::empty, path);

    // Should something else have taken the file's place since, the open does not wait on
    // it and it is refused all the same.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw AudioFileError(Kind::unreadable, path, systemMessage(errno));
    if (struct stat opened {}; ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        throw AudioFileError(Kind::notAFile, path);
    }

    SF_INFO sfInfo{};
    SNDFILE* file = nullptr;
    int code = SF_ERR_NO_ERROR;
    std::string detail;
    {
        // libsndfile reports a failed open through one process-wide error slot: keep
        // concurrent opens from reading each other's failure.
        static std::mutex openMutex;
        std::lock_guard lock(openMutex);
        file = sf_open_fd(fd, SFM_READ, &sfInfo, SF_TRUE);
        if (!file) {
            code = sf_error(nullptr);
            detail = sndfileMessage(nullptr);
        }
    }
    if (!file) {
        // libsndfile does not close the descriptor when opening fails.
        ::close(fd);
        switch (code) {
            case SF_ERR_UNRECOGNISED_FORMAT:
            case SF_ERR_UNSUPPORTED_ENCODING: throw AudioFileError(Kind::unsupportedFormat, path, detail);
            case SF_ERR_SYSTEM: throw AudioFileError(Kind::unreadable, path, detail);
            default: throw AudioFileError(Kind::damaged, path, detail);
        }
    }
    impl_->file = file;
    if (sfInfo.channels <= 0 || sfInfo.samplerate <= 0)
        throw AudioFileError(Kind::damaged, path, "no channels or no sample rate");

    // libsndfile reads a WAV file cut inside its data chunk header, or right after it,
    // as a valid file of no frames; it is a truncated file.
    const int major = sfInfo.format & SF_FORMAT_TYPEMASK;
    if (sfInfo.frames == 0 && (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX)) {
        const std::string problem = wavWithoutFramesProblem(fd, static_cast<std::uint64_t>(st.st_size));
        if (!problem.empty()) throw AudioFileError(Kind::damaged, path, problem);
    }

    impl_->fileBytes = static_cast<std::uint64_t>(st.st_size);
    impl_->exactLength = major == SF_FORMAT_FLAC && sfInfo.frames > 0 && sfInfo.frames != SF_COUNT_MAX;
    impl_->info.sampleRate = sfInfo.samplerate;
    impl_->info.channels = sfInfo.channels;
    // Streams of unknown length report SF_COUNT_MAX; the reader stops at the real end.
    impl_->info.frames = sfInfo.frames == SF_COUNT_MAX ? 0 : std::max<sf_count_t>(sfInfo.frames, 0);
    impl_->info.formatDescription = formatDescription(file, sfInfo.format);
    // Integer encodings are read as value / 2^(bits-1), so full scale maps to [-1, 1).
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
}

AudioFileReader::~AudioFileReader() = default;
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;

const AudioFileInfo& AudioFileReader::info() const { return impl_->info; }
std::uint64_t AudioFileReader::fileBytes() const { return impl_->fileBytes; }
const fs::path& AudioFileReader::path() const { return impl_->path; }
std::int64_t AudioFileReader::position() const { return impl_->position; }
bool AudioFileReader::atEnd() const { return impl_->atEnd; }

std::int64_t AudioFileReader::read(std::span<float> destination) {
    const auto channels = static_cast<std::size_t>(impl_->info.channels);
    const auto wanted = static_cast<sf_count_t>(destination.size() / channels);
    if (wanted == 0 || impl_->atEnd) return 0;
    const sf_count_t got = sf_readf_float(impl_->file, destination.data(), wanted);
    if (got < wanted) {
        // A short read is either the end of the data or a decoding failure; the latter
        // must not pass for a shorter file.
        if (sf_error(impl_->file) != SF_ERR_NO_ERROR)
            throw AudioFileError(AudioFileError::Kind::damaged, impl_->path, sndfileMessage(impl_->file));
        const std::int64_t held = impl_->position + std::max<sf_count_t>(got, 0);
        if (impl_->exactLength && held < impl_->info.frames)
            throw AudioFileError(AudioFileError::Kind::damaged, impl_->path,
                                 "the header promises " + std::to_string(impl_->info.frames) +
                                     " frames but the stream holds " + std::to_string(held));
        impl_->atEnd = true;
    }
    const auto frames = std::max<sf_count_t>(got, 0);
    const std::size_t count = static_cast<std::size_t>(frames) * channels;
    if (const std::size_t at = firstSampleBeyondAudio(destination.first(count)); at < count)
        throw AudioFileError(AudioFileError::Kind::damaged, impl_->path,
                             "frame " + std::to_string(impl_->position + static_cast<std::int64_t>(at / channels)) + " " +
                                 sampleBeyondAudioReason(destination[at]));
    impl_->position += frames;
    return frames;
}

std::vector<float> AudioFileReader::read(std::int64_t frames) {
    std::vector<float> out;
    const auto channels = static_cast<std::size_t>(impl_->info.channels);
    // Grow with the data actually read rather than trusting the request or the header
    // for one large allocation; a block is a bounded number of samples whatever the
    // channel count.
    const auto block = static_cast<std::int64_t>(blockFrames(impl_->info.channels));
    std::int64_t done = 0;
    try {
        while (done < frames && !impl_->atEnd) {
            const std::int64_t want = std::min(block, frames - done);
            const std::size_t start = out.size();
            out.resize(start + static_cast<std::size_t>(want) * channels);
            const std::int64_t got = read(std::span<float>(out).subspan(start));
            out.resize(start + static_cast<std::size_t>(got) * channels);
            done += got;
        }
    } catch (const std::bad_alloc&) {
        throw fileOutOfMemory(impl_->path);
    }
    return out;
}

AudioFileInfo audioFileInfo(const fs::path& path) { return AudioFileReader(path).info(); }

AudioData readAudioFile(const fs::path& path, std::uint64_t maxSamples) {
    AudioFileReader reader(path);
    AudioData data;
    data.sampleRate = reader.info().sampleRate;
    data.channels = reader.info().channels;
    const auto channels = static_cast<std::size_t>(data.channels);
    const std::size_t block = blockFrames(data.channels);
    auto tooLong = [&](const std::string& held) {
        return AudioFileError(AudioFileError::Kind::tooLong, path,
                              held + ", more than the " + std::to_string(maxSamples) + " read whole");
    };
    // What the header declares is checked before anything is allocated or read.
    const auto declared = static_cast<std::uint64_t>(reader.info().frames);
    if (declared > maxSamples / channels) {
        std::uint64_t samples = 0;
        if (__builtin_mul_overflow(declared, channels, &samples)) samples = UINT64_MAX;
        throw tooLong("its header declares " + std::to_string(samples) + " samples");
    }
    try {
        // The header's length sizes the first allocation only as far as the file can
        // hold it (at least a byte per sample): a header must not make us reserve
        // gigabytes for a small file. Compressed data beyond that grows the vector as it
        // is decoded, up to the bound.
        if (declared > 0)
            data.samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared * channels, reader.fileBytes())));
        std::vector<float> buffer(block * channels);
        while (!reader.atEnd()) {
            const auto got = static_cast<std::size_t>(reader.read(std::span<float>(buffer)));
            if (data.samples.size() + got * channels > maxSamples) throw tooLong("it holds more samples");
            data.samples.insert(data.samples.end(), buffer.begin(),
                                buffer.begin() + static_cast<std::ptrdiff_t>(got * channels));
        }
    } catch (const std::bad_alloc&) {
        throw fileOutOfMemory(path);
    }
    return data;
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;

void putU16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}
void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

// Checks the parameters and builds the header; the data follows it.
std::vector<std::uint8_t> wavHeader(const fs::path& path, std::size_t sampleCount, double sampleRate, int channels,
                                    WavSampleFormat format) {
    using Kind = AudioFileError::Kind;
    if (channels < 1 || channels > 65535)
        throw AudioFileError(Kind::invalidArguments, path, "channel count " + std::to_string(channels));
    if (!std::isfinite(sampleRate))
        throw AudioFileError(Kind::invalidArguments, path, "sample rate is not a number");
    const double roundedRate = std::round(sampleRate);
    if (roundedRate < 1 || roundedRate > 4294967295.0)
        throw AudioFileError(Kind::invalidArguments, path, "sample rate out of range");
    if (sampleCount % static_cast<std::size_t>(channels) != 0)
        throw AudioFileError(Kind::invalidArguments, path, "sample count is not a whole number of frames");

    const bool isFloat = format == WavSampleFormat::float32;
    const std::uint64_t bytesPerSample = isFloat ? 4 : 2;
    const std::uint64_t blockAlign = bytesPerSample * static_cast<std::uint64_t>(channels);
    const auto rate = static_cast<std::uint64_t>(roundedRate);
    const std::uint64_t byteRate = rate * blockAlign;
    const std::uint64_t dataSize = static_cast<std::uint64_t>(sampleCount) * bytesPerSample;
    const std::uint64_t fmtSize = isFloat ? 18 : 16;
    const std::uint64_t factSize = isFloat ? 12 : 0;
    const std::uint64_t riffSize = 4 + (8 + fmtSize) + factSize + 8 + dataSize;
    const std::uint64_t frames = sampleCount / static_cast<std::size_t>(channels);
    if (blockAlign > 0xFFFF) throw AudioFileError(Kind::invalidArguments, path, "too many channels for the format");
    if (byteRate > 0xFFFFFFFFull) throw AudioFileError(Kind::invalidArguments, path, "byte rate out of range");
    if (riffSize > 0xFFFFFFFFull) throw AudioFileError(Kind::invalidArguments, path, "data larger than 4 GiB");

    std::vector<std::uint8_t> h;
    h.reserve(8 + riffSize - dataSize);
    putTag(h, "RIFF");
    putU32(h, static_cast<std::uint32_t>(riffSize));
    putTag(h, "WAVE");
    putTag(h, "fmt ");
    putU32(h, static_cast<std::uint32_t>(fmtSize));
    putU16(h, isFloat ? kFormatFloat : kFormatPcm);
    putU16(h, static_cast<std::uint32_t>(channels));
    putU32(h, static_cast<std::uint32_t>(rate));
    putU32(h, static_cast<std::uint32_t>(byteRate));
    putU16(h, static_cast<std::uint32_t>(blockAlign));
    putU16(h, static_cast<std::uint32_t>(bytesPerSample * 8));
    if (isFloat) {
        putU16(h, 0);  // no extension bytes
        putTag(h, "fact");
        putU32(h, 4);
        putU32(h, static_cast<std::uint32_t>(frames));
    }
    putTag(h, "data");
    putU32(h, static_cast<std::uint32_t>(dataSize));
    return h;
}

std::int16_t toPcm16(float s) {
    if (std::isnan(s)) return 0;
    const float clamped = std::min(std::max(s, -1.0f), 1.0f);
    return static_cast<std::int16_t>(std::lround(static_cast<double>(clamped) * 32767.0));
}

// Encodes `samples` little-endian into `out` (appending).
void encodeSamples(std::span<const float> samples, WavSampleFormat format, std::vector<std::uint8_t>& out) {
    if (format == WavSampleFormat::float32) {
        for (float s : samples) {
            std::uint32_t bits;
            std::memcpy(&bits, &s, sizeof bits);
            putU32(out, bits);
        }
    } else {
        for (float s : samples) putU16(out, static_cast<std::uint16_t>(toPcm16(s)));
    }
}

}  // namespace

std::vector<std::uint8_t> wavBytes(std::span<const float> samples, double sampleRate, int channels,
                                   WavSampleFormat format) {
    std::vector<std::uint8_t> bytes = wavHeader({}, samples.size(), sampleRate, channels, format);
    bytes.reserve(bytes.size() + samples.size() * (format == WavSampleFormat::float32 ? 4 : 2));
    encodeSamples(samples, format, bytes);
    return bytes;
}

namespace {

// The process's file-creation mask, read without changing it (umask() would race with
// other threads creating files).
mode_t currentUmask() {
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                found = true;
                break;
            }
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask);
    }
    return 022;
}

// Writes all of `bytes` to `fd`; returns 0 or the errno of the failure.
int writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

void writeWav(const fs::path& path, std::span<const float> samples, double sampleRate, int channels,
              WavSampleFormat format) {
    using Kind = AudioFileError::Kind;
    const std::vector<std::uint8_t> header = wavHeader(path, samples.size(), sampleRate, channels, format);

    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // A hidden sibling; the name is shortened so that it stays within NAME_MAX.
    std::string pattern = (folder / ("." + path.filename().string().substr(0, 200) + ".partial-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw AudioFileError(Kind::writeFailed, path, systemMessage(errno));
    const fs::path temporary = pattern;

    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw AudioFileError(Kind::writeFailed, path, systemMessage(err));
    };

    if (int err = writeAll(fd, header.data(), header.size())) fail(err);
    constexpr std::size_t block = 1 << 15;
    std::vector<std::uint8_t> buffer;
    buffer.reserve(block * 4);
    for (std::size_t start = 0; start < samples.size(); start += block) {
        buffer.clear();
        encodeSamples(samples.subspan(start, std::min(block, samples.size() - start)), format, buffer);
        if (int err = writeAll(fd, buffer.data(), buffer.size())) fail(err);
    }
    // mkstemp creates the file readable by the owner only; give it the usual permissions.
    ::fchmod(fd, 0666 & ~currentUmask());
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        throw AudioFileError(Kind::writeFailed, path, systemMessage(err));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        throw AudioFileError(Kind::writeFailed, path, systemMessage(err));
    }
}

}  // namespace platform

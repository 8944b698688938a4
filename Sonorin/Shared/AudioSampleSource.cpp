/*
 * Implements the two sample sources and the factory that builds a disk-backed one.
 * makeDiskBackedSource opens the input and creates a temporary file exclusively. streamConvert
 * then reads fixed-size chunks, downmixes them to mono, resamples them and appends the raw floats
 * to that file. The file is synced, closed, reopened read-only and mapped, and the mapping is
 * shared through a shared_ptr held by every copy of the source. Reads from either source are
 * clamped by copyStretch, and the disk-backed one then releases the pages it has just read. A
 * failure at any stage removes the temporary file and surfaces as an AudioSourceError.
 */
#include "Sonorin/Shared/AudioSampleSource.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/ChannelMix.h"
#include "Platform/Audio/Resampler.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Paths.h"
#include "Sonorin/Shared/Internal.h"
#include "Platform/Core/NumberFormat.h"

namespace sonorin {

namespace fs = std::filesystem;

namespace {

// Copies the stretch a source's copySamples asks for out of `samples`.
void copyStretch(const float* samples, int sampleCount, std::span<float> destination, int offset, int count) {
    if (count <= 0 || sampleCount <= 0) return;
    // A negative offset reads from sample 0, but count is not reduced by the skipped amount.
    const int start = std::max(offset, 0);
    if (start >= sampleCount) return;
    // The copy is clamped three ways, so out-of-range arguments copy less rather than overrun.
    // Example: with 10 samples, offset 8, count 5 and a 4-element destination, start is 8 and k =
    // min(5, 2) = 2, then min(2, 4) = 2 floats are copied.
    std::size_t k = static_cast<std::size_t>(std::min(count, sampleCount - start));
    k = std::min(k, destination.size());
    if (k > 0) std::memcpy(destination.data(), samples + start, k * sizeof(float));
}

// Draws two 64-bit values from a per-thread generator that is seeded once from random_device, and
// prints them as an upper-case hex UUID. It gives each temporary file its own name.
std::string uuidText() {
    static thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
    std::uint64_t hi = rng(), lo = rng();
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
    return platform::format("%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                            static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                            static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
}

// `count` is in floats and is converted to bytes here. write may take fewer bytes than asked, so
// the loop advances by what it took until everything is written. An interrupted call is retried,
// and any other error becomes a std::system_error carrying errno.
void writeAll(int fd, const float* data, std::size_t count) {
    const char* p = reinterpret_cast<const char*>(data);
    std::size_t left = count * sizeof(float);
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

// Owns one read-only mmap region and unmaps it when the last shared_ptr holder is destroyed. Null
// data with size 0 stands for a file with no samples.
struct DiskBackedAudioSampleSource::Mapping {
    void* data = nullptr;
    std::size_t size = 0;
    ~Mapping() {
        if (data) ::munmap(data, size);
    }
};

void ArrayAudioSampleSource::copySamples(std::span<float> destination, int offset, int count) const {
    copyStretch(samples_.data(), sampleCount(), destination, offset, count);
}

// The sample count is the mapped byte size divided by floatStride: 64000 bytes give 16000 samples,
// and a null mapping gives 0. The integer division drops a trailing partial float.
DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mapping, fs::path fileURL)
    : mappedData_(std::move(mapping)),
      fileURL_(std::move(fileURL)),
      sampleCount_(mappedData_ ? static_cast<int>(mappedData_->size / floatStride) : 0) {}

void DiskBackedAudioSampleSource::copySamples(std::span<float> destination, int offset, int count) const {
    // An empty file leaves the mapping's data null, so there is nothing to read.
    if (!mappedData_ || !mappedData_->data) return;
    copyStretch(static_cast<const float*>(mappedData_->data), sampleCount_, destination, offset, count);
    // Pages just read stay resident and would make a long recording's footprint grow
    // with its length; hand back the whole pages inside the stretch. The mapping is
    // private and never written, so a later read simply faults them in from the file.
    if (count <= 0 || offset < 0 || offset >= sampleCount_) return;
    // The page size is queried once per process.
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(mappedData_->data);
    // `last` is the end of what copyStretch actually copied: the smallest of offset + count, the
    // sample count, and offset + destination size.
    const std::size_t last = std::min<std::size_t>({static_cast<std::size_t>(offset) + static_cast<std::size_t>(count),
                                                    static_cast<std::size_t>(sampleCount_),
                                                    static_cast<std::size_t>(offset) + destination.size()});
    // The stretch's first byte is rounded up and its end rounded down to page boundaries, so only
    // pages wholly inside the stretch are released; mmap returns a page-aligned base. With
    // 4096-byte pages, offset 1000 and 3000 samples: from = 4000 → 4096 and to = 16000 → 12288, so
    // two pages go. A stretch shorter than a page leaves to ≤ from, and nothing is released.
    const std::uintptr_t from = (base + static_cast<std::size_t>(offset) * floatStride + page - 1) / page * page;
    const std::uintptr_t to = (base + last * floatStride) / page * page;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// Only the name is removed. On POSIX the mapped pages stay backed by the unlinked file until the
// last mapping is gone.
void DiskBackedAudioSampleSource::cleanup() const {
    std::error_code ec;
    fs::remove(fileURL_, ec);
}

// what() carries the prefix, while message() returns the text without it.
AudioSourceError::AudioSourceError(std::string message)
    : std::runtime_error("Processing failed: " + message), message_(std::move(message)) {}

AudioSourceError AudioSourceError::processingFailed(std::string message) { return AudioSourceError(std::move(message)); }

// Any value other than microphone maps to "system".
std::string_view toRaw(AudioSource source) { return source == AudioSource::microphone ? "microphone" : "system"; }

// Matching is exact and case-sensitive; any other text gives nullopt.
std::optional<AudioSource> audioSourceFromRaw(std::string_view raw) {
    if (raw == "microphone") return AudioSource::microphone;
    if (raw == "system") return AudioSource::system;
    return std::nullopt;
}

fs::path AudioSourceFactory::makeTemporaryURL() {
    // Each call draws a fresh UUID, and makeDiskBackedSource also opens the path with O_EXCL, so
    // two conversions never share a file.
    return platform::paths::temporary() / ("sonorin-streaming-" + uuidText() + ".raw");
}

AudioSourceError AudioSourceFactory::failedToAllocateBuffer(std::string_view kind, long long requestedFrames) {
    std::string lower(kind);
    // The cast to unsigned char keeps tolower defined for bytes above 127. For example, "Input"
    // becomes "input".
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return AudioSourceError::processingFailed("Failed to allocate " + lower + " buffer (" +
                                              std::to_string(requestedFrames) + " frames)");
}

long long AudioSourceFactory::streamConvert(platform::AudioFileReader& reader, int fd, double targetRate) const {
    // This is the number of frames read per pass. The input buffer holds whole frames, so it has
    // inputFrames × channels floats.
    constexpr long long inputFrames = 16384;
    const double sourceRate = reader.info().sampleRate;
    // A reported channel count below 1 is treated as 1.
    const int channels = std::max(reader.info().channels, 1);

    // The converter first: it refuses rates that are not positive and finite, before
    // the output size is computed from their ratio.
    std::optional<platform::StreamingResampler> resampler;
    try {
        resampler.emplace(sourceRate, targetRate, 1);
    } catch (const platform::ResamplerError&) {
        throw AudioSourceError::processingFailed("Unsupported audio format " + reader.info().formatDescription + ", " +
                                                 platform::formatNumber(sourceRate) + " Hz, " +
                                                 std::to_string(reader.info().channels) +
                                                 " ch; failed to create converter");
    }
    // Mono frames that one full input chunk can yield. Example: 48000 Hz to 16000 Hz gives
    // ceil(16000 × 16384 / 48000) = ceil(5461.33) = 5462. It is used only to size the reservation
    // and in the error text.
    const long long outputFrames =
        static_cast<long long>(std::ceil(targetRate * static_cast<double>(inputFrames) / sourceRate));

    std::vector<float> input, output;
    try {
        input.resize(static_cast<std::size_t>(inputFrames) * static_cast<std::size_t>(channels));
    } catch (const std::bad_alloc&) {
        throw failedToAllocateBuffer("Input", inputFrames);
    }
    try {
        // At least 1024 floats are reserved. Catching std::exception also covers a length error.
        output.reserve(static_cast<std::size_t>(std::max(1024LL, outputFrames)));
    } catch (const std::exception&) {
        throw failedToAllocateBuffer("Output", outputFrames);
    }

    long long total = 0;
    // Each pass converts one chunk and appends it to the file. A read of zero or fewer frames
    // marks the end: the resampler is then flushed of the samples it still holds, and the loop
    // returns after writing them.
    while (true) {
        std::int64_t got = 0;
        try {
            // Each read is capped at the input buffer's capacity.
            got = reader.read(std::span<float>(input));
        } catch (const std::exception& e) {
            throw AudioSourceError::processingFailed(std::string("Failed while reading audio: ") + e.what());
        }
        output.clear();
        try {
            if (got > 0) {
                const std::size_t n = static_cast<std::size_t>(got) * static_cast<std::size_t>(channels);
                // The resampler was built for one channel, so multi-channel frames are downmixed
                // to mono first.
                if (channels == 1) {
                    resampler->push(std::span<const float>(input.data(), n), output);
                } else {
                    std::vector<float> mono = platform::downmixToMono(std::span<const float>(input.data(), n), channels);
                    resampler->push(mono, output);
                }
            } else {
                output = resampler->flush();
            }
        } catch (const platform::ResamplerError& e) {
            throw AudioSourceError::processingFailed(std::string("Audio conversion failed: ") + e.what());
        }
        if (!output.empty()) {
            writeAll(fd, output.data(), output.size());
            // `total` counts mono samples, which makeDiskBackedSource compares with the mapped
            // file's size.
            total += static_cast<long long>(output.size());
        }
        if (got <= 0) return total;
    }
}

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(const fs::path& url, int targetSampleRate) const {
    const auto start = platform::Clock::system().now();
    fs::path temporary;
    int fd = -1;
    // Undoes partial work on failure: it closes an open descriptor and removes the temporary file
    // if one was created. Both are reset, so a second call does nothing more.
    auto discard = [&] {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (!temporary.empty()) {
            std::error_code ec;
            fs::remove(temporary, ec);
        }
    };
    try {
        platform::AudioFileReader reader(url);
        const double targetRate = static_cast<double>(targetSampleRate);

        temporary = makeTemporaryURL();
        // O_EXCL fails rather than open a file that already exists, and mode 0600 limits the file
        // to its owner.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            const std::string path = temporary.string();
            // Cleared so that discard does not remove a file this call did not create.
            temporary.clear();
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + path);
        }

        logger_.debug("Streaming conversion " + platform::formatNumber(reader.info().sampleRate) + "Hz\u00d7" +
                      std::to_string(reader.info().channels) + "ch \u2192 " + platform::formatNumber(targetRate) +
                      "Hz\u00d71ch");

        long long written = 0;
        // The error is logged here with its stage. The outer handlers then remove the temporary
        // file, and they wrap and log again any error that is not already an AudioSourceError.
        try {
            written = streamConvert(reader, fd, targetRate);
        } catch (const std::exception& e) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + e.what());
            throw;
        }
        if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
        // fd is reset before close, so a failing close is not followed by a second close in
        // discard.
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) throw std::system_error(errno, std::generic_category(), "close");

        struct stat st {};
        std::size_t size = 0;
        // If stat fails, size stays 0 and the source gets an empty mapping with no samples.
        if (::stat(temporary.c_str(), &st) == 0) {
            size = static_cast<std::size_t>(st.st_size);
            logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
        }
        logger_.debug("Streaming audio total samples=" + std::to_string(written));

        auto mapping = std::make_shared<DiskBackedAudioSampleSource::Mapping>();
        // mmap rejects a zero length, so an empty file gets no mapping.
        if (size > 0) {
            const int rfd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
            if (rfd < 0) throw std::system_error(errno, std::generic_category(), "open");
            // The descriptor is closed right after mapping; a MAP_PRIVATE, read-only mapping stays
            // valid without it.
            void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, rfd, 0);
            // errno is saved before close can overwrite it.
            const int mapErrno = errno;
            ::close(rfd);
            if (p == MAP_FAILED) throw std::system_error(mapErrno, std::generic_category(), "mmap");
            mapping->data = p;
            mapping->size = size;
        }
        DiskBackedAudioSampleSource source(mapping, temporary);
        // The two counts should agree. A difference is only logged, and the source keeps the count
        // derived from the mapped size.
        if (source.sampleCount() != written) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(written) + "); continuing");
        }
        const double elapsed = platform::toSeconds(platform::Clock::system().now() - start);
        // discard is not called on success, so the temporary file survives and goes with the
        // returned source.
        return Result{std::move(source), elapsed};
    } catch (const AudioSourceError&) {
        discard();
        throw;
    } catch (const std::exception& e) {
        discard();
        const std::string message = std::string("Streaming audio source creation failed: ") + e.what();
        logger_.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

}  // namespace sonorin

#pragma once
// Audio files whose headers promise more than they hold, for the tests that make sure
// no buffer is sized from a header's word alone.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The bytes of a 16-bit PCM WAV file whose header gives `rate`, `channels` and a data
// chunk of `declaredData` bytes, followed by only `present` bytes of data.
std::string wavPromising(std::uint32_t rate, std::uint16_t channels, std::uint32_t declaredData, std::size_t present);

// The bytes of a real FLAC file of `frames` frames of noise (written through libsndfile
// at `scratch`) whose STREAMINFO then claims `claimed` frames (its 36-bit total-samples
// field). Throws std::runtime_error when the file cannot be written.
std::string flacPromising(const std::filesystem::path& scratch, std::int64_t frames, int rate, int channels,
                          std::uint64_t claimed);

// A file whose header promises far more than it holds, and what reading it gives.
struct PromisingFile {
    const char* name;
    const char* file;     // a file name to write `bytes` under
    std::string bytes;
    std::size_t frames;   // at 16 kHz once read; SIZE_MAX where reading must fail
    // When set, the file is made that long with a hole after `bytes` (it takes no disk):
    // a header that declares gigabytes then tells the truth.
    std::uint64_t sparseBytes = 0;
};

// WAV files that promise gigabytes or a thousand channels but hold a few hundred bytes
// (they read to the frames present), FLAC streams that end long before the frames their
// STREAMINFO promises (reading them fails), and a sparse WAV of 8 GiB whose header
// declares 2^31 - 8 samples (too long for a whole read). `scratch` is written and
// overwritten.
std::vector<PromisingFile> promisingFiles(const std::filesystem::path& scratch);

// Writes `file` into `folder` (with its hole, if any) and returns its path.
std::filesystem::path writePromisingFile(const std::filesystem::path& folder, const PromisingFile& file);

}  // namespace testsupport

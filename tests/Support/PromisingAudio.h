#pragma once
// Audio files whose headers promise more than they hold, for the tests that make sure
// no buffer is sized from a header's word alone.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

// The bytes of a 16-bit PCM WAV file whose header gives `rate`, `channels` and a data
// chunk of `declaredData` bytes, followed by only `present` bytes of data.
std::string wavPromising(std::uint32_t rate, std::uint16_t channels, std::uint32_t declaredData, std::size_t present);

// The bytes of a real FLAC file of `frames` frames of noise (written through libsndfile
// at `scratch`) whose STREAMINFO then claims `claimed` frames (its 36-bit total-samples
// field). Throws std::runtime_error when the file cannot be written.
std::string flacPromising(const std::filesystem::path& scratch, std::int64_t frames, int rate, int channels,
                          std::uint64_t claimed);

}  // namespace testsupport

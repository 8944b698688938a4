/*
 * Builds audio files whose headers claim more data than they hold. wavPromising hand-writes a
 * 44-byte PCM WAV header. flacPromising writes a real FLAC file through libsndfile, then patches
 * its total-samples field. promisingFiles lists the test cases, and writePromisingFile writes one
 * and extends it with a hole where asked.
 */
#include "tests/Support/PromisingAudio.h"

#include <sndfile.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "tests/Support/TempHome.h"

namespace testsupport {

namespace {

// Low byte first, e.g. 0x1234 gives bytes 0x34, 0x12.
std::string littleEndian16(std::uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
// Low half first, so the four bytes are in little-endian order.
std::string littleEndian32(std::uint32_t v) { return littleEndian16(v & 0xFFFF) + littleEndian16(v >> 16); }

}  // namespace

std::string wavPromising(std::uint32_t rate, std::uint16_t channels, std::uint32_t declaredData, std::size_t present) {
    // The 36 counts "WAVE", the 24-byte fmt chunk and the 8-byte data header that precede the
    // data.
    std::string b = "RIFF" + littleEndian32(36 + declaredData) + "WAVE";
    // A 16-byte fmt body with format 1 (PCM), 16 bits per sample, byte rate rate*2*channels and
    // block align 2*channels. For example, 16000 Hz mono gives 32000 bytes/s and align 2.
    b += "fmt " + littleEndian32(16) + littleEndian16(1) + littleEndian16(channels) + littleEndian32(rate) +
         littleEndian32(rate * 2u * channels) + littleEndian16(2u * channels) + littleEndian16(16);
    b += "data" + littleEndian32(declaredData);
    // Deterministic filler bytes, all below 0x80.
    for (std::size_t i = 0; i < present; ++i) b += static_cast<char>((i * 37) & 0x7F);
    return b;
}

std::string flacPromising(const std::filesystem::path& scratch, std::int64_t frames, int rate, int channels,
                          std::uint64_t claimed) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    // Writes at scratch, overwriting whatever an earlier call left there.
    SNDFILE* file = sf_open(scratch.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error(std::string("cannot write a FLAC file: ") + sf_strerror(nullptr));
    // Holds frames*channels samples, interleaved.
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    std::uint32_t state = 7;
    for (float& s : samples) {
        // A linear congruential step from the fixed seed 7, so every run writes the same noise.
        // The next line maps the state as a signed 32-bit value into [-0.5, 0.5).
        state = state * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<std::int32_t>(state)) / 2147483648.0f * 0.5f;
    }
    const sf_count_t written = sf_writef_float(file, samples.data(), frames);
    sf_close(file);
    // The count is checked after sf_close, so the file is closed on both paths.
    if (written != frames) throw std::runtime_error("cannot write a FLAC file");
    std::string b = readFile(scratch);
    // 42 bytes is the minimum: "fLaC" (4) + block header (4) + STREAMINFO (34).
    if (b.size() < 42 || b.compare(0, 4, "fLaC") != 0) throw std::runtime_error("not a FLAC file");
    // STREAMINFO follows "fLaC" and its 4-byte block header; total samples are its bits
    // 108 to 143: the low nibble of byte 13 and bytes 14 to 17.
    b[21] = static_cast<char>((static_cast<unsigned char>(b[21]) & 0xF0) | ((claimed >> 32) & 0x0F));
    // Bytes 22 to 25 take the low 32 bits, most significant first; the high nibble of byte 21 is
    // left as it was. For claimed 0xFFFFFFFFF, byte 21's low nibble becomes 0xF and bytes 22 to 25
    // are all 0xFF.
    for (int i = 0; i < 4; ++i) b[22 + i] = static_cast<char>((claimed >> (8 * (3 - i))) & 0xFF);
    return b;
}

// Each FLAC case reads its bytes back before the next call rewrites scratch, so the cases share
// that one path.
std::vector<PromisingFile> promisingFiles(const std::filesystem::path& scratch) {
    return {
        {"WAV at 768 kHz promising 4 GiB", "a.wav", wavPromising(768'000, 2, 0xFFFFFFF0u, 768), 4},
        {"WAV of 1024 channels", "b.wav", wavPromising(16000, 1024, 0xFFFFFFF0u, 4096), 2},
        {"FLAC at 16 kHz promising 2^32 - 1 frames", "c.flac", flacPromising(scratch, 20, 16000, 1, 0xFFFFFFFFull),
         SIZE_MAX},
        {"FLAC at 16 kHz promising 2^36 - 1 frames", "d.flac", flacPromising(scratch, 20, 16000, 1, 0xFFFFFFFFFull),
         SIZE_MAX},
        {"FLAC at 655350 Hz promising 2.6 billion frames", "e.flac",
         flacPromising(scratch, 20, 655350, 8, 2'620'000'000ull), SIZE_MAX},
        {"FLAC at 16 kHz promising a million frames", "f.flac", flacPromising(scratch, 20, 16000, 1, 1'000'000), SIZE_MAX},
        {"sparse WAV of 8 GiB", "g.wav", wavPromising(16000, 1, 0xFFFFFFF0u, 0), SIZE_MAX, std::uint64_t{8} << 30},
    };
}

std::filesystem::path writePromisingFile(const std::filesystem::path& folder, const PromisingFile& file) {
    const std::filesystem::path path = folder / file.file;
    writeFile(path, file.bytes);
    // g.wav holds only its 44-byte header; resize_file extends it to 8 << 30 bytes, and the added
    // part reads as zeros.
    if (file.sparseBytes) std::filesystem::resize_file(path, file.sparseBytes);
    return path;
}

}  // namespace testsupport

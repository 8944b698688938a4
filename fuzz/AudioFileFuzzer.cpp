// libFuzzer target: audio files (WAV, FLAC, Ogg, MP3 and whatever else the audio layer
// reads) from any bytes, through the path that dictation of a file takes: the header,
// block reads to the end, then the whole file converted to 16 kHz mono; and the whole-file
// read that playback takes. A file either reads or fails with AudioFileError (samples that
// are not numbers included), and converts or fails with AudioConverterError; neither may
// ask for more memory than the file can hold (the libFuzzer memory limit catches that): a
// conversion makes at most 16 samples of each frame read (audio is converted from 1 kHz up
// to 768 kHz, whatever rate a header claims), a whole-file read holds at most its bound.
// Every sample read is audio (finite, within a million times full scale) and every
// converted sample is finite: what recognition receives can be computed with.
// Anything else is a finding.
#include "FuzzFiles.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/SampleRange.h"
#include "Sonorin/Shared/AudioConverter.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = fuzz::writeScratch("input", std::string_view(reinterpret_cast<const char*>(data), size));
    std::int64_t frames = 0;
    bool read = false;
    try {
        platform::AudioFileReader reader(file);
        while (!reader.atEnd()) {
            const auto block = reader.read(4096);
            if (block.empty()) break;
            if (platform::firstSampleBeyondAudio(block) != block.size()) __builtin_trap();
            frames += static_cast<std::int64_t>(block.size()) / reader.info().channels;
        }
        if (frames != reader.position()) __builtin_trap();
        read = true;
    } catch (const platform::AudioFileError&) {
    }
    try {
        const platform::AudioData whole = platform::readAudioFile(file);
        if (whole.samples.size() > platform::kMaxWholeFileSamples) __builtin_trap();
        if (platform::firstSampleBeyondAudio(whole.samples) != whole.samples.size()) __builtin_trap();
        if (read && whole.frames() != frames) __builtin_trap();
    } catch (const platform::AudioFileError&) {
    }
    try {
        const auto converted = sonorin::AudioConverter().resampleAudioFile(file);
        if (read && static_cast<std::int64_t>(converted.size()) > 16 * frames + 1) __builtin_trap();
        for (const float sample : converted)
            if (!std::isfinite(sample)) __builtin_trap();
    } catch (const platform::AudioFileError&) {
    } catch (const sonorin::AudioConverterError&) {
    }
    return 0;
}

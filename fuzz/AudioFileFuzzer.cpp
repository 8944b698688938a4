// libFuzzer target: audio files (WAV, FLAC, Ogg, MP3 and whatever else the audio layer
// reads) from any bytes, through the path that dictation of a file takes: the header,
// block reads to the end, then the whole file converted to 16 kHz mono. A file either reads
// or fails with AudioFileError; reading must never ask for more memory than the file can
// hold (the libFuzzer memory limit catches that), and anything else is a finding.
#include "FuzzFiles.h"
#include "Platform/Audio/AudioFile.h"
#include "Sonorin/Shared/AudioConverter.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = fuzz::writeScratch("input", std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        platform::AudioFileReader reader(file);
        std::int64_t frames = 0;
        while (!reader.atEnd()) {
            const auto block = reader.read(4096);
            if (block.empty()) break;
            frames += static_cast<std::int64_t>(block.size()) / reader.info().channels;
        }
        if (frames != reader.position()) __builtin_trap();
    } catch (const platform::AudioFileError&) {
    }
    try {
        (void)sonorin::AudioConverter().resampleAudioFile(file);
    } catch (const platform::AudioFileError&) {
    } catch (const sonorin::AudioConverterError&) {
    }
    return 0;
}

// libFuzzer target: the safetensors voice reader and the cloned-voice file reader on
// arbitrary bytes. Either returns a voice or throws the loader's or the engine's error;
// anything else (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Sonorin/TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsTypes.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsVoiceCloner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto snapshot = sonorin::PocketTtsConstantsLoader::voiceSnapshot(bytes, "fuzz");
        for (const auto& layer : snapshot.layers) (void)layer.cache.size();
    } catch (const sonorin::PocketTtsConstantsLoader::LoadError&) {
    }
    try {
        (void)sonorin::PocketTtsVoiceCloner::voiceFromBytes(bytes);
    } catch (const sonorin::PocketTTSError&) {
    }
    return 0;
}

#pragma once
// Voices cloned from a recording: 24 kHz mono audio, cut or padded to ten seconds, run
// once through the Mimi encoder; the frames covering the real audio are the voice's
// prompt. Cloned voices are stored as headerless little-endian float32 files.
#include <filesystem>
#include <string_view>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsConstantsLoader.h"

namespace sonorin {

struct PocketTtsVoiceCloner {
    PocketTtsVoiceCloner() = delete;

    static constexpr int sampleRate = 24000;
    static constexpr int frameSize = 1920;
    static constexpr int encoderInputSamples = 240000;
    static constexpr int maxVoiceFrames = 125;
    static constexpr double minDurationSeconds = 1.0;
    static constexpr double maxDurationSeconds = 10.0;

    static PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const platform::ml::Model& encoder);
    static PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const platform::ml::Model& encoder);
    static std::vector<float> loadAudio(const std::filesystem::path& audioFile);
    // The first `frames` frames of a [1, F, D] array, frame-major, through its strides.
    static std::vector<float> extractConditioning(const platform::ml::MultiArray& array, std::size_t frames,
                                                  std::size_t embDim);
    // Refuses a voice without prompt frames (a preset voice): such a file could not be
    // loaded again. The file is written beside the target and renamed over it.
    static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);
    // The voice held by a cloned-voice file's bytes (the checks of loadVoice).
    static PocketTtsVoiceData voiceFromBytes(std::string_view bytes);
};

}  // namespace sonorin

/*
 * Turns a recording into a cloned voice, and moves cloned voices to and from disk. Audio is loaded
 * as mono at 24 kHz, checked for at least one second, cut to 240000 samples and run once through
 * the given encoder. Of the conditioning frames the encoder returns, only those covering the real
 * samples are kept, copied frame-major into one float vector. Saving writes those floats as raw
 * bytes; loading checks the byte count against the 1024-wide embedding and the 125-frame limit
 * before turning the bytes back into floats.
 */
#include "Sonorin/TTS/PocketTTS/PocketTtsVoiceCloner.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Platform/ML/Float16/Float16.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AudioConverter.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsInternal.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsTypes.h"

namespace sonorin {

namespace fs = std::filesystem;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

const AppLogger& voiceClonerLogger() {
    static const AppLogger l("PocketTtsVoiceCloner");
    return l;
}

// Formats with one decimal for log and error text; for example 2.46 seconds gives "2.5".
std::string oneDecimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

}  // namespace

std::vector<float> PocketTtsVoiceCloner::loadAudio(const fs::path& audioFile) {
    try {
        // The converter is built for mono at sampleRate, so resampleAudioFile yields 24 kHz
        // samples.
        const AudioConverter converter(AudioFormat::standard(sampleRate, 1), false);
        auto samples = converter.resampleAudioFile(audioFile);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& e) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + e.what());
    }
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const fs::path& audioFile, const platform::ml::Model& encoder) {
    return cloneVoice(loadAudio(audioFile), encoder);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::vector<float>& samples,
                                                    const platform::ml::Model& encoder) {
    const std::size_t n = samples.size();
    const double duration = static_cast<double>(n) / sampleRate;
    if (duration < minDurationSeconds)
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) +
                                               "s (minimum 1.0s required)");
    // At most encoderInputSamples (10 s) are copied, so longer recordings are cut; used also
    // decides how many output frames count as real audio.
    const std::size_t used = std::min<std::size_t>(n, encoderInputSamples);
    voiceClonerLogger().info("Encoding " + std::to_string(used) + " samples (" + oneDecimal(duration) +
                  "s) padded/truncated to " + std::to_string(encoderInputSamples));
    MultiArray audio({1, 1, static_cast<std::size_t>(encoderInputSamples)}, MultiArrayDataType::float32);
    std::memcpy(audio.data<float>(), samples.data(), used * sizeof(float));
    platform::ml::FeatureMap inputs;
    inputs["audio"] = audio;
    const auto output = encoder.prediction(platform::ml::DictionaryFeatureProvider(std::move(inputs)));
    const auto value = output.featureValue("conditioning");
    const MultiArray* conditioning = value ? value->multiArrayValue() : nullptr;
    // The encoder output must be named "conditioning" and have rank 3 or more, read as [1, F, D].
    if (!conditioning || conditioning->rank() < 3)
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const std::size_t f = conditioning->shape()[1];
    const std::size_t d = conditioning->shape()[2];
    // Takes the ceiling of used / frameSize, capped at the encoder's frame count. For 3 s, 72000
    // samples give 37.5, rounded up to 38 frames; 10 s or more gives 125.
    const std::size_t frames = std::min((used + frameSize - 1) / frameSize, f);
    voiceClonerLogger().info("Encoded " + std::to_string(f) + " frames, using " + std::to_string(frames));
    auto prompt = extractConditioning(*conditioning, frames, d);
    // Checks the length returned by extractConditioning against frames × d before the voice is
    // built.
    if (prompt.size() != frames * d)
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(prompt.size()) +
                                               ", expected " + std::to_string(frames * d));
    PocketTtsVoiceData voice;
    voice.audioPrompt = std::move(prompt);
    voice.promptLength = static_cast<std::int64_t>(frames);
    return voice;
}

std::vector<float> PocketTtsVoiceCloner::extractConditioning(const MultiArray& array, std::size_t frames,
                                                             std::size_t embDim) {
    const auto& strides = array.strides();
    // Without three strides, the array is read as densely packed, with frame stride D and value
    // stride 1.
    const std::size_t frameStride = strides.size() < 3 ? embDim : strides[1];
    const std::size_t valueStride = strides.size() < 3 ? 1 : strides[2];
    // Contiguous means each frame's D values sit side by side and frames follow one another
    // directly, as with strides [F×D, D, 1]; that layout allows a single bulk copy.
    const bool contiguous = valueStride == 1 && frameStride == embDim;
    std::vector<float> out(frames * embDim);
    // With zero frames the method returns before the data pointer is read.
    if (out.empty()) return out;
    // Any data type other than float16 is read as float32.
    if (array.dataType() == MultiArrayDataType::float16) {
        const auto* source = static_cast<const std::uint16_t*>(array.dataPointer());
        if (contiguous) {
            platform::ml::convertFloat16ToFloat32(source, out.data(), out.size());
        } else {
            // On the strided path the batch index is taken as 0, so offsets use only the frame and
            // value strides.
            for (std::size_t i = 0; i < frames; ++i)
                for (std::size_t j = 0; j < embDim; ++j)
                    out[i * embDim + j] =
                        static_cast<float>(platform::ml::Float16::fromBits(source[i * frameStride + j * valueStride]));
        }
    } else {
        const auto* source = static_cast<const float*>(array.dataPointer());
        if (contiguous) {
            std::memcpy(out.data(), source, out.size() * sizeof(float));
        } else {
            for (std::size_t i = 0; i < frames; ++i)
                for (std::size_t j = 0; j < embDim; ++j) out[i * embDim + j] = source[i * frameStride + j * valueStride];
        }
    }
    return out;
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    if (voice.audioPrompt.empty())
        throw PocketTTSError::processingFailed("Voice has no audio prompt to save (preset voices cannot be saved)");
    // Uses four bytes per float, copied in the host's byte order. For example, 125 frames × 1024
    // values give 512000 bytes, logged as 500 KB.
    std::string bytes(voice.audioPrompt.size() * 4, '\0');
    std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size());
    // saveReplacing returns how many leftover unfinished saves it removed; a nonzero count is
    // logged.
    if (const int stale = pockettts::saveReplacing(file, bytes))
        voiceClonerLogger().info("Removed " + std::to_string(stale) + " unfinished save(s) beside " + file.filename().string());
    voiceClonerLogger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::voiceFromBytes(std::string_view bytes) {
    const std::size_t b = bytes.size();
    // The size must be a whole number of 1024-float frames, and fewer than 4 bytes, including an
    // empty file, is refused. For example, 409600 bytes are 102400 floats, which is 100 frames.
    if (b < 4 || (b / 4) % 1024 != 0)
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(b) +
                                               " bytes (not divisible by embedding dim 1024)");
    const std::size_t frames = (b / 4) / 1024;
    // A file may hold at most 125 frames, which matches the 10-second encoder input at 1920
    // samples per frame.
    if (frames > static_cast<std::size_t>(maxVoiceFrames))
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max 125)");
    PocketTtsVoiceData voice;
    voice.audioPrompt = pockettts::floatsFromBytes(bytes);
    voice.promptLength = static_cast<std::int64_t>(frames);
    return voice;
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const fs::path& file) {
    // All checks are left to voiceFromBytes, so loading from disk and from memory accept the same
    // files.
    const std::string bytes = pockettts::readWholeFile(file);
    auto voice = voiceFromBytes(bytes);
    voiceClonerLogger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(voice.promptLength) +
                  " frames (" + std::to_string(bytes.size() / 1024) + " KB)");
    return voice;
}

}  // namespace sonorin

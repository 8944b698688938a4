/*
 * Shared helpers the streaming recognisers apply to their own sample buffer and token list: append
 * converted audio, clear state, drain the rest at stream end, and turn ids into text. None of them
 * takes a lock.
 */
#include "Sonorin/ASR/Streaming/StreamingAsrManager.h"
#include "Sonorin/ASR/Streaming/Tokenizer.h"

#include <stdexcept>

namespace sonorin::StreamingAsrUtils {

void appendAudio(const AudioPCMBuffer& buffer, const AudioConverter& converter, std::vector<float>& audioBuffer) {
    // Conversion runs before the insert, so a throwing converter leaves audioBuffer untouched.
    std::vector<float> samples = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds, int& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples,
                           const std::function<void(std::span<const float>)>& processChunk) {
    if (audioBuffer.empty()) return false;
    // Checked after the empty test, so an empty buffer returns false even with a zero length.
    if (chunkSamples <= 0) throw std::invalid_argument("chunk length must be positive");
    const auto chunk = static_cast<std::size_t>(chunkSamples);
    // Strict > keeps a last exact chunk for the final call. With a 1280-sample chunk, 2560 samples
    // give one loop call and one unpadded final call; 1300 give one loop call, then 20 samples
    // padded to 1280.
    while (audioBuffer.size() > chunk) {
        processChunk(std::span<const float>(audioBuffer.data(), chunk));
        audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(chunk));
    }
    if (audioBuffer.size() < chunk) audioBuffer.resize(chunk, 0.0f);
    processChunk(std::span<const float>(audioBuffer.data(), chunk));
    audioBuffer.clear();
    return true;
}

std::string decodeTokens(std::span<const int> ids, const Tokenizer& tokenizer) { return tokenizer.decode(ids); }

}  // namespace sonorin::StreamingAsrUtils

#pragma once
// The one interface of the toolkit's streaming recognisers (end of utterance, English
// Nemotron, unified streaming and offline), the optional per-token providers, and the
// buffering and decoding steps they share.
//
// A recogniser is used as: create, loadModels(), any number of appendAudio() and
// processBufferedAudio(), getPartialTranscript() at any time, finish() at the end of a
// stream, reset() before another stream, cleanup() when done. Every recogniser runs one
// operation at a time (an operation lock); appendAudio() only takes the short lock of
// the sample buffer, so it never waits for a chunk being decoded. The partial
// transcript callback runs on the thread that decodes the chunk, outside every lock,
// and may call the recogniser's getters.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Sonorin/Shared/AudioConverter.h"

namespace sonorin {

class Tokenizer;

// Receives the whole transcript recognised so far; may be called from any thread.
using PartialTranscriptCallback = std::function<void(const std::string&)>;

class StreamingAsrManager {
public:
    virtual ~StreamingAsrManager() = default;

    // A model name with its latency, e.g. "Parakeet EOU 120M (160ms)".
    virtual std::string displayName() const = 0;
    // Downloads into the default model folder when a required file is missing, then loads.
    virtual void loadModels() = 0;
    // Converts to 16 kHz mono float and appends to the sample buffer; the converter's
    // error passes on and nothing is appended.
    virtual void appendAudio(const AudioPCMBuffer& buffer) = 0;
    // Decodes every complete chunk now buffered; the rest stays buffered.
    virtual void processBufferedAudio() = 0;
    // Decodes what is left and returns the final transcript.
    virtual std::string finish() = 0;
    // Discards audio, tokens and decoder and encoder state; models stay loaded.
    virtual void reset() = 0;
    // reset(), then releases the models; never throws.
    virtual void cleanup() noexcept = 0;
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
    virtual std::string getPartialTranscript() const = 0;
};

// Optional per-token detail; a caller tests for it with dynamic_cast.
class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    // Start of every timed token since the last finish or reset, in milliseconds.
    virtual std::vector<int> getTokenTimestampsMs() const = 0;
};

class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    // The vocabulary piece of every token since the last finish or reset.
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    // Stream time of every confirmed end of utterance since the last finish or reset.
    virtual std::vector<int> getEouTimestampsMs() const = 0;
};

namespace StreamingAsrUtils {

// Appends the converter's samples of `buffer`; on a conversion error nothing changes.
void appendAudio(const AudioPCMBuffer& buffer, const AudioConverter& converter, std::vector<float>& audioBuffer);
// Empties both lists and zeroes the counter.
void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds, int& processedChunks);
// Decodes every whole chunk still buffered, then the rest filled up with zeros to one
// chunk; each chunk leaves the buffer once its operation returned. Returns false (and
// calls nothing) for an empty buffer. When an operation throws, the error passes on and
// the buffer keeps that chunk and what follows (zeros included).
bool processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples,
                           const std::function<void(std::span<const float>)>& processChunk);
// The same text as Tokenizer::decode.
std::string decodeTokens(std::span<const int> ids, const Tokenizer& tokenizer);

}  // namespace StreamingAsrUtils

}  // namespace sonorin

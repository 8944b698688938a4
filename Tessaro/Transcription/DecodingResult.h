#pragma once
// One decoding attempt of one window.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MultiArray.h"
#include "Tessaro/Transcription/DecodingOptions.h"
#include "Tessaro/Transcription/TranscriptionResult.h"

namespace tessaro {

// Cache arrays carried out of a prediction (one step's updates) or out of a decoded
// window (the whole caches).
struct DecodingCache {
    std::optional<platform::ml::MultiArray> keyCache;
    std::optional<platform::ml::MultiArray> valueCache;
    std::optional<platform::ml::MultiArray> alignmentWeights;
};

struct DecodingResult {
    std::string language;
    std::map<std::string, float> languageProbs;
    std::vector<int> tokens;
    std::vector<TokenLogProbs> tokenLogProbs;
    std::string text;
    float avgLogProb = 0;
    float noSpeechProb = 0;
    float temperature = 0;
    float compressionRatio = 0;
    std::optional<DecodingCache> cache;
    std::optional<TranscriptionTimings> timings;
    std::optional<DecodingFallback> fallback;

    static const DecodingResult& emptyResults();
};

}  // namespace tessaro

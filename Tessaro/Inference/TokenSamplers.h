#pragma once
// Picking the next token from filtered logits: the best one at temperature 0, else a
// draw among the top k at the temperature; the beam-search placeholder.
#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/ML/MultiArray.h"
#include "Tessaro/Transcription/DecodingOptions.h"

namespace tessaro {

struct SamplingResult {
    std::vector<int> tokens;
    std::vector<float> logProbs;
    bool completed = false;
};

class TokenSampling {
public:
    virtual ~TokenSampling() = default;
    virtual SamplingResult update(const std::vector<int>& tokens, const platform::ml::MultiArray& logits,
                                  const std::vector<float>& logProbs) = 0;
    virtual SamplingResult finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) = 0;
};

// A uniform draw from [0, 1).
using RandomSource = std::function<double()>;

// The pick: (token id, its log-probability under the softmax of the scaled scores).
struct SampledToken {
    int token = 0;
    float logProb = 0;
};
// One rule for both modes. Scores are read through the last stride of a float16
// [1, 1, V] array. Throws WhisperError decodingLogitsFailed when no score is finite.
SampledToken sampleToken(const platform::ml::MultiArray& logits, float temperature, std::int64_t topK,
                         const RandomSource& random);

class GreedyTokenSampler : public TokenSampling {
public:
    // The temperature is kept as a 16-bit float. Without a random source the sampler
    // draws from a generator seeded by the system.
    GreedyTokenSampler(float temperature, int eotToken, DecodingOptions decodingOptions, RandomSource random = {});

    float temperature() const { return temperature_; }
    int eotToken() const { return eotToken_; }
    const DecodingOptions& decodingOptions() const { return decodingOptions_; }

    SamplingResult update(const std::vector<int>& tokens, const platform::ml::MultiArray& logits,
                          const std::vector<float>& logProbs) override;
    SamplingResult finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) override;

private:
    float temperature_;
    int eotToken_;
    DecodingOptions decodingOptions_;
    RandomSource random_;
};

class BeamSearchTokenSampler : public TokenSampling {
public:
    // Throws std::invalid_argument "Invalid beam size <n> or patience <p>" when
    // beamSize × patience is not above 0.
    BeamSearchTokenSampler(std::int64_t beamSize, int eotToken, float patience = 1);
    std::int64_t maxCandidates() const { return maxCandidates_; }
    void reset() { finishedSequences_.clear(); }
    // Not implemented: both throw std::logic_error.
    SamplingResult update(const std::vector<int>& tokens, const platform::ml::MultiArray& logits,
                          const std::vector<float>& logProbs) override;
    SamplingResult finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) override;

private:
    std::int64_t beamSize_;
    int eotToken_;
    float patience_;
    std::int64_t maxCandidates_;
    std::vector<float> finishedSequences_;
};

}  // namespace tessaro

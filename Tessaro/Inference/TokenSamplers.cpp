/*
 * Turns one step's logits into the next token. sampleToken scales the scores by the inverse
 * temperature and takes log-probabilities from a softmax. It then returns the best token at
 * temperature 0, or else a draw among the k best weighted by probability. GreedyTokenSampler wraps
 * it for a decoding loop: update appends the pick to copies of the running lists and flags
 * completion on end-of-text, and finalize closes a sequence with that token.
 */
#include "Tessaro/Inference/TokenSamplers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>

#include "Platform/Core/NumberFormat.h"
#include "Tessaro/Inference/LogitsFilters.h"
#include "Tessaro/Inference/LogitsMath.h"
#include "Tessaro/Transcription/WhisperError.h"

namespace tessaro {

namespace ml = platform::ml;

namespace {

// Each thread keeps its own generator, seeded once from std::random_device on first use, so
// concurrent draws share no state.
double systemRandom() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

SampledToken sampleToken(const ml::MultiArray& logits, float temperature, std::int64_t topK,
                         const RandomSource& random) {
    if (!isLogitsShape(logits)) throw WhisperError::decodingLogitsFailed("Unable to decode logits");
    // One pass reads the scores and finds the best; a second sums the softmax's normaliser.
    const auto read = logitsmath::readScores(logits, logits.shape()[2]);
    const auto scores = read.values;
    const std::size_t V = scores.size();
    auto top = read.head;
    // Temperature 0 leaves the scores unscaled; temperature 0.5 gives scale 2, doubling every
    // score and sharpening the softmax.
    const float scale = temperature != 0.0f ? 1.0f / temperature : 1.0f;
    if (scale != 1.0f) {
        for (float& s : scores) s *= scale;
        // A positive scale keeps the order (and rounds the best score the same way).
        if (scale > 0.0f && top.index < V) top.value = scores[top.index];
        else top = logitsmath::peak(scores);
    }
    const float maxScore = top.value;
    const std::size_t best = top.index;
    // best == V means no index was chosen; a non-finite peak would leave no usable probabilities.
    if (best == V || !std::isfinite(maxScore)) throw WhisperError::decodingLogitsFailed("Unable to decode logits");
    // Not-a-number scores count as −infinity: no probability, never picked.
    if (top.sawNaN)
        for (float& s : scores)
            if (std::isnan(s)) s = -std::numeric_limits<float>::infinity();
    // The normaliser adds tens of thousands of small terms: in float lanes over short runs,
    // the runs in double, so that it does not drift.
    const double sum = logitsmath::sumOfExponentials(scores, maxScore);
    // logSum is the log of the softmax denominator, with the max added back after summing the
    // shifted exponentials, so scores[i] - logSum is token i's log-probability.
    const float logSum = maxScore + static_cast<float>(std::log(sum));
    if (temperature == 0.0f) return {static_cast<int>(best), scores[best] - logSum};

    // topK is clamped to [1, V]: 0 or a negative keeps only the best token, and a value above the
    // vocabulary size keeps all.
    auto k = static_cast<std::size_t>(std::clamp<std::int64_t>(topK, 1, static_cast<std::int64_t>(V)));
    thread_local std::vector<std::size_t> order;
    order.resize(V);
    std::iota(order.begin(), order.end(), 0);
    // Only the first k indices are ordered, by score descending, with ties going to the lower id
    // so the order is deterministic.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      [&](std::size_t a, std::size_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); });
    std::vector<float> probabilities(k);
    float total = 0.0f;
    for (std::size_t i = 0; i < k; ++i) {
        // These are full-vocabulary softmax values, so total is below 1 when k < V; scaling the
        // threshold by total renormalises the draw over the k.
        probabilities[i] = std::exp(scores[order[i]] - logSum);
        total += probabilities[i];
    }
    double u = random ? random() : systemRandom();
    float threshold = static_cast<float>(u) * total;
    std::size_t pick = 0;
    float running = 0.0f;
    // Picks the first index whose running sum passes the threshold. With probabilities 0.5, 0.3,
    // 0.2 and u = 0.6, the threshold is 0.6 and running goes 0.5 then 0.8, so pick = 1. If
    // rounding keeps running at or below the threshold, pick stays 0, the best token.
    for (std::size_t i = 0; i < k; ++i) {
        running += probabilities[i];
        if (running > threshold) {
            pick = i;
            break;
        }
    }
    std::size_t id = order[pick];
    return {static_cast<int>(id), scores[id] - logSum};
}

GreedyTokenSampler::GreedyTokenSampler(float temperature, int eotToken, DecodingOptions decodingOptions,
                                       RandomSource random)
    : temperature_(ml::Float16(temperature).toFloat()),
      eotToken_(eotToken),
      decodingOptions_(std::move(decodingOptions)),
      random_(std::move(random)) {}

SamplingResult GreedyTokenSampler::update(const std::vector<int>& tokens, const ml::MultiArray& logits,
                                          const std::vector<float>& logProbs) {
    auto picked = sampleToken(logits, temperature_, decodingOptions_.topK, random_);
    SamplingResult r{tokens, logProbs, false};
    r.tokens.push_back(picked.token);
    r.logProbs.push_back(picked.logProb);
    r.completed = picked.token == eotToken_;
    return r;
}

SamplingResult GreedyTokenSampler::finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) {
    SamplingResult r{tokens, logProbs, true};
    // An empty sequence, or one not ending in end-of-text, gets that token appended with
    // log-probability 0; one already ending in it is only marked completed.
    if (tokens.empty() || tokens.back() != eotToken_) {
        r.tokens.push_back(eotToken_);
        r.logProbs.push_back(0.0f);
    }
    return r;
}

BeamSearchTokenSampler::BeamSearchTokenSampler(std::int64_t beamSize, int eotToken, float patience)
    : beamSize_(beamSize), eotToken_(eotToken), patience_(patience) {
    // The product is taken in double, and !(product > 0) also rejects NaN. Beam 5 with patience
    // 1.5 gives 7.5, truncated to 7 candidates.
    double product = static_cast<double>(beamSize) * static_cast<double>(patience);
    if (!(product > 0) || !std::isfinite(product))
        throw std::invalid_argument("Invalid beam size " + std::to_string(beamSize) + " or patience " +
                                    platform::formatNumber(patience));
    maxCandidates_ = static_cast<std::int64_t>(product);
}

SamplingResult BeamSearchTokenSampler::update(const std::vector<int>&, const ml::MultiArray&,
                                              const std::vector<float>&) {
    throw std::logic_error("Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(const std::vector<int>&, const std::vector<float>&) {
    throw std::logic_error("Not implemented: finalize(tokens:logProbs:)");
}

}  // namespace tessaro

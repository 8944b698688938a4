#pragma once
// Rules applied to a position's logits before sampling: forbidden tokens get minus
// infinity (the 16-bit pattern 0xFC00), in place. Logits are float16 [1, 1, V] arrays
// addressed through their strides.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "Platform/ML/MultiArray.h"
#include "Tessaro/Inference/WhisperTokenizer.h"

namespace tessaro {

class LogitsFiltering {
public:
    virtual ~LogitsFiltering() = default;
    // Changes `logits` in place and returns the same array.
    virtual platform::ml::MultiArray filterLogits(const platform::ml::MultiArray& logits,
                                                  const std::vector<int>& tokens) = 0;
};

// True for a float16 [1, 1, V] array.
bool isLogitsShape(const platform::ml::MultiArray& logits);

class SuppressTokensFilter : public LogitsFiltering {
public:
    explicit SuppressTokensFilter(std::vector<int> suppressTokens);
    const std::vector<int>& suppressTokens() const { return suppressTokens_; }
    // Ids outside 0 ... V − 1 are skipped.
    platform::ml::MultiArray filterLogits(const platform::ml::MultiArray& logits,
                                          const std::vector<int>& tokens) override;

private:
    std::vector<int> suppressTokens_;
};

class SuppressBlankFilter : public LogitsFiltering {
public:
    SuppressBlankFilter(SpecialTokens specialTokens, std::int64_t sampleBegin);
    std::int64_t sampleBegin() const { return sampleBegin_; }
    // Forbids the blank and the end token when exactly `sampleBegin` tokens are there.
    platform::ml::MultiArray filterLogits(const platform::ml::MultiArray& logits,
                                          const std::vector<int>& tokens) override;

private:
    SpecialTokens specialTokens_;
    std::int64_t sampleBegin_;
};

class TimestampRulesFilter : public LogitsFiltering {
public:
    TimestampRulesFilter(SpecialTokens specialTokens, std::int64_t sampleBegin,
                         std::optional<std::int64_t> maxInitialTimestampIndex, bool isModelMultilingual);
    platform::ml::MultiArray filterLogits(const platform::ml::MultiArray& logits,
                                          const std::vector<int>& tokens) override;
    std::optional<std::int64_t> sampleBegin(const std::vector<int>& tokens) const;
    const std::optional<std::int64_t>& maxInitialTimestampIndex() const { return maxInitialTimestampIndex_; }
    // Log-softmax over all scores (in float): is the log-sum-exp of the timestamp
    // positions above the best text position? No when either is not a number.
    static bool sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const platform::ml::MultiArray& logits,
                                                                   int timeTokenBegin);

private:
    SpecialTokens specialTokens_;
    std::int64_t sampleBegin_;
    std::optional<std::int64_t> maxInitialTimestampIndex_;
    bool isModelMultilingual_;
};

class LanguageLogitsFilter : public LogitsFiltering {
public:
    LanguageLogitsFilter(std::set<int> allLanguageTokens, std::int64_t logitsDim, std::int64_t sampleBegin);
    const std::vector<int>& nonLanguageTokenIndexes() const { return nonLanguage_; }
    platform::ml::MultiArray filterLogits(const platform::ml::MultiArray& logits,
                                          const std::vector<int>& tokens) override;

private:
    std::set<int> allLanguageTokens_;
    std::int64_t logitsDim_;
    std::int64_t sampleBegin_;
    std::vector<int> nonLanguage_;
};

}  // namespace tessaro

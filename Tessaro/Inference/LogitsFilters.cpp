/*
 * Filters that rewrite a decoding step's float16 [1, 1, V] logits in place, writing minus infinity
 * into forbidden positions so that sampling can never pick them. Each filter reads the row through
 * LogitsView, which follows the array's last stride and writes nothing when the shape check fails.
 * TimestampRulesFilter applies the pairing and ordering rules of timestamp tokens and then
 * compares the probability mass of all timestamps with the best text token, using the vectorised
 * helpers of logitsmath.
 */
#include "Tessaro/Inference/LogitsFilters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Tessaro/Inference/LogitsMath.h"

namespace tessaro {

namespace ml = platform::ml;

namespace {

// The IEEE half-precision bit pattern for minus infinity, written directly into the raw 16-bit
// scores.
constexpr std::uint16_t kMinusInfinity = 0xFC00;

// The scores of a [1, 1, V] float16 array through its last stride.
struct LogitsView {
    std::uint16_t* data = nullptr;
    std::size_t stride = 1;
    std::size_t count = 0;

    // On a rejected shape, data stays null and count stays 0, so suppress and suppressRange write
    // nothing.
    explicit LogitsView(const ml::MultiArray& logits) {
        if (!isLogitsShape(logits)) return;
        data = reinterpret_cast<std::uint16_t*>(logits.data<ml::Float16>());
        stride = logits.strides()[2];
        count = logits.shape()[2];
    }
    float at(std::size_t i) const { return ml::halfBitsToFloat(data[i * stride]); }
    // Out-of-range ids are ignored, so callers can pass any non-negative id without checking it
    // against V.
    void suppress(std::size_t i) const {
        if (i < count) data[i * stride] = kMinusInfinity;
    }
    // Half-open [begin, end), clipped to count; begin at or past end writes nothing.
    void suppressRange(std::size_t begin, std::size_t end) const {
        end = std::min(end, count);
        for (std::size_t i = begin; i < end; ++i) data[i * stride] = kMinusInfinity;
    }
};

}  // namespace

bool isLogitsShape(const ml::MultiArray& logits) {
    return logits.rank() == 3 && logits.shape()[0] == 1 && logits.shape()[1] == 1 && logits.shape()[2] > 0 &&
           logits.dataType() == ml::MultiArrayDataType::float16;
}

SuppressTokensFilter::SuppressTokensFilter(std::vector<int> suppressTokens) : suppressTokens_(std::move(suppressTokens)) {}

// Negative ids are skipped here and ids at or above V are skipped in suppress; the token history
// is ignored.
ml::MultiArray SuppressTokensFilter::filterLogits(const ml::MultiArray& logits, const std::vector<int>&) {
    LogitsView view(logits);
    for (int id : suppressTokens_)
        if (id >= 0) view.suppress(static_cast<std::size_t>(id));
    return logits;
}

SuppressBlankFilter::SuppressBlankFilter(SpecialTokens specialTokens, std::int64_t sampleBegin)
    : specialTokens_(specialTokens), sampleBegin_(sampleBegin) {}

// Acts only at the first sampled position, when the history is exactly sampleBegin_ long.
ml::MultiArray SuppressBlankFilter::filterLogits(const ml::MultiArray& logits, const std::vector<int>& tokens) {
    if (static_cast<std::int64_t>(tokens.size()) != sampleBegin_) return logits;
    LogitsView view(logits);
    if (specialTokens_.whitespaceToken >= 0) view.suppress(static_cast<std::size_t>(specialTokens_.whitespaceToken));
    if (specialTokens_.endToken >= 0) view.suppress(static_cast<std::size_t>(specialTokens_.endToken));
    return logits;
}

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens specialTokens, std::int64_t sampleBegin,
                                           std::optional<std::int64_t> maxInitialTimestampIndex,
                                           bool isModelMultilingual)
    : specialTokens_(specialTokens),
      sampleBegin_(sampleBegin),
      maxInitialTimestampIndex_(maxInitialTimestampIndex),
      isModelMultilingual_(isModelMultilingual) {}

// For a multilingual model, the prompt start is found from the task token among the first three
// tokens. For example, the tokens [start, language, transcribe] with sampleBegin_ 1 give max(3, 1)
// = 3. No task token there, or a history shorter than the token being checked, gives nullopt.
std::optional<std::int64_t> TimestampRulesFilter::sampleBegin(const std::vector<int>& tokens) const {
    if (!isModelMultilingual_) return sampleBegin_;
    if (tokens.empty()) return std::nullopt;
    for (std::size_t k = 1; k <= 3; ++k) {
        if (k - 1 >= tokens.size()) return std::nullopt;
        int t = tokens[k - 1];
        if (t == specialTokens_.transcribeToken || t == specialTokens_.translateToken)
            return std::max(static_cast<std::int64_t>(k), sampleBegin_);
    }
    return std::nullopt;
}

ml::MultiArray TimestampRulesFilter::filterLogits(const ml::MultiArray& logits, const std::vector<int>& tokens) {
    auto begin = sampleBegin(tokens);
    auto n = static_cast<std::int64_t>(tokens.size());
    if (!begin || n < *begin) return logits;
    LogitsView view(logits);
    if (!view.data) return logits;
    // Token ids at or above T count as timestamps throughout.
    const int T = specialTokens_.timeTokenBegin, E = specialTokens_.endToken;
    if (T < 0 || E < 0) return logits;
    auto uT = static_cast<std::size_t>(T), uE = static_cast<std::size_t>(E);
    view.suppress(static_cast<std::size_t>(std::max(specialTokens_.noTimestampsToken, 0)));
    std::int64_t b = *begin;
    bool lastIsTimestamp = false, penultimateIsTimestamp = false;
    // A single sampled token counts as having a timestamp before it. If the last two tokens are
    // timestamps, the pair is closed and all timestamps are forbidden. If a timestamp follows
    // text, every id below the end token is forbidden, so the next token must be a timestamp or
    // the end.
    if (n > b) {
        lastIsTimestamp = tokens[n - 1] >= T;
        penultimateIsTimestamp = (n - b == 1) || (n >= 2 && tokens[n - 2] >= T);
        if (lastIsTimestamp) {
            if (penultimateIsTimestamp)
                view.suppressRange(uT, view.count);
            else
                view.suppressRange(0, uE);
        }
        std::optional<int> lastTimestamp;
        for (std::int64_t i = b; i < n; ++i)
            if (tokens[i] >= T) lastTimestamp = tokens[i];
        if (lastTimestamp) {
            auto L = static_cast<std::size_t>(*lastTimestamp);
            // Timestamps may not go backwards. For example, with T 50364 and last timestamp 50400
            // just opened, [50364, 50400) is forbidden and 50400 may repeat to close the pair;
            // otherwise 50400 itself is forbidden too.
            view.suppressRange(uT, (lastIsTimestamp && !penultimateIsTimestamp) ? L : L + 1);
        }
    }
    // When the timestamps together outweigh every text token, all ids below T are forbidden.
    if (sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, T)) view.suppressRange(0, uT);
    return logits;
}

bool TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const ml::MultiArray& logits,
                                                                              int timeTokenBegin) {
    if (!isLogitsShape(logits)) return false;
    // T must leave at least one text score and one timestamp score; otherwise the answer is false.
    if (timeTokenBegin <= 0 || static_cast<std::size_t>(timeTokenBegin) >= logits.shape()[2]) return false;
    const std::size_t o = static_cast<std::size_t>(timeTokenBegin);
    // Under the log-softmax both sides lose the same normaliser: the timestamps' mass is
    // above every text token's probability when the log-sum-exp of the timestamp scores
    // is above the best text score. One pass over the scores finds both peaks, a second
    // one over the timestamps' sums their exponentials.
    const auto read = logitsmath::readScores(logits, o);
    const auto scores = read.values;
    const auto& text = read.head;
    const auto& time = read.tail;
    if (text.sawNaN || time.sawNaN) return false;
    if (!std::isfinite(std::max(text.value, time.value))) return false;
    if (!std::isfinite(time.value)) return false;
    // time.value + log Σ exp(s − time.value) is the log-sum-exp of the timestamp scores. For
    // example, the scores 2 and 2 give 2 + ln 2 ≈ 2.69, which beats a best text score of 2.5.
    const float timeMass =
        time.value + static_cast<float>(std::log(logitsmath::sumOfExponentials(scores.subspan(o), time.value)));
    return timeMass > text.value;
}

LanguageLogitsFilter::LanguageLogitsFilter(std::set<int> allLanguageTokens, std::int64_t logitsDim,
                                           std::int64_t sampleBegin)
    : allLanguageTokens_(std::move(allLanguageTokens)), logitsDim_(logitsDim), sampleBegin_(sampleBegin) {
    // Precomputes every id in [0, logitsDim) that is not a language token. Ids at or above the
    // row's V are skipped later by suppress.
    for (std::int64_t i = 0; i < logitsDim_; ++i)
        if (!allLanguageTokens_.count(static_cast<int>(i))) nonLanguage_.push_back(static_cast<int>(i));
}

ml::MultiArray LanguageLogitsFilter::filterLogits(const ml::MultiArray& logits, const std::vector<int>& tokens) {
    if (static_cast<std::int64_t>(tokens.size()) < sampleBegin_) return logits;
    LogitsView view(logits);
    for (int i : nonLanguage_) view.suppress(static_cast<std::size_t>(i));
    return logits;
}

}  // namespace tessaro

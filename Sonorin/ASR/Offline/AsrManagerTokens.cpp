// Token operations of the recogniser: confidence, timings, duplicate removal at seams
// and text.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "Sonorin/ASR/Offline/AsrManager.h"
#include "Sonorin/ASR/Offline/OfflineText.h"
#include "Sonorin/ASR/Offline/SequenceMatcher.h"

namespace sonorin {

namespace {

// "TDT_EMISSION_DELAY_FRAMES": a decimal integer with an optional sign; 1 when missing,
// empty, not such a number or out of range.
long long emissionDelayFrames() {
    // The variable is read on every call, so a change to the environment affects the next set of
    // timings without a restart.
    const char* raw = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (!raw) return 1;
    std::string_view text(raw);
    // std::from_chars does not accept a leading '+', so it is stripped here. A lone "+" leaves an
    // empty string and falls back to 1.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 1;
    const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
    // Anything but optional '-' plus digits, such as "2.5", " 3" or "-", is rejected before
    // parsing and gives 1.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 1;
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value outside long long reports result_out_of_range and also gives 1.
    if (ec != std::errc() || ptr != text.data() + text.size()) return 1;
    return value;
}

// max(0, frame − delay), without overflow.
long long shiftedFrame(long long frame, long long delay) {
    long long shifted = 0;
    // On overflow the true difference lies past the end of the range opposite to delay's sign, so
    // clamping there keeps the ordering. For example, a huge positive delay still ends at 0.
    // Normally frame 5 with delay 1 gives 4, and frame 0 gives −1, which becomes 0.
    if (__builtin_sub_overflow(frame, delay, &shifted)) shifted = delay > 0 ? LLONG_MIN : LLONG_MAX;
    return std::max(0LL, shifted);
}

}  // namespace

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
    // An empty result gets the minimum confidence whatever the per-token values are.
    if (isEmpty) return ASRConstants::minConfidence;
    // When the confidences are missing or do not line up one per token, a fixed 0.5 is returned
    // unclamped.
    if (tokenConfidences.empty() || tokenConfidences.size() != static_cast<std::size_t>(tokenCount)) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0.0f;
    for (float c : tokenConfidences) sum += c;
    // tokenCount equals the list size here and is non-zero, so the division is defined. For
    // example, {0.9, 0.7} gives 0.8, which is then held within [minConfidence, maxConfidence].
    const float mean = sum / static_cast<float>(tokenCount);
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
    // Misaligned timestamps or confidences yield no timings at all rather than partial ones.
    // Durations may be empty, and zeros stand in for them.
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
    const bool hasDurations = !tokenDurations.empty();
    // The zero vector outlives the loop, so the `durations` reference stays valid.
    const std::vector<int> zeros(hasDurations ? 0 : tokenIds.size(), 0);
    const std::vector<int>& durations = hasDurations ? tokenDurations : zeros;

    struct Entry {
        int id;
        int timestamp;
        float confidence;
        int duration;
    };
    // n is the shortest of the four lists, so a non-empty durations list shorter than the tokens
    // drops the trailing tokens.
    const std::size_t n = std::min({tokenIds.size(), timestamps.size(), confidences.size(), durations.size()});
    std::vector<Entry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) entries.push_back({tokenIds[i], timestamps[i], confidences[i], durations[i]});
    // A stable sort orders tokens by frame while keeping emission order among tokens on the same
    // frame.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });

    const long long delay = emissionDelayFrames();
    const auto vocabulary = vocabularySnapshot();
    constexpr double frameSeconds = ASRConstants::secondsPerEncoderFrame;
    std::vector<TokenTiming> timings;
    timings.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& e = entries[i];
        // The start is the delayed frame in seconds. For example, timestamp 10 with delay 1 starts
        // at frame 9.
        const double start = static_cast<double>(shiftedFrame(e.timestamp, delay)) * frameSeconds;
        double end = 0;
        // A positive duration spans at least one frame. Otherwise the token ends where the next
        // one starts, but at least one frame after its own start. The last token gets exactly one
        // frame.
        if (hasDurations && e.duration > 0) {
            end = start + std::max(static_cast<double>(e.duration) * frameSeconds, frameSeconds);
        } else if (i + 1 < n) {
            end = std::max(static_cast<double>(shiftedFrame(entries[i + 1].timestamp, delay)) * frameSeconds,
                           start + frameSeconds);
        } else {
            end = start + frameSeconds;
        }
        // This keeps end strictly after start, by at least a millisecond.
        end = std::max(end, start + 0.001);
        auto it = vocabulary->find(e.id);
        // Unknown ids still produce a timing, named "token_<id>", whereas convertTokensToText
        // skips them.
        const std::string piece = it != vocabulary->end() ? it->second : "token_" + std::to_string(e.id);
        timings.push_back(TokenTiming{offlinetext::replaceWordBoundaries(piece), e.id, start, end, e.confidence});
    }
    return timings;
}

std::pair<std::vector<int>, int> AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                          const std::vector<int>& current,
                                                                          int maxOverlap) const {
    std::vector<int> rest = current;
    int removed = 0;
    // A single token repeated across the seam is dropped only when it is punctuation, and it is
    // counted in `removed`.
    if (!previous.empty() && !rest.empty() && previous.back() == rest.front()) {
        const int token = rest.front();
        if (std::find(std::begin(ASRConstants::punctuationTokens), std::end(ASRConstants::punctuationTokens), token) !=
            std::end(ASRConstants::punctuationTokens)) {
            rest.erase(rest.begin());
            removed = 1;
        }
    }
    auto equal = [](int a, int b) { return a == b; };
    // The exact suffix-prefix overlap, limited to maxOverlap, is tried first on what is left after
    // the punctuation check.
    if (auto match = SequenceMatcher::findSuffixPrefixMatch(previous, rest, maxOverlap, equal)) {
        logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
        rest.erase(rest.begin(), rest.begin() + match->length);
        return {std::move(rest), removed + match->length};
    }
    const int boundary = config_.tdtConfig.boundarySearchFrames;
    // At most the last 15 tokens of `previous` take part in the bounded fallback search.
    const int maxSearchLength = std::min(static_cast<int>(previous.size()), 15);
    if (auto match = SequenceMatcher::findBoundedSubstringMatch(previous, rest, maxSearchLength, boundary, equal)) {
        logger_.debug("Found duplicate sequence length=" + std::to_string(match->length) +
                      " at currStart=" + std::to_string(match->rightStartIndex) +
                      " (boundarySearch=" + std::to_string(boundary) + ")");
        // Everything up to the end of the match is dropped, including tokens before it. For
        // example, a match of length 3 at index 2 removes 5 tokens.
        const int drop = match->rightStartIndex + match->length;
        rest.erase(rest.begin(), rest.begin() + drop);
        return {std::move(rest), removed + drop};
    }
    return {std::move(rest), removed};
}

std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
    // Ids missing from the vocabulary are skipped silently, and the joined pieces are trimmed
    // after word-boundary replacement.
    if (tokenIds.empty()) return "";
    const auto vocabulary = vocabularySnapshot();
    std::string joined;
    for (int id : tokenIds) {
        auto it = vocabulary->find(id);
        if (it != vocabulary->end()) joined += it->second;
    }
    return offlinetext::trimWhitespace(offlinetext::replaceWordBoundaries(joined));
}

}  // namespace sonorin

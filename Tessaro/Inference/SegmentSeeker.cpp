/*
 * Turns one decoded window into timed transcription segments plus the sample position where the
 * next window should start, and attaches per-word times to those segments.
 * findSeekPointAndSegments splits the token stream at pairs of adjacent timestamp tokens and
 * derives start and end seconds from them. addWordTimestamps flattens the segments' tokens, copies
 * the alignment weights into a tokens × frames float16 matrix, and runs findAlignment (dynamic
 * time warping plus backtrace) to get rough word times. Those times then pass through
 * calculateWordDurationConstraints, truncateLongWordsAtSentenceBoundaries, mergePunctuations and
 * updateSegmentsWithWordTimings in that order, and the median and maximum from the first of these
 * drive the later adjustments. Anonymous helpers read UTF-8 code points and trim blanks for the
 * punctuation merge.
 */
#include "Tessaro/Inference/SegmentSeeker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Keelward/Hub/Logging.h"
#include "Tessaro/Transcription/WhisperError.h"

namespace tessaro {

namespace ml = platform::ml;
using keelward::Logging;

namespace {

// With skipSpecialTokens set, ids at or above specialTokenBegin are dropped before decoding, so
// only text tokens reach the tokenizer; otherwise the whole list is decoded as is.
std::string decodeText(const WhisperTokenizer& tokenizer, const std::vector<int>& tokens, bool skipSpecialTokens) {
    if (!skipSpecialTokens) return tokenizer.decode(tokens);
    std::vector<int> text;
    const int special = tokenizer.specialTokens().specialTokenBegin;
    for (int t : tokens)
        if (t < special) text.push_back(t);
    return tokenizer.decode(text);
}

// Both bounds are clamped to the size of `all`, so a token range that runs past the per-token
// log-probabilities yields a shorter, possibly empty, slice instead of reading out of range.
std::vector<TokenLogProbs> sliceLogProbs(const std::vector<TokenLogProbs>& all, std::size_t from, std::size_t to) {
    from = std::min(from, all.size());
    to = std::min(to, all.size());
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Whitespace without line breaks: the tab and the Unicode space separators.
bool isBlank(std::uint32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point at `at` and its length in bytes (one byte for a broken sequence).
std::pair<std::uint32_t, std::size_t> codePointAt(const std::string& s, std::size_t at) {
    auto b = static_cast<unsigned char>(s[at]);
    // The lead byte fixes the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four, and any other byte, a stray continuation byte included, counts as one. Continuation
    // bytes are not checked.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the string comes back as its lead byte alone with length 1,
    // so callers still advance.
    if (at + n > s.size()) return {b, 1};
    // Example: bytes C3 A9 give (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F) = 0x03 << 6 | 0x29 = 0xE9,
    // length 2.
    std::uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return {c, n};
}

// Strips isBlank code points from both ends, stepping by whole UTF-8 sequences; line breaks are
// not blank here, so they stay.
std::string trimmedBlank(const std::string& s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        auto [c, n] = codePointAt(s, begin);
        if (!isBlank(c)) break;
        begin += n;
    }
    while (end > begin) {
        // Walks back from the last byte over 10xxxxxx continuation bytes to the lead byte of the
        // final sequence.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto [c, n] = codePointAt(s, start);
        // Trimming stops unless the decoded sequence is blank and ends exactly at `end`, so a
        // broken trailing sequence whose decoded length does not reach `end` is kept.
        if (!isBlank(c) || start + n != end) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// An empty needle never matches, so a word that trims to nothing is not taken for punctuation; a
// non-empty needle matches any substring, so a run such as two quote marks counts when it appears
// as a run in the punctuation string.
bool contains(const std::string& haystack, const std::string& needle) {
    return !needle.empty() && haystack.find(needle) != std::string::npos;
}

// Whole-word match only: a word like "end." is not a mark.
bool isSentenceMark(const std::string& word) {
    static const char* const marks[] = {".", "\u3002", "!", "\uFF01", "?", "\uFF1F"};
    for (const char* m : marks)
        if (word == m) return true;
    return false;
}

// Text and tokens are concatenated in order, while start, end and probability come only from
// `timesOf`; mergePunctuations passes the following word when prepending and the earlier word when
// appending.
WordTiming joined(const WordTiming& first, const WordTiming& second, const WordTiming& timesOf) {
    WordTiming w;
    w.word = first.word + second.word;
    w.tokens = first.tokens;
    w.tokens.insert(w.tokens.end(), second.tokens.begin(), second.tokens.end());
    w.start = timesOf.start;
    w.end = timesOf.end;
    w.probability = timesOf.probability;
    return w;
}

}  // namespace

// Example: 0.125 becomes 12.5, rounds to 13, and returns 0.13.
float roundedToHundredths(float x) { return std::round(x * 100.0f) / 100.0f; }

// ---- segments and the next seek

SeekPointAndSegments SegmentSeeker::findSeekPointAndSegments(const DecodingResult& result,
                                                             const DecodingOptions& options,
                                                             std::int64_t allSegmentsCount, std::int64_t currentSeek,
                                                             std::int64_t segmentSize, std::int64_t sampleRate,
                                                             int timeToken, int, const WhisperTokenizer& tokenizer) {
    // A window whose no-speech probability is above the threshold is skipped whole, with no
    // segments and a seek one segmentSize ahead, unless a log-probability threshold is set and the
    // average log-probability beats it. Without a noSpeechThreshold this check never runs.
    if (options.noSpeechThreshold && result.noSpeechProb > *options.noSpeechThreshold) {
        bool confident = options.logProbThreshold && result.avgLogProb > *options.logProbThreshold;
        if (!confident) return {currentSeek + segmentSize, std::nullopt};
    }
    // Seconds at which this window starts; every segment time below is this plus an offset.
    const float timeOffset = static_cast<float>(currentSeek) / static_cast<float>(sampleRate);
    const auto& tokens = result.tokens;
    const std::size_t n = tokens.size();
    std::vector<bool> isTimestamp(n);
    // A token counts as a timestamp when its id is at or above timeToken.
    for (std::size_t i = 0; i < n; ++i) isTimestamp[i] = tokens[i] >= timeToken;

    bool singleTimestampEnding = false, noTimestampEnding = false;
    // The ending is read from the last three tokens: text, timestamp, text is a single-timestamp
    // ending, and three text tokens is a no-timestamp ending. With fewer than three tokens both
    // stay false.
    if (n >= 3) {
        singleTimestampEnding = !isTimestamp[n - 3] && isTimestamp[n - 2] && !isTimestamp[n - 1];
        noTimestampEnding = !isTimestamp[n - 3] && !isTimestamp[n - 2] && !isTimestamp[n - 1];
    }
    // Each index i whose token and previous token are both timestamps ends a slice before i, so
    // the second timestamp of the pair opens the next slice.
    std::vector<std::size_t> sliceEnds;
    for (std::size_t i = 1; i < n; ++i)
        if (isTimestamp[i - 1] && isTimestamp[i]) sliceEnds.push_back(i);

    // Builds one segment over tokens [from, to) with its id, the window's seek, and the
    // window-level scores copied onto it.
    auto makeSegment = [&](std::size_t from, std::size_t to, std::int64_t id, float start, float end) {
        TranscriptionSegment s;
        s.id = id;
        s.seek = currentSeek;
        s.start = start;
        s.end = end;
        s.tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(from),
                        tokens.begin() + static_cast<std::ptrdiff_t>(to));
        s.tokenLogProbs = sliceLogProbs(result.tokenLogProbs, from, to);
        s.text = decodeText(tokenizer, s.tokens, options.skipSpecialTokens);
        s.temperature = result.temperature;
        s.avgLogprob = result.avgLogProb;
        s.compressionRatio = result.compressionRatio;
        s.noSpeechProb = result.noSpeechProb;
        return s;
    };
    // Seconds for a timestamp token, 0.02 per step above timeToken: timeToken + 50 gives 1.0.
    auto stepSeconds = [&](int token) { return static_cast<float>(token - timeToken) * 0.02f; };

    std::vector<TranscriptionSegment> segments;
    if (!sliceEnds.empty()) {
        // After the last pair, a single-timestamp ending adds a slice ending just past the last
        // timestamp token, and a no-timestamp ending adds one covering the remaining tokens; with
        // neither ending, tokens after the last pair go into no segment.
        if (singleTimestampEnding) {
            std::size_t last = 0;
            for (std::size_t i = 0; i < n; ++i)
                if (isTimestamp[i]) last = i;
            sliceEnds.push_back(last + 1);
        } else if (noTimestampEnding) {
            sliceEnds.push_back(n);
        }
        std::size_t previous = 0;
        // Worked case: tokens ts0, a, ts50, ts50, b, ts100 (tsN = timeToken + N) give one pair
        // ending at index 3 and neither ending flag, so one segment holds ts0, a, ts50 and runs
        // from timeOffset to timeOffset + 1.0; b and ts100 go into no segment.
        for (std::size_t end : sliceEnds) {
            std::optional<int> first, last;
            for (std::size_t i = previous; i < end; ++i)
                if (isTimestamp[i]) {
                    if (!first) first = tokens[i];
                    last = tokens[i];
                }
            // Start and end come from the slice's first and last timestamp tokens; a slice without
            // any has timeOffset for both.
            float start = first ? timeOffset + stepSeconds(*first) : timeOffset;
            float stop = last ? timeOffset + stepSeconds(*last) : timeOffset;
            segments.push_back(makeSegment(previous, end, allSegmentsCount + static_cast<std::int64_t>(segments.size()),
                                           start, stop));
            previous = end;
        }
        // With a no-timestamp ending the whole window is consumed; otherwise seek moves to the
        // last closing timestamp, the token at the final slice end, or one before it for a
        // single-timestamp ending. In the worked case tokens[3] is ts50, so seek grows by 1.0 ×
        // sampleRate samples.
        std::int64_t seek;
        if (noTimestampEnding) {
            seek = currentSeek + segmentSize;
        } else {
            std::size_t k = sliceEnds.back() - (singleTimestampEnding ? 1 : 0);
            float samples = stepSeconds(tokens[k]) * static_cast<float>(sampleRate);
            seek = currentSeek + static_cast<std::int64_t>(samples);
        }
        return {seek, std::move(segments)};
    }

    // With no pair of adjacent timestamps, one segment holds every token and spans the whole
    // window, unless a token above timeToken exists, in which case the last such token sets the
    // duration. The seek advances one full segmentSize.
    float duration = static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
    std::optional<int> lastTimestamp;
    for (int t : tokens)
        if (t > timeToken) lastTimestamp = t;
    if (lastTimestamp) duration = stepSeconds(*lastTimestamp);
    segments.push_back(makeSegment(0, n, allSegmentsCount, timeOffset, timeOffset + duration));
    return {currentSeek + segmentSize, std::move(segments)};
}

// ---- alignment

std::pair<double, int> SegmentSeeker::minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                                      double matrixValue) {
    // Each candidate is a neighbour's cost minus this cell's weight, so larger alignment weights
    // make cheaper paths. Diagonal (0) is chosen only when strictly below both others, and up (1)
    // only when strictly below both others; every remaining case returns the left cost with step
    // 2.
    double c0 = costDiagonal - matrixValue, c1 = costUp - matrixValue, c2 = costLeft - matrixValue;
    if (c0 < c1 && c0 < c2) return {c0, 0};
    if (c1 < c0 && c1 < c2) return {c1, 1};
    return {c2, 2};
}

WarpingPath SegmentSeeker::dynamicTimeWarping(const ml::MultiArray& matrix) {
    if (matrix.rank() != 2) throw WhisperError::segmentingFailed("Invalid alignment matrix shape");
    // Rows are read as text tokens and columns as time frames; an empty dimension gives an empty
    // path.
    const std::size_t rows = matrix.shape()[0], columns = matrix.shape()[1];
    if (rows == 0 || columns == 0) return {};
    const auto values = matrix.toVector<double>();
    // cost and trace are padded by one row and one column: cell (i, j) stands for matrix element
    // (i - 1, j - 1).
    const std::size_t width = columns + 1;
    const double inf = std::numeric_limits<double>::infinity();
    // Every cell starts at infinity except the origin, so a path can only enter the grid from (0,
    // 0).
    std::vector<double> cost((rows + 1) * width, inf);
    std::vector<int> trace((rows + 1) * width, -1);
    cost[0] = 0;
    // The padded top row steps left and the padded left column steps up, so backtrace can walk
    // along the border back to the origin.
    for (std::size_t j = 1; j <= columns; ++j) trace[j] = 2;
    for (std::size_t i = 1; i <= rows; ++i) trace[i * width] = 1;
    for (std::size_t i = 1; i <= rows; ++i) {
        const double* row = values.data() + (i - 1) * columns;
        double* above = cost.data() + (i - 1) * width;
        double* here = cost.data() + i * width;
        int* traceHere = trace.data() + i * width;
        for (std::size_t j = 1; j <= columns; ++j) {
            // Each cell reads the row above and the cell just filled to its left, so rows must be
            // filled top to bottom and left to right.
            auto [c, t] = minCostAndTrace(above[j - 1], above[j], here[j - 1], row[j - 1]);
            here[j] = c;
            traceHere[j] = t;
        }
    }
    return backtrace(trace, rows + 1, width);
}

WarpingPath SegmentSeeker::backtrace(const std::vector<int>& trace, std::size_t rows, std::size_t columns) {
    WarpingPath path;
    if (rows == 0 || columns == 0) return path;
    // The walk starts at the bottom-right cell, the last token and last frame, and follows the
    // recorded steps toward (0, 0), which is not recorded itself. Indices are stored minus one to
    // undo the padding, so a stretch of path along the padded border yields -1 entries.
    std::size_t i = rows - 1, j = columns - 1;
    while (i > 0 || j > 0) {
        path.textIndices.push_back(static_cast<std::int64_t>(i) - 1);
        path.timeIndices.push_back(static_cast<std::int64_t>(j) - 1);
        int step = trace[i * columns + j];
        if (step == 0 && i > 0 && j > 0) {
            --i;
            --j;
        } else if (step == 1 && i > 0) {
            --i;
        } else if (step == 2 && j > 0) {
            --j;
        } else {
            break;  // an unset cell: no path goes through it
        }
    }
    // Steps were collected from end to start; reversing both lists puts them in time order.
    std::reverse(path.textIndices.begin(), path.textIndices.end());
    std::reverse(path.timeIndices.begin(), path.timeIndices.end());
    return path;
}

std::vector<WordTiming> SegmentSeeker::findAlignment(const std::vector<int>& wordTokenIds,
                                                     const ml::MultiArray& alignmentWeights,
                                                     const std::vector<float>& tokenLogProbs,
                                                     const WhisperTokenizer& tokenizer,
                                                     const std::optional<TranscriptionTimings>&) {
    // path maps token rows to frames, and split groups the ids into words; fewer than two words
    // yields no timings.
    auto path = dynamicTimeWarping(alignmentWeights);
    auto split = tokenizer.splitToWordTokens(wordTokenIds);
    if (split.words.size() < 2) return {};

    // starts[k] and ends[k] are per-token times: each time the path moves to a new text index,
    // that frame × 0.02 s ends the previous token and starts the next. The first token starts at
    // 0.
    std::vector<float> starts{0.0f}, ends;
    if (!path.textIndices.empty()) {
        std::int64_t current = path.textIndices.front();
        for (std::size_t i = 0; i < path.textIndices.size(); ++i) {
            if (path.textIndices[i] != current) {
                current = path.textIndices[i];
                float t = static_cast<float>(path.timeIndices[i]) * 0.02f;
                starts.push_back(t);
                ends.push_back(t);
            }
        }
    }
    // The last token ends at the path's final frame × 0.02 s; an empty path gives 1500 × 0.02 = 30
    // s.
    ends.push_back(static_cast<float>(path.timeIndices.empty() ? 1500 : path.timeIndices.back()) * 0.02f);

    std::size_t tokenCount = 0;
    for (const auto& group : split.wordTokens) tokenCount += group.size();
    // Words read log-probabilities and end times by token position, so both lists must hold at
    // least one entry per token in the word groups.
    if (tokenLogProbs.size() < tokenCount)
        throw WhisperError::segmentingFailed("Fewer token log-probabilities than aligned tokens");
    if (ends.size() < tokenCount)
        throw WhisperError::segmentingFailed("Alignment weights cover fewer tokens than the window holds");

    std::vector<WordTiming> words;
    // k is the position of the current word's first token in the flattened token sequence; empty
    // groups are skipped without moving it.
    std::size_t k = 0;
    for (std::size_t w = 0; w < split.words.size(); ++w) {
        const auto& ids = split.wordTokens[w];
        if (ids.empty()) continue;
        const std::size_t count = ids.size();
        float sum = 0;
        for (std::size_t i = k; i < k + count; ++i) sum += tokenLogProbs[i];
        WordTiming word;
        word.word = split.words[w];
        word.tokens = ids;
        word.start = starts[k];
        word.end = ends[k + count - 1];
        // Probability is the exponential of the mean token log-probability: log-probabilities -0.2
        // and -0.4 give exp(-0.3) ≈ 0.74.
        word.probability = std::exp(sum / static_cast<float>(count));
        words.push_back(std::move(word));
        k += count;
    }
    return words;
}

std::optional<std::vector<TranscriptionSegment>> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment>& segments, const ml::MultiArray& alignmentWeights,
    const WhisperTokenizer& tokenizer, std::int64_t seek, std::int64_t, const std::string& prependPunctuations,
    const std::string& appendPunctuations, float lastSpeechTimestamp, const DecodingOptions&,
    const TranscriptionTimings&) {
    std::vector<int> wordTokenIds;
    std::vector<float> logProbs;
    // All segments' tokens are flattened in order; a log-probability is taken only when that
    // position's map has an entry for the token itself, so the two lists can differ in length, and
    // a shortfall is rejected below.
    for (const auto& segment : segments) {
        for (std::size_t i = 0; i < segment.tokens.size(); ++i) {
            int token = segment.tokens[i];
            wordTokenIds.push_back(token);
            if (i < segment.tokenLogProbs.size()) {
                auto it = segment.tokenLogProbs[i].find(token);
                if (it != segment.tokenLogProbs[i].end()) logProbs.push_back(it->second);
            }
        }
    }
    const auto& shape = alignmentWeights.shape();
    if (shape.empty()) throw WhisperError::segmentingFailed("Invalid shape in alignmentWeights");
    // The last dimension is taken as the frame count, and the element count divided by it as the
    // number of rows available; one row is needed per flattened token.
    const std::size_t columns = shape.back();
    const std::size_t rows = wordTokenIds.size();
    if (alignmentWeights.dataType() != ml::MultiArrayDataType::float16)
        throw WhisperError::segmentingFailed("Alignment weights are not 16-bit floats");
    const std::size_t available = columns == 0 ? 0 : alignmentWeights.count() / columns;
    if (available < rows)
        throw WhisperError::segmentingFailed("Alignment weights hold " + std::to_string(available) + " rows for " +
                                             std::to_string(rows) + " tokens");
    if (logProbs.size() < rows)
        throw WhisperError::segmentingFailed("Fewer token log-probabilities than aligned tokens");

    // Only the first rows × columns elements are copied into a fresh rows × columns float16
    // matrix, dropping rows beyond the tokens; contiguous storage is copied in one block, other
    // layouts element by element through value().
    ml::MultiArray weights({rows, columns}, ml::MultiArrayDataType::float16);
    if (rows > 0 && columns > 0) {
        auto* target = weights.data<ml::Float16>();
        if (alignmentWeights.isContiguous()) {
            std::memcpy(target, alignmentWeights.data<ml::Float16>(), rows * columns * sizeof(ml::Float16));
        } else {
            for (std::size_t e = 0; e < rows * columns; ++e)
                target[e] = ml::Float16(static_cast<float>(alignmentWeights.value(e)));
        }
    }
    Logging::debug("Alignment weights shape: " + ml::describeShape(weights.shape()));

    // The stages run in order: rough times, duration limits from them, long-word truncation around
    // sentence marks, punctuation merging (skipped when nothing aligned), then assignment of words
    // back to segments.
    auto alignment = findAlignment(wordTokenIds, weights, logProbs, tokenizer);
    auto constraints = calculateWordDurationConstraints(alignment);
    alignment = truncateLongWordsAtSentenceBoundaries(std::move(alignment), constraints.max);
    if (!alignment.empty()) alignment = mergePunctuations(alignment, prependPunctuations, appendPunctuations);
    return updateSegmentsWithWordTimings(segments, alignment, seek, lastSpeechTimestamp, constraints.median,
                                         constraints.max, tokenizer);
}

// ---- refinement

WordDurationConstraints SegmentSeeker::calculateWordDurationConstraints(const std::vector<WordTiming>& alignment) {
    // Only positive durations count; the median is the element at size / 2 of the sorted list, the
    // upper middle for even counts, capped at 0.7, and max is twice it. Example: 0.2, 0.4, 0.9,
    // 1.0 give index 2 = 0.9, capped to 0.7, max 1.4. No positive durations gives 0 and 0.
    std::vector<float> durations;
    for (const auto& w : alignment) {
        float d = w.end - w.start;
        if (d > 0) durations.push_back(d);
    }
    std::sort(durations.begin(), durations.end());
    float median = durations.empty() ? 0.0f : durations[durations.size() / 2];
    median = std::min(median, 0.7f);
    return {median, 2 * median};
}

std::vector<WordTiming> SegmentSeeker::truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment,
                                                                             float maxDuration) {
    // The first word is never adjusted. A too-long sentence mark keeps its start and is cut to
    // maxDuration; a too-long word right after a sentence mark keeps its end and is cut from the
    // front. Example with maxDuration 1.4: "." from 3.0 to 5.0 ends at 4.4.
    for (std::size_t i = 1; i < alignment.size(); ++i) {
        auto& w = alignment[i];
        if (w.end - w.start <= maxDuration) continue;
        if (isSentenceMark(w.word))
            w.end = w.start + maxDuration;
        else if (isSentenceMark(alignment[i - 1].word))
            w.start = w.end - maxDuration;
    }
    return alignment;
}

std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming>& alignment,
                                                         const std::string& prepended, const std::string& appended) {
    if (alignment.empty()) return {};
    std::vector<WordTiming> prepend;
    // First pass, prepending: the first word is kept unless its trimmed text is prepend
    // punctuation; v below is the last kept word, or the first word while none is kept.
    if (!contains(prepended, trimmedBlank(alignment[0].word))) prepend.push_back(alignment[0]);
    std::optional<WordTiming> pendingFirst;  // A[0] while nothing was kept
    for (std::size_t i = 1; i < alignment.size(); ++i) {
        const auto& w = alignment[i];
        const WordTiming& v = prepend.empty() ? alignment[0] : prepend.back();
        bool absorbs = false;
        // v absorbs w when v starts with a blank code point and its trimmed text is prepend
        // punctuation; the merged word takes w's times and probability. Example: " (" then "hello"
        // become " (hello", timed as "hello".
        if (!v.word.empty()) {
            auto [c, n] = codePointAt(v.word, 0);
            (void)n;
            absorbs = isBlank(c) && contains(prepended, trimmedBlank(v.word));
        }
        if (absorbs) {
            auto merged = joined(v, w, w);
            if (prepend.empty())
                prepend.push_back(std::move(merged));
            else
                prepend.back() = std::move(merged);
        } else {
            // When v does not absorb, w is kept as is, and a first word that was not kept is then
            // left out.
            prepend.push_back(w);
        }
    }
    // A lone leading punctuation word leaves nothing to append to.
    if (prepend.empty()) return {};

    // Second pass, appending: w joins the previous kept word when that word does not end in an
    // ASCII space and w trims to append punctuation; the result keeps the earlier word's times, so
    // "hello" and "," become "hello,".
    std::vector<WordTiming> append{prepend[0]};
    for (std::size_t i = 1; i < prepend.size(); ++i) {
        const auto& w = prepend[i];
        auto& v = append.back();
        bool endsWithSpace = !v.word.empty() && v.word.back() == ' ';
        if (!endsWithSpace && contains(appended, trimmedBlank(w.word)))
            v = joined(v, w, v);
        else
            append.push_back(w);
    }
    // Last, words that are empty or whose untrimmed text appears whole inside either punctuation
    // string are dropped.
    std::vector<WordTiming> result;
    for (auto& w : append)
        if (!w.word.empty() && !contains(appended, w.word) && !contains(prepended, w.word)) result.push_back(std::move(w));
    return result;
}

std::vector<TranscriptionSegment> SegmentSeeker::updateSegmentsWithWordTimings(
    std::vector<TranscriptionSegment> segments, const std::vector<WordTiming>& words, std::int64_t seek,
    float lastSpeechTimestamp, float median, float maxDuration, const WhisperTokenizer& tokenizer) {
    // Ids at or above specialTokenBegin are timestamps and other special tokens; only ids below it
    // count as text here.
    const int special = tokenizer.specialTokens().specialTokenBegin;
    // Window start in seconds, from seek divided by 16000; word times from findAlignment are
    // relative to it.
    const float seekTime = static_cast<float>(seek) / 16000.0f;
    float last = lastSpeechTimestamp;

    // Where each word's text tokens sit among the segments' text tokens, so that a word
    // goes to the segment its tokens came from even when punctuation words between
    // them were merged away. -1: not found (the count rule decides).
    std::vector<std::pair<int, std::size_t>> stream;  // (token, segment)
    // stream lists every text token of every segment in order, with the index of its segment.
    for (std::size_t s = 0; s < segments.size(); ++s)
        for (int t : segments[s].tokens)
            if (t < special) stream.emplace_back(t, s);
    // Each word's text tokens are searched as a contiguous run from the cursor onward; a match
    // records the segment of the run's first token and moves the cursor past the run, so later
    // words never match earlier positions. A word with no text tokens or no match keeps -1.
    std::vector<std::int64_t> home(words.size(), -1);
    std::size_t cursor = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
        std::vector<int> kept;
        for (int t : words[w].tokens)
            if (t < special) kept.push_back(t);
        if (kept.empty()) continue;
        for (std::size_t q = cursor; q + kept.size() <= stream.size(); ++q) {
            bool match = true;
            for (std::size_t i = 0; i < kept.size() && match; ++i) match = stream[q + i].first == kept[i];
            if (match) {
                home[w] = static_cast<std::int64_t>(stream[q].second);
                cursor = q + kept.size();
                break;
            }
        }
    }

    // index runs over the words across all segments; each segment takes words in order until one
    // belongs to a later segment or, for words without a home, until the taken text tokens reach
    // the segment's text-token count.
    std::size_t index = 0;
    const TranscriptionSegment* previousSegment = nullptr;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        auto& segment = segments[s];
        std::size_t textCount = 0;
        for (int t : segment.tokens)
            if (t < special) ++textCount;
        std::vector<WordTiming> assigned;
        std::size_t assignedCount = 0;
        while (index < words.size()) {
            const auto& source = words[index];
            if (home[index] >= 0) {
                if (home[index] > static_cast<std::int64_t>(s)) break;
            } else if (assignedCount >= textCount) {
                break;
            }
            ++index;
            std::vector<int> kept;
            for (int t : source.tokens)
                if (t < special) kept.push_back(t);
            if (kept.empty()) continue;
            WordTiming word;
            // Special tokens are dropped from the word, and its text is decoded again only when
            // some were dropped.
            word.word = kept.size() == source.tokens.size() ? source.word : tokenizer.decode(kept);
            word.tokens = kept;
            // Times become absolute by adding seekTime, and each value is rounded to hundredths.
            word.start = roundedToHundredths(seekTime + source.start);
            word.end = roundedToHundredths(seekTime + source.end);
            word.probability = roundedToHundredths(source.probability);
            // A word shorter than a quarter of the median has its start pulled back toward the
            // previous end (the last word taken in this segment, else the previous segment's end)
            // by at most half the median. Example: median 0.4, word 2.00 to 2.05, previous end
            // 1.70: the start moves back min(0.2, 0.30) = 0.2, to 1.80.
            if (word.end - word.start < 0.25f * median) {
                std::optional<float> p;
                if (!assigned.empty())
                    p = assigned.back().end;
                else if (previousSegment)
                    p = previousSegment->end;
                if (p && *p < word.start)
                    word.start = roundedToHundredths(word.start - std::min(0.5f * median, word.start - *p));
            }
            assignedCount += kept.size();
            assigned.push_back(std::move(word));
        }
        if (!assigned.empty()) {
            auto& w0 = assigned.front();
            // After a long pause (the first word ends more than 4 × median after `last`), a first
            // word longer than maxDuration, or a first two words spanning more than 2 ×
            // maxDuration, is shortened: if the second word is too long itself, the boundary
            // between them moves to the later of half the second word's end and that end minus
            // maxDuration, then the first word starts no earlier than `last` and at most
            // maxDuration before its end.
            if (w0.end - last > 4 * median &&
                (w0.end - w0.start > maxDuration ||
                 (assigned.size() > 1 && assigned[1].end - w0.start > 2 * maxDuration))) {
                if (assigned.size() > 1 && assigned[1].end - assigned[1].start > maxDuration) {
                    float boundary = std::max(assigned[1].end / 2, assigned[1].end - maxDuration);
                    w0.end = boundary;
                    assigned[1].start = boundary;
                }
                w0.start = std::max(last, w0.end - maxDuration);
            }
            // If the first word overlaps the segment start but begins more than 0.5 s before it,
            // the word start moves to at most the segment start and at least 0; otherwise the
            // segment start snaps to the word.
            if (segment.start < w0.end && w0.start < segment.start - 0.5f)
                w0.start = std::max(0.0f, std::min(segment.start, w0.end - median));
            else
                segment.start = w0.start;
            auto& wl = assigned.back();
            // The same holds at the end: a last word running more than 0.5 s past the segment end
            // is cut back, but not below median after its start; otherwise the segment end snaps
            // to the word.
            if (wl.start < segment.end && segment.end + 0.5f < wl.end)
                wl.end = std::max(segment.end, wl.start + median);
            else
                segment.end = wl.end;
            // The adjusted segment end becomes the `last` that the next segment's pause test
            // measures from.
            last = segment.end;
        }
        // A segment that got no words keeps an empty list but still becomes previousSegment for
        // the short-word rule.
        segment.words = std::move(assigned);
        previousSegment = &segment;
    }
    return segments;
}

}  // namespace tessaro

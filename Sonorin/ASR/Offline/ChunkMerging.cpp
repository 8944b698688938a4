// Joining the token lists of overlapping chunks: agreement inside the overlap is kept
// once, and the seam is placed so that a word made of several pieces is not cut.
#include <algorithm>
#include <cmath>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Sonorin/ASR/Offline/ChunkProcessor.h"
#include "Sonorin/ASR/Offline/SequenceMatcher.h"

namespace sonorin {

namespace {

constexpr double kSecondsPerFrame = 0.08;
constexpr int kSeamWordWindow = 12;

double startOf(const TimedToken& t) { return static_cast<double>(t.timestamp) * kSecondsPerFrame; }
double endOf(const TimedToken& t) { return startOf(t) + kSecondsPerFrame; }

// An absent set makes every token unsafe.
bool isSafe(const ChunkProcessor::SpliceSafeIds& ids, int token) { return ids && ids->count(token) > 0; }

// Scans back from endingAt (inclusive) to the nearest word-initial piece, and returns nullopt when
// there is none.
std::optional<int> wordInitialIndex(const std::vector<TimedToken>& tokens, int endingAt,
                                    const ChunkProcessor::SpliceSafeIds& ids) {
    for (int i = endingAt; i >= 0; --i)
        if (isSafe(ids, tokens[static_cast<std::size_t>(i)].token)) return i;
    return std::nullopt;
}

// Removes the newest word (from its word-initial piece on) among the last 12 tokens.
bool popSeamWord(std::vector<TimedToken>& output, const ChunkProcessor::SpliceSafeIds& ids) {
    const int n = static_cast<int>(output.size());
    for (int i = n - 1; i >= std::max(0, n - kSeamWordWindow); --i) {
        if (isSafe(ids, output[static_cast<std::size_t>(i)].token)) {
            output.erase(output.begin() + i, output.end());
            return true;
        }
    }
    return false;
}

void appendRange(std::vector<TimedToken>& out, const std::vector<TimedToken>& from, std::size_t begin,
                 std::size_t end) {
    if (begin < end) out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
                                from.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

bool ChunkProcessor::isSpliceSafePiece(std::string_view piece) {
    if (piece.empty()) return false;
    // U+2581 takes three bytes in UTF-8, so the first three bytes are compared.
    if (piece.substr(0, 3) == "\u2581" || piece.front() == ' ') return true;
    const auto* s = reinterpret_cast<const std::uint8_t*>(piece.data());
    const auto length = static_cast<std::int32_t>(piece.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // U8_NEXT yields a negative code point for an ill-formed sequence, which rejects the
        // piece.
        if (c < 0) return false;
        if ((U_GET_GC_MASK(c) & (U_GC_P_MASK | U_GC_S_MASK)) == 0) return false;
    }
    return true;
}

ChunkProcessor::SpliceSafeIds ChunkProcessor::spliceSafeTokenIds(const Vocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    std::unordered_set<int> ids;
    for (const auto& [id, piece] : vocabulary)
        if (isSpliceSafePiece(piece)) ids.insert(id);
    return ids;
}

std::vector<TimedToken> ChunkProcessor::mergeChunks(const std::vector<TimedToken>& left,
                                                    const std::vector<TimedToken>& right,
                                                    const SpliceSafeIds& spliceSafeIds) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    const double leftEnd = endOf(left.back());
    const double rightStart = startOf(right.front());
    // Lists that do not overlap in time are simply concatenated.
    if (leftEnd <= rightStart) {
        std::vector<TimedToken> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }

    // Takes each token that reaches into overlapSeconds around the other list's edge. With leftEnd
    // 20.0 s, rightStart 18.5 s and 2 s, that is left tokens ending after 16.5 s and right tokens
    // starting before 22.0 s.
    std::vector<IndexedToken> overlapLeft, overlapRight;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (endOf(left[i]) > rightStart - overlapSeconds)
            overlapLeft.push_back({static_cast<int>(i), left[i], startOf(left[i]), endOf(left[i])});
    for (std::size_t j = 0; j < right.size(); ++j)
        if (startOf(right[j]) < leftEnd + overlapSeconds)
            overlapRight.push_back({static_cast<int>(j), right[j], startOf(right[j]), endOf(right[j])});

    if (overlapLeft.size() >= 2 && overlapRight.size() >= 2) {
        const double tolerance = overlapSeconds / 2;
        // Two tokens match when they have the same id and their starts are less than half the
        // overlap apart (1 s by default).
        auto same = [tolerance](const IndexedToken& a, const IndexedToken& b) {
            return a.token.token == b.token.token && std::fabs(a.start - b.start) < tolerance;
        };
        const std::size_t nl = overlapLeft.size(), nr = overlapRight.size();
        std::size_t bestLength = 0, bestA = 0, bestB = 0;
        // Tries every pair of starting positions and extends the run while the tokens agree. The
        // strict > keeps the earliest of equally long runs.
        for (std::size_t a = 0; a < nl; ++a) {
            for (std::size_t b = 0; b < nr; ++b) {
                std::size_t length = 0;
                while (a + length < nl && b + length < nr && same(overlapLeft[a + length], overlapRight[b + length]))
                    ++length;
                if (length > bestLength) {
                    bestLength = length;
                    bestA = a;
                    bestB = b;
                }
            }
        }
        // The run must cover half the left overlap (for example 4 of 9 tokens), or only one token
        // when there are at most three. Otherwise the longest common subsequence supplies the
        // matches.
        const std::size_t required = nl <= 3 ? 1 : nl / 2;
        std::vector<std::pair<int, int>> matches;
        if (bestLength >= required) {
            for (std::size_t k = 0; k < bestLength; ++k)
                matches.emplace_back(static_cast<int>(bestA + k), static_cast<int>(bestB + k));
        } else {
            for (const SequenceMatch& m : SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, same))
                matches.emplace_back(m.leftStartIndex, m.rightStartIndex);
        }
        if (!matches.empty())
            return mergeUsingMatches(matches, overlapLeft, overlapRight, left, right, spliceSafeIds);
    }

    // No agreement: cut at the midpoint of the overlap.
    const double midpoint = (leftEnd + rightStart) / 2;
    // i and j default to the list ends, so a left list with no token after the midpoint is kept
    // whole, and a right list with none is dropped.
    std::size_t i = left.size(), j = right.size();
    for (std::size_t k = 0; k < left.size(); ++k)
        if (startOf(left[k]) >= midpoint) {
            i = k;
            break;
        }
    for (std::size_t k = 0; k < right.size(); ++k)
        if (startOf(right[k]) >= midpoint) {
            j = k;
            break;
        }
    // A cut inside left moves forward to the next word-initial piece, so the rest of a word that
    // straddles the midpoint stays with left. Right skips its leading word tail the same way.
    if (spliceSafeIds) {
        if (i > 0 && i < left.size())
            while (i < left.size() && !isSafe(spliceSafeIds, left[i].token)) ++i;
        while (j < right.size() && !isSafe(spliceSafeIds, right[j].token)) ++j;
    }
    std::vector<TimedToken> merged;
    appendRange(merged, left, 0, i);
    appendRange(merged, right, j, right.size());
    return merged;
}

std::vector<TimedToken> ChunkProcessor::mergeUsingMatches(const std::vector<std::pair<int, int>>& matchPairs,
                                                          const std::vector<IndexedToken>& overlapLeft,
                                                          const std::vector<IndexedToken>& overlapRight,
                                                          const std::vector<TimedToken>& left,
                                                          const std::vector<TimedToken>& right,
                                                          const SpliceSafeIds& spliceSafeIds) const {
    std::vector<std::pair<int, int>> pairs = matchPairs;
    // Sorting orders the pairs by left position, and each overlap index is then mapped back to its
    // position in the full list.
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::pair<std::size_t, std::size_t>> indices;
    for (const auto& [a, b] : pairs)
        indices.emplace_back(static_cast<std::size_t>(overlapLeft[static_cast<std::size_t>(a)].index),
                             static_cast<std::size_t>(overlapRight[static_cast<std::size_t>(b)].index));

    std::vector<TimedToken> out;
    appendRange(out, left, 0, indices.front().first);
    for (std::size_t k = 0; k < indices.size(); ++k) {
        const auto [l, r] = indices[k];
        out.push_back(left[l]);
        if (k + 1 < indices.size()) {
            const auto [nextL, nextR] = indices[k + 1];
            const std::size_t leftGap = nextL > l + 1 ? nextL - l - 1 : 0;
            const std::size_t rightGap = nextR > r + 1 ? nextR - r - 1 : 0;
            // Between two matches, the side with more unmatched tokens fills the gap, with left
            // winning ties. For example, gaps of 1 left and 2 right take the right's 2 tokens.
            if (rightGap > leftGap) {
                appendRange(out, right, r + 1, nextR);
            } else {
                appendRange(out, left, l + 1, nextL);
            }
        }
    }

    const auto [lastLeft, lastRight] = indices.back();
    const std::size_t tail = lastRight + 1;
    if (tail >= right.size()) return out;
    // Without splice ids, or when the right tail starts a word, the tail is appended as it is.
    if (!spliceSafeIds || isSafe(spliceSafeIds, right[tail].token)) {
        appendRange(out, right, tail, right.size());
        return out;
    }
    // The right list goes on in the middle of a word.
    if (auto w = wordInitialIndex(right, static_cast<int>(lastRight), spliceSafeIds); w && popSeamWord(out, spliceSafeIds)) {
        appendRange(out, right, static_cast<std::size_t>(*w), right.size());
        return out;
    }
    // Otherwise left finishes its current word, and right resumes at its next word-initial piece.
    // The right tokens before that piece are dropped, and nothing is added if there is none.
    for (std::size_t i = lastLeft + 1; i < left.size() && !isSafe(spliceSafeIds, left[i].token); ++i) out.push_back(left[i]);
    for (std::size_t j = tail; j < right.size(); ++j) {
        if (isSafe(spliceSafeIds, right[j].token)) {
            appendRange(out, right, j, right.size());
            break;
        }
    }
    return out;
}

}  // namespace sonorin

#pragma once
// Keyword spotting by dynamic programming: a CTC Viterbi pass over a keyword's tokens
// with blanks between them, free to begin and end at any frame. Token id -1 is a
// wildcard that takes one or more frames at no cost. -F (the lowest finite float)
// stands for "unreachable".
#include <cstddef>
#include <vector>

namespace sonorin {

// Frames in time order, each a row of natural-log class probabilities.
using LogProbMatrix = std::vector<std::vector<float>>;

namespace CtcDPAlgorithm {

// T + 1 rows (row r = after r frames), K + 1 columns (column j = the first j tokens
// matched), stored row by row.
struct Tables {
    int rows = 0;
    int columns = 0;
    std::vector<float> dpValues;
    std::vector<int> backtrackValues;  // first frame of the first token
    std::vector<int> lastMatchValues;  // one past the last emitting frame

    float dp(int row, int column) const { return dpValues[index(row, column)]; }
    int backtrack(int row, int column) const { return backtrackValues[index(row, column)]; }
    int lastMatch(int row, int column) const { return lastMatchValues[index(row, column)]; }

private:
    std::size_t index(int row, int column) const {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(column);
    }
};

struct Detection {
    float score = 0;  // normalised per non-wildcard token
    int startFrame = 0;
    int endFrame = 0;
    bool operator==(const Detection&) const = default;
};

// Over frames [begin, end) of `logProbs` (all of them by default); rows are counted from
// `begin`. The blank scores 0 where `blankId` is outside a row; a token outside its row
// is unreachable.
Tables fillDPTable(const LogProbMatrix& logProbs, const std::vector<int>& keywordTokens, int blankId);
Tables fillDPTable(const LogProbMatrix& logProbs, std::size_t begin, std::size_t end,
                   const std::vector<int>& keywordTokens, int blankId);

// The last column of the result tables (the whole keyword), row by row: what the
// occurrence and window searches read, without the other columns.
struct WholeKeyword {
    std::vector<float> dp;
    std::vector<int> backtrack;
    std::vector<int> lastMatch;
};
WholeKeyword wholeKeyword(const LogProbMatrix& logProbs, std::size_t begin, std::size_t end,
                          const std::vector<int>& keywordTokens, int blankId);

// Tokens that are not the wildcard.
int nonWildcardCount(const std::vector<int>& keywordTokens);

// Every local peak of the whole keyword's normalised score at or above `minScore` (a
// plateau at its last row), in row order; with `mergeOverlap`, sorted by start and
// merged where spans overlap or touch.
std::vector<Detection> ctcWordSpotMultiple(const LogProbMatrix& logProbs, const std::vector<int>& keywordTokens,
                                           float minScore, bool mergeOverlap, int blankId);

// Sorted by start frame (stable) and merged in one pass: a detection starting at or
// before the end of the last kept one joins it (the higher score, its start when
// strictly higher, the later end).
std::vector<Detection> mergeDetections(std::vector<Detection> detections);

}  // namespace CtcDPAlgorithm
}  // namespace sonorin

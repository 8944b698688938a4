#pragma once
// CTC output to text: token ids through a vocabulary of pieces marked "▁" at word
// starts, greedy decoding, and prefix beam search with an optional ARPA word model.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::ml {
class MultiArray;
}

namespace sonorin {

struct ARPALanguageModel;

// Token id -> piece.
using CtcPieceVocabulary = std::unordered_map<int, std::string>;

// Pieces of the known ids joined, every "▁" a space, spaces and tabs trimmed at both
// ends (inner runs kept).
std::string decodeCtcTokenIds(const std::vector<int>& tokenIds, const CtcPieceVocabulary& vocabulary);

// log(e^a + e^b) in single precision.
float logAddExp(float a, float b);

struct CtcBeam {
    std::vector<int> prefix;
    float pBlank = 0;
    float pNonBlank = 0;
    float lmScore = 0;
    std::vector<std::string> wordPieces;
    std::optional<std::string> prevWord;

    float totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
    float total() const { return totalAcoustic() + lmScore; }
    std::optional<int> lastToken() const {
        if (prefix.empty()) return std::nullopt;
        return prefix.back();
    }
};

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcPieceVocabulary& vocabulary,
                            int blankId);
// A rank-3 [1, T, V] contiguous float32 array; anything else throws std::invalid_argument.
std::string ctcGreedyDecode(const platform::ml::MultiArray& logProbs, const CtcPieceVocabulary& vocabulary,
                            int blankId);

// Frames shorter than the first one count their missing scores as −∞.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcPieceVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);
// A rank-3 [1, T, V] contiguous float32 array; anything else throws std::invalid_argument.
std::string ctcBeamSearch(const platform::ml::MultiArray& logProbs, const CtcPieceVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);

}  // namespace sonorin

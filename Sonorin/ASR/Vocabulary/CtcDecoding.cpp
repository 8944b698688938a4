/*
 * Turns CTC log-probability frames into text in two ways. Greedy decoding takes each frame's best
 * class and drops blanks and repeats. Prefix beam search keeps the highest-scoring token prefixes
 * frame by frame, each with separate blank-ending and token-ending log scores and an optional
 * word-model score. Both finish through decodeCtcTokenIds, which maps ids to pieces and turns each
 * word-boundary marker into a space. The MultiArray overloads check the array with
 * requireLogProbArray first and read only its first batch. lmStep carries the word being built and
 * the previous finished word from beam to beam, so the word model scores a word only once its end
 * is known.
 */
#include "Sonorin/ASR/Vocabulary/CtcDecoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "Platform/ML/MultiArray.h"
#include "Sonorin/ASR/Vocabulary/ARPALanguageModel.h"
#include "Sonorin/ASR/Vocabulary/VocabularyText.h"

namespace sonorin {

namespace {

using vocabularytext::kNegInf;
using vocabularytext::kWordBoundary;

// Rank-3 contiguous float32, or the reason it is not.
void requireLogProbArray(const platform::ml::MultiArray& a) {
    // The checks run in this order, so a wrong rank is reported before a wrong element type or
    // layout; each message names what was found.
    if (a.rank() != 3) throw std::invalid_argument("CTC log-probabilities must be a rank-3 array, got " +
                                                   platform::ml::describeShape(a.shape()));
    if (a.dataType() != platform::ml::MultiArrayDataType::float32)
        throw std::invalid_argument("CTC log-probabilities must hold float32 values, not " +
                                    std::string(platform::ml::name(a.dataType())));
    if (!a.isContiguous()) throw std::invalid_argument("CTC log-probabilities must be laid out contiguously");
}

// Hashes a token prefix for the beam map: each id, taken as unsigned, is xor-ed into the running
// value, which is then multiplied, so the position of every id affects the result.
struct PrefixHash {
    std::size_t operator()(const std::vector<int>& v) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (int x : v) {
            h ^= static_cast<std::size_t>(static_cast<unsigned>(x));
            h *= 1099511628211ull;
        }
        return h;
    }
};

// Concatenates pieces with no separator; an empty list gives an empty string, which callers treat
// as no word to score.
std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& p : pieces) out += p;
    return out;
}

// Result of extending a beam by one piece: the word-model delta to add, and the word in progress
// and previous word that the extended beam will carry.
struct LmStep {
    float delta = 0;
    std::vector<std::string> wordPieces;
    std::optional<std::string> prevWord;
};

// The word-model contribution of one more piece (a completed word is scored when the
// next word starts).
LmStep lmStep(const CtcBeam& beam, const std::string& piece, const ARPALanguageModel* lm, float lmWeight,
              float wordBonus) {
    // Without a word model the state passes through unchanged and nothing is added.
    if (!lm) return {0, beam.wordPieces, beam.prevWord};
    // A boundary piece ends the current word: that word is scored against the previous word, plus
    // the bonus, and becomes the new previous word, while the piece's text after the marker starts
    // the next word. With no word in progress the delta stays 0 and prevWord is kept.
    if (piece.starts_with(kWordBoundary)) {
        LmStep step{0, {}, beam.prevWord};
        const std::string word = joined(beam.wordPieces);
        if (!word.empty()) {
            step.delta = wordBonus + lmWeight * lm->score(word, beam.prevWord);
            step.prevWord = word;
        }
        std::string rest = piece.substr(kWordBoundary.size());
        if (!rest.empty()) step.wordPieces.push_back(std::move(rest));
        return step;
    }
    // Any other piece only extends the word in progress; its score waits for the next boundary
    // piece or the end of the search.
    LmStep step{0, beam.wordPieces, beam.prevWord};
    step.wordPieces.push_back(piece);
    return step;
}

}  // namespace

// Ids missing from the vocabulary add nothing to the text.
std::string decodeCtcTokenIds(const std::vector<int>& tokenIds, const CtcPieceVocabulary& vocabulary) {
    std::string text;
    for (int id : tokenIds)
        if (auto it = vocabulary.find(id); it != vocabulary.end()) text += it->second;
    std::string spaced;
    spaced.reserve(text.size());
    // The marker is matched as a whole byte sequence, so a multi-byte marker becomes a single
    // space and other bytes are copied. Example: pieces "▁he", "llo", "▁world" give " hello
    // world", trimmed to "hello world".
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, kWordBoundary.size(), kWordBoundary) == 0) {
            spaced += ' ';
            i += kWordBoundary.size();
        } else {
            spaced += text[i++];
        }
    }
    return vocabularytext::trimBlanks(spaced);
}

// The −∞ checks come first because −∞ minus −∞ is NaN; with both −∞ the result is −∞. Otherwise
// the larger value is factored out so exp cannot overflow: a = 0, b = 0 gives 0 + log 2.
float logAddExp(float a, float b) {
    if (a == kNegInf) return b;
    if (b == kNegInf) return a;
    const float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

// Runs of the same best class collapse and the blank is dropped. Example: best classes 5 5 0 5
// with blank 0 give ids [5, 5].
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcPieceVocabulary& vocabulary,
                            int blankId) {
    std::vector<int> ids;
    int prev = -1;
    for (const std::vector<float>& frame : logProbs) {
        // An empty frame is skipped without resetting prev, so equal classes on both sides of it
        // still collapse.
        if (frame.empty()) continue;
        // Ties go to the lowest class index, because only a strictly greater score replaces the
        // best.
        int best = 0;
        for (std::size_t v = 1; v < frame.size(); ++v)
            if (frame[v] > frame[static_cast<std::size_t>(best)]) best = static_cast<int>(v);
        if (best != blankId && best != prev) ids.push_back(best);
        prev = best;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const platform::ml::MultiArray& logProbs, const CtcPieceVocabulary& vocabulary,
                            int blankId) {
    requireLogProbArray(logProbs);
    const std::size_t T = logProbs.shape()[1], V = logProbs.shape()[2];
    // An empty array gives no data pointer and so an empty string; only the first T × V values,
    // the first batch, are read.
    const float* data = logProbs.count() ? logProbs.data<float>() : nullptr;
    std::vector<int> ids;
    int prev = -1;
    for (std::size_t t = 0; t < T && data; ++t) {
        // Starting from −∞ with a strict comparison, a frame of all −∞ or NaN picks class 0.
        float best = kNegInf;
        int index = 0;
        for (std::size_t v = 0; v < V; ++v) {
            const float x = data[t * V + v];
            if (x > best) best = x, index = static_cast<int>(v);
        }
        if (index != blankId && index != prev) ids.push_back(index);
        prev = index;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

// Each hypothesis is a distinct collapsed token prefix. Every frame extends every kept beam by a
// blank and by the best tokenCandidates non-blank classes, merges paths that reach the same
// prefix, and keeps the beamWidth best by acoustic plus word-model score.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcPieceVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    if (logProbs.empty() || logProbs.front().empty()) return {};
    const std::size_t V = logProbs.front().size();
    // Negative widths and candidate counts clamp to 0: a width of 0 empties the beams on the first
    // frame and gives an empty string, and 0 candidates allow only blank extensions.
    const std::size_t width = static_cast<std::size_t>(std::max(0, beamWidth));
    const std::size_t candidatesWanted = static_cast<std::size_t>(std::max(0, tokenCandidates));

    // The start beam has the empty prefix with blank score 0 and token score −∞, so its acoustic
    // total is log 1 = 0.
    std::vector<CtcBeam> beams{CtcBeam{{}, 0.0f, kNegInf, 0.0f, {}, std::nullopt}};
    std::vector<int> order;
    order.reserve(V);
    for (const std::vector<float>& frame : logProbs) {
        // A frame shorter than the first counts its missing scores as −∞.
        auto scoreOf = [&](int v) {
            return v >= 0 && static_cast<std::size_t>(v) < frame.size() ? frame[static_cast<std::size_t>(v)] : kNegInf;
        };
        const float blankScore = scoreOf(blankId);
        order.clear();
        for (std::size_t v = 0; v < V; ++v)
            if (static_cast<int>(v) != blankId) order.push_back(static_cast<int>(v));
        // NaN scores sort as −∞ and ties break on the lower id, so the candidate set does not
        // depend on sort internals.
        auto key = [&](int v) {
            const float s = scoreOf(v);
            return std::isnan(s) ? kNegInf : s;
        };
        const std::size_t count = std::min(candidatesWanted, order.size());
        std::partial_sort(order.begin(), order.begin() + static_cast<long>(count), order.end(), [&](int x, int y) {
            const float kx = key(x), ky = key(y);
            if (kx != ky) return kx > ky;
            return x < y;
        });
        order.resize(count);

        // Hypotheses of the next frame in the order they were first written.
        std::vector<CtcBeam> next;
        std::unordered_map<std::vector<int>, std::size_t, PrefixHash> index;
        // Returns the next-frame hypothesis for a prefix, creating it on first use. The beam and
        // LmStep that first create it fix its word-model state; later paths to the same prefix
        // only add acoustic mass.
        auto entry = [&](const std::vector<int>& prefix, const CtcBeam& source, const LmStep* step) -> CtcBeam& {
            if (auto it = index.find(prefix); it != index.end()) return next[it->second];
            CtcBeam b;
            b.prefix = prefix;
            b.pBlank = kNegInf;
            b.pNonBlank = kNegInf;
            if (step) {
                b.lmScore = source.lmScore + step->delta;
                b.wordPieces = step->wordPieces;
                b.prevWord = step->prevWord;
            } else {
                b.lmScore = source.lmScore;
                b.wordPieces = source.wordPieces;
                b.prevWord = source.prevWord;
            }
            index.emplace(prefix, next.size());
            next.push_back(std::move(b));
            return next.back();
        };
        auto addBlank = [](CtcBeam& b, float x) { b.pBlank = logAddExp(b.pBlank, x); };
        auto addNonBlank = [](CtcBeam& b, float x) { b.pNonBlank = logAddExp(b.pNonBlank, x); };

        for (const CtcBeam& beam : beams) {
            const float a = beam.totalAcoustic();
            // Staying on the same prefix through a blank takes both the blank-ending and the
            // token-ending mass.
            addBlank(entry(beam.prefix, beam, nullptr), a + blankScore);
            for (int c : order) {
                const float s = scoreOf(c);
                auto piece = vocabulary.find(c);
                const LmStep step =
                    lmStep(beam, piece == vocabulary.end() ? std::string() : piece->second, lm, lmWeight, wordBonus);
                std::vector<int> extended = beam.prefix;
                extended.push_back(c);
                // When the candidate repeats the last token, a token-ending path collapses onto
                // the same prefix, and only a blank-ending path adds a second copy. Example:
                // prefix [7] with candidate 7 adds pNonBlank + s to [7] and pBlank + s to [7, 7].
                if (!beam.prefix.empty() && beam.prefix.back() == c) {
                    addNonBlank(entry(beam.prefix, beam, nullptr), beam.pNonBlank + s);
                    addNonBlank(entry(extended, beam, &step), beam.pBlank + s);
                } else {
                    addNonBlank(entry(extended, beam, &step), a + s);
                }
            }
        }
        // The stable sort keeps first-written order among equal totals; NaN totals rank as −∞.
        std::vector<std::size_t> ranking(next.size());
        std::iota(ranking.begin(), ranking.end(), 0);
        std::vector<float> totals(next.size());
        for (std::size_t i = 0; i < next.size(); ++i) {
            const float t = next[i].total();
            totals[i] = std::isnan(t) ? kNegInf : t;
        }
        std::stable_sort(ranking.begin(), ranking.end(), [&](std::size_t x, std::size_t y) { return totals[x] > totals[y]; });
        if (ranking.size() > width) ranking.resize(width);
        beams.clear();
        for (std::size_t i : ranking) beams.push_back(std::move(next[i]));
        // Once no beam survives, the remaining frames are not read.
        if (beams.empty()) break;
    }
    // A word still in progress at the end is scored here, since no later boundary piece will score
    // it.
    if (lm) {
        for (CtcBeam& beam : beams) {
            const std::string word = joined(beam.wordPieces);
            if (word.empty()) continue;
            beam.lmScore += wordBonus + lmWeight * lm->score(word, beam.prevWord);
        }
    }
    if (beams.empty()) return {};
    // The first beam with the highest total, word-model score included, is decoded.
    std::size_t best = 0;
    for (std::size_t i = 1; i < beams.size(); ++i)
        if (beams[i].total() > beams[best].total()) best = i;
    return decodeCtcTokenIds(beams[best].prefix, vocabulary);
}

// Copies each of the first batch's T frames into a row of V scores and runs the row-based search;
// an empty array gives empty rows, which that search turns into an empty string.
std::string ctcBeamSearch(const platform::ml::MultiArray& logProbs, const CtcPieceVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    requireLogProbArray(logProbs);
    const std::size_t T = logProbs.shape()[1], V = logProbs.shape()[2];
    std::vector<std::vector<float>> frames(T);
    const float* data = logProbs.count() ? logProbs.data<float>() : nullptr;
    for (std::size_t t = 0; t < T && data; ++t) frames[t].assign(data + t * V, data + (t + 1) * V);
    return ctcBeamSearch(frames, vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace sonorin

#include "Sonorin/ASR/Vocabulary/CtcDPAlgorithm.h"

#include <algorithm>
#include <limits>

#include "Sonorin/ASR/Vocabulary/CustomVocabulary.h"

namespace sonorin::CtcDPAlgorithm {

namespace {

constexpr float kF = std::numeric_limits<float>::max();
constexpr float kUnreachable = -kF;
constexpr float kHalf = -kF / 2;

enum class SymbolKind : unsigned char { token, blank, wildcard };

struct Symbol {
    SymbolKind kind = SymbolKind::blank;
    int token = 0;
};

std::vector<Symbol> buildExpandedSequence(const std::vector<int>& keywordTokens) {
    std::vector<Symbol> out;
    out.reserve(keywordTokens.size() * 2 + 1);
    out.push_back({SymbolKind::blank, 0});
    for (int t : keywordTokens) {
        if (t == ContextBiasingConstants::wildcardTokenId) out.push_back({SymbolKind::wildcard, 0});
        else out.push_back({SymbolKind::token, t});
        out.push_back({SymbolKind::blank, 0});
    }
    return out;
}

bool canSkipInto(const std::vector<Symbol>& symbols, std::size_t s) {
    if (s < 2) return false;
    const Symbol& here = symbols[s];
    const Symbol& before = symbols[s - 2];
    if (here.kind == SymbolKind::blank) return false;
    if (here.kind == SymbolKind::token)
        return before.kind == SymbolKind::wildcard || (before.kind == SymbolKind::token && before.token != here.token);
    return before.kind != SymbolKind::wildcard;
}

}  // namespace

int nonWildcardCount(const std::vector<int>& keywordTokens) {
    return static_cast<int>(std::count_if(keywordTokens.begin(), keywordTokens.end(),
                                          [](int t) { return t != ContextBiasingConstants::wildcardTokenId; }));
}

Tables fillDPTable(const LogProbMatrix& logProbs, const std::vector<int>& keywordTokens, int blankId) {
    return fillDPTable(logProbs, 0, logProbs.size(), keywordTokens, blankId);
}

Tables fillDPTable(const LogProbMatrix& logProbs, std::size_t begin, std::size_t end,
                   const std::vector<int>& keywordTokens, int blankId) {
    end = std::min(end, logProbs.size());
    begin = std::min(begin, end);
    const int T = static_cast<int>(end - begin);
    const int K = static_cast<int>(keywordTokens.size());
    Tables tables;
    tables.rows = T + 1;
    tables.columns = K + 1;
    const std::size_t cells = static_cast<std::size_t>(T + 1) * static_cast<std::size_t>(K + 1);
    tables.dpValues.assign(cells, kUnreachable);
    tables.backtrackValues.assign(cells, 0);
    tables.lastMatchValues.assign(cells, 0);
    for (int r = 0; r <= T; ++r) tables.dpValues[static_cast<std::size_t>(r) * (K + 1)] = 0;
    if (K == 0) return tables;

    const std::vector<Symbol> symbols = buildExpandedSequence(keywordTokens);
    const std::size_t S = symbols.size();
    std::vector<unsigned char> skips(S);
    for (std::size_t s = 0; s < S; ++s) skips[s] = canSkipInto(symbols, s);

    // Working tables, all rows kept.
    std::vector<float> score(static_cast<std::size_t>(T + 1) * S, kUnreachable);
    std::vector<int> start(score.size(), 0), last(score.size(), 0);
    for (int r = 0; r <= T; ++r) {
        score[static_cast<std::size_t>(r) * S] = 0;
        start[static_cast<std::size_t>(r) * S] = r;
    }

    for (int r = 1; r <= T; ++r) {
        const int f = r - 1;
        const std::vector<float>& row = logProbs[begin + static_cast<std::size_t>(f)];
        const long long width = static_cast<long long>(row.size());
        const float blankEmission = blankId >= 0 && blankId < width ? row[static_cast<std::size_t>(blankId)] : 0.0f;
        const std::size_t prev = static_cast<std::size_t>(r - 1) * S;
        const std::size_t cur = static_cast<std::size_t>(r) * S;
        for (std::size_t s = 1; s < S; ++s) {
            const Symbol& sym = symbols[s];
            float emission;
            switch (sym.kind) {
            case SymbolKind::token:
                emission = sym.token >= 0 && sym.token < width ? row[static_cast<std::size_t>(sym.token)] : kUnreachable;
                break;
            case SymbolKind::blank: emission = blankEmission; break;
            default: emission = 0; break;
            }
            const float stay = score[prev + s];
            const float advance = score[prev + s - 1];
            const float skip = skips[s] ? score[prev + s - 2] : kUnreachable;
            float chosen;
            std::size_t from;
            if (stay >= advance) {
                if (stay >= skip) chosen = stay, from = s;
                else chosen = skip, from = s - 2;
            } else {
                if (advance >= skip) chosen = advance, from = s - 1;
                else chosen = skip, from = s - 2;
            }
            if (chosen <= kHalf) {
                score[cur + s] = kUnreachable;
                start[cur + s] = 0;
                last[cur + s] = 0;
                continue;
            }
            score[cur + s] = emission + chosen;
            start[cur + s] = from == 0 ? f : start[prev + from];
            last[cur + s] = sym.kind == SymbolKind::blank ? last[prev + from] : r;
        }
    }

    for (int r = 0; r <= T; ++r) {
        const std::size_t base = static_cast<std::size_t>(r) * S;
        for (int j = 1; j <= K; ++j) {
            const std::size_t tokenPos = base + static_cast<std::size_t>(2 * j - 1);
            const std::size_t blankPos = base + static_cast<std::size_t>(2 * j);
            const std::size_t pick = score[tokenPos] >= score[blankPos] ? tokenPos : blankPos;
            const std::size_t cell = static_cast<std::size_t>(r) * (K + 1) + static_cast<std::size_t>(j);
            tables.dpValues[cell] = score[pick];
            tables.backtrackValues[cell] = start[pick];
            tables.lastMatchValues[cell] = last[pick];
        }
    }
    return tables;
}

std::vector<Detection> ctcWordSpotMultiple(const LogProbMatrix& logProbs, const std::vector<int>& keywordTokens,
                                           float minScore, bool mergeOverlap, int blankId) {
    if (logProbs.empty() || keywordTokens.empty()) return {};
    const int T = static_cast<int>(logProbs.size());
    const int K = static_cast<int>(keywordTokens.size());
    if (T < K) return {};
    const Tables tables = fillDPTable(logProbs, keywordTokens, blankId);
    const int count = nonWildcardCount(keywordTokens);
    const float divisor = count > 0 ? static_cast<float>(count) : 1.0f;

    std::vector<Detection> reports;
    for (int r = K; r <= T; ++r) {
        const float cur = tables.dp(r, K) / divisor;
        const float prev = r > K ? tables.dp(r - 1, K) / divisor : kUnreachable;
        const float next = r < T ? tables.dp(r + 1, K) / divisor : kUnreachable;
        if (prev <= cur && next < cur && cur >= minScore)
            reports.push_back({cur, tables.backtrack(r, K), tables.lastMatch(r, K)});
    }
    if (!mergeOverlap) return reports;
    return mergeDetections(std::move(reports));
}

std::vector<Detection> mergeDetections(std::vector<Detection> reports) {
    if (reports.empty()) return reports;
    std::stable_sort(reports.begin(), reports.end(),
                     [](const Detection& a, const Detection& b) { return a.startFrame < b.startFrame; });
    std::vector<Detection> merged{reports.front()};
    for (std::size_t i = 1; i < reports.size(); ++i) {
        const Detection& next = reports[i];
        Detection& kept = merged.back();
        if (next.startFrame <= kept.endFrame) {
            Detection m;
            m.score = std::max(kept.score, next.score);
            m.startFrame = next.score > kept.score ? next.startFrame : kept.startFrame;
            m.endFrame = std::max(kept.endFrame, next.endFrame);
            kept = m;
        } else {
            merged.push_back(next);
        }
    }
    return merged;
}

}  // namespace sonorin::CtcDPAlgorithm

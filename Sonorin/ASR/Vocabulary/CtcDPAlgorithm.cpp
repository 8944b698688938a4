#include "Sonorin/ASR/Vocabulary/CtcDPAlgorithm.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "Sonorin/ASR/Vocabulary/CustomVocabulary.h"

namespace sonorin::CtcDPAlgorithm {

namespace {

constexpr float kF = std::numeric_limits<float>::max();
constexpr float kUnreachable = -kF;
constexpr float kHalf = -kF / 2;

enum class SymbolKind : unsigned char { token, blank, wildcard };

// The expanded keyword: a blank, then each token (or wildcard) followed by a blank; and
// for every position whether it may be entered by skipping the position before it.
struct Program {
    std::vector<SymbolKind> kind;
    std::vector<int> token;
    std::vector<unsigned char> skips;
    std::size_t size() const { return kind.size(); }
};

void build(Program& p, const std::vector<int>& keywordTokens) {
    p.kind.clear();
    p.token.clear();
    auto push = [&](SymbolKind kind, int token) {
        p.kind.push_back(kind);
        p.token.push_back(token);
    };
    push(SymbolKind::blank, 0);
    for (int t : keywordTokens) {
        if (t == ContextBiasingConstants::wildcardTokenId) push(SymbolKind::wildcard, 0);
        else push(SymbolKind::token, t);
        push(SymbolKind::blank, 0);
    }
    p.skips.assign(p.size(), 0);
    for (std::size_t s = 2; s < p.size(); ++s) {
        const SymbolKind here = p.kind[s], before = p.kind[s - 2];
        if (here == SymbolKind::token)
            p.skips[s] = before == SymbolKind::wildcard || (before == SymbolKind::token && p.token[s - 2] != p.token[s]);
        else if (here == SymbolKind::wildcard)
            p.skips[s] = before != SymbolKind::wildcard;
    }
}

Program program(const std::vector<int>& keywordTokens) {
    Program p;
    build(p, keywordTokens);
    return p;
}

// Buffers of one search, kept per thread so that searching term after term allocates
// nothing once they have grown.
struct Workspace {
    Program program;
    std::vector<float> floats;
    std::vector<std::uint64_t> marks;
    WholeKeyword column;
    std::vector<float> table;  // every row of a score-only pass
    std::size_t stride = 0;    // floats from one of its rows to the next
    std::vector<float> dp;     // its whole-keyword column
    std::vector<std::pair<std::size_t, int>> tokens;  // (position, id) of the keyword's tokens
};

Workspace& workspace() {
    thread_local Workspace w;
    return w;
}

// A start frame and a last-emission row packed in one word, moved together.
inline std::uint64_t pack(int start, int last) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(start)) << 32) | static_cast<std::uint32_t>(last);
}
inline int startOf(std::uint64_t v) { return static_cast<int>(static_cast<std::uint32_t>(v >> 32)); }
inline int lastOf(std::uint64_t v) { return static_cast<int>(static_cast<std::uint32_t>(v)); }

// The forward pass over T frames with two working rows. `emit(f, out)` writes the
// emission of every position s ≥ 1 in frame f; after each row r (0 to T)
// `sink(r, score, mark)` receives the working row.
template <class Emit, class Sink>
void runForward(const Program& p, int T, Emit&& emit, Sink&& sink, std::vector<float>& floats,
                std::vector<std::uint64_t>& marks) {
    const std::size_t S = p.size();
    // Two working rows of scores and of (start, last emission) marks, each with two
    // unreachable cells in front so that every position reads the two before it; the
    // emissions of the current frame.
    constexpr std::size_t pad = 2;
    floats.assign(3 * (S + pad), kUnreachable);
    marks.assign(2 * (S + pad), 0);
    float* prevScore = floats.data() + pad;
    float* curScore = prevScore + S + pad;
    float* emission = curScore + S + pad;
    std::uint64_t* prevMark = marks.data() + pad;
    std::uint64_t* curMark = prevMark + S + pad;
    const unsigned char* skipOK = p.skips.data();
    const SymbolKind* kind = p.kind.data();
    prevScore[0] = 0;
    sink(0, prevScore, prevMark);

    for (int r = 1; r <= T; ++r) {
        emit(r - 1, emission);
        // Position 0 is never recomputed: the match may begin after any number of frames.
        // Its start is the row, so advancing from it starts at frame r − 1.
        curScore[0] = 0;
        curMark[0] = pack(r, 0);
        const std::uint64_t emitted = static_cast<std::uint32_t>(r);
        for (std::size_t s = 1; s < S; ++s) {
            // Stay wins ties over advance and skip, advance wins ties over skip.
            const float stay = prevScore[s];
            const float advance = prevScore[s - 1];
            const float skip = skipOK[s] ? prevScore[s - 2] : kUnreachable;
            const bool takeAdvance = advance > stay;
            float chosen = takeAdvance ? advance : stay;
            std::uint64_t mark = takeAdvance ? prevMark[s - 1] : prevMark[s];
            const bool takeSkip = skip > chosen;
            chosen = takeSkip ? skip : chosen;
            mark = takeSkip ? prevMark[s - 2] : mark;
            const bool reachable = chosen > kHalf;
            // A token or wildcard emits in this row; a blank keeps its predecessor's.
            mark = kind[s] == SymbolKind::blank ? mark : ((mark & 0xFFFFFFFF00000000ull) | emitted);
            curScore[s] = reachable ? emission[s] + chosen : kUnreachable;
            curMark[s] = reachable ? mark : 0;
        }
        sink(r, curScore, curMark);
        std::swap(prevScore, curScore);
        std::swap(prevMark, curMark);
    }
}

// The span that the marked pass would carry into cell (r, s), traced back through the
// stored rows of a score-only pass with the same choices (stay over advance over skip;
// a cell whose best predecessor is unreachable carries no span). Walking back, the first
// token or wildcard met is the last emission; reaching position 0 at row ρ gives the
// start ρ.
std::pair<int, int> traceBack(const Program& p, const float* table, std::size_t stride, int r, std::size_t s) {
    int last = 0;
    for (;;) {
        if (s == 0) return {r, last};
        if (r == 0) return {0, last};
        const float* prev = table + static_cast<std::size_t>(r - 1) * stride;
        const float stay = prev[s];
        const float advance = prev[s - 1];
        const float skip = p.skips[s] ? prev[s - 2] : kUnreachable;
        float chosen = advance > stay ? advance : stay;
        std::size_t from = advance > stay ? s - 1 : s;
        if (skip > chosen) {
            chosen = skip;
            from = s - 2;
        }
        if (!(chosen > kHalf)) return {0, last};
        if (last == 0 && p.kind[s] != SymbolKind::blank) last = r;
        s = from;
        --r;
    }
}

// Emissions straight from the rows: a token outside its row is unreachable, a blank
// outside it costs nothing, a wildcard costs nothing.
auto rowEmissions(const LogProbMatrix& logProbs, std::size_t begin, const Program& p, int blankId) {
    return [&logProbs, begin, &p, blankId](int f, float* out) {
        const std::vector<float>& row = logProbs[begin + static_cast<std::size_t>(f)];
        const long long width = static_cast<long long>(row.size());
        const float blank = blankId >= 0 && blankId < width ? row[static_cast<std::size_t>(blankId)] : 0.0f;
        for (std::size_t s = 1; s < p.size(); ++s) {
            switch (p.kind[s]) {
            case SymbolKind::token: {
                const int x = p.token[s];
                out[s] = x >= 0 && x < width ? row[static_cast<std::size_t>(x)] : kUnreachable;
                break;
            }
            case SymbolKind::blank: out[s] = blank; break;
            case SymbolKind::wildcard: out[s] = 0.0f; break;
            }
        }
    };
}

// Column `j` of the result tables from a working row: the token position 2j − 1 or the
// blank after it, whichever scores higher (the token on a tie).
inline std::size_t projected(const float* score, int j) {
    const std::size_t tokenPos = static_cast<std::size_t>(2 * j - 1);
    return score[tokenPos] >= score[tokenPos + 1] ? tokenPos : tokenPos + 1;
}

template <class Emit>
void lastColumn(const Program& p, int T, int K, Emit&& emit, Workspace& w) {
    WholeKeyword& column = w.column;
    const std::size_t rows = static_cast<std::size_t>(T) + 1;
    column.dp.assign(rows, K == 0 ? 0.0f : kUnreachable);
    column.backtrack.assign(rows, 0);
    column.lastMatch.assign(rows, 0);
    if (K == 0) return;
    runForward(
        p, T, emit,
        [&](int r, const float* score, const std::uint64_t* mark) {
            const std::size_t pick = projected(score, K);
            column.dp[static_cast<std::size_t>(r)] = score[pick];
            column.backtrack[static_cast<std::size_t>(r)] = startOf(mark[pick]);
            column.lastMatch[static_cast<std::size_t>(r)] = lastOf(mark[pick]);
        },
        w.floats, w.marks);
}

// Four floats that the compiler keeps in one vector register.
using Lanes = float __attribute__((vector_size(4 * sizeof(float))));
constexpr std::size_t kLanes = 4;
inline Lanes loadLanes(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeLanes(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
// std::max lane by lane, NaN included.
inline Lanes maxLanes(Lanes a, Lanes b) { return a < b ? b : a; }

// The whole keyword's score per row from a pass that keeps scores only, every row of
// them in `w.table`, so that spans can be traced back where they are needed. The scores
// are the marked pass's: its tie rules decide spans only. Positions are computed four at
// a time; a skip that is not allowed adds −∞, so that no choice branches. A row has two
// unreachable cells in front and is rounded up to whole groups of four: the cells past
// the keyword only ever feed cells past it.
void scoreTable(const LogProbMatrix& logProbs, const Program& p, int T, int K, int blankId, Workspace& w) {
    const std::size_t S = p.size();
    const std::size_t width = 1 + (S - 1 + kLanes - 1) / kLanes * kLanes;
    const std::size_t stride = 2 + width;
    w.stride = stride;
    w.table.assign((static_cast<std::size_t>(T) + 1) * stride, kUnreachable);
    w.dp.resize(static_cast<std::size_t>(T) + 1);
    // Every frame's emissions first: their reads from the wide rows do not wait on one
    // another, and the pass below then reads a small table.
    w.floats.assign((static_cast<std::size_t>(T) + 1) * width, 0.0f);
    float* const penalty = w.floats.data();
    for (std::size_t s = 0; s < width; ++s)
        penalty[s] = s < S && p.skips[s] ? 0.0f : -std::numeric_limits<float>::infinity();
    // The emissions of rowEmissions, position kinds sorted out once: blanks everywhere,
    // then wildcards (free) and tokens (unreachable outside their row) on top.
    std::vector<std::pair<std::size_t, int>>& tokens = w.tokens;
    tokens.clear();
    std::uint32_t highest = 0;
    bool negative = false;
    for (std::size_t s = 1; s < S; ++s) {
        if (p.kind[s] != SymbolKind::token) continue;
        tokens.emplace_back(s, p.token[s]);
        negative = negative || p.token[s] < 0;
        highest = std::max(highest, static_cast<std::uint32_t>(std::max(p.token[s], 0)));
    }
    for (int f = 0; f < T; ++f) {
        const std::vector<float>& source = logProbs[static_cast<std::size_t>(f)];
        const float* const values = source.data();
        const std::size_t n = source.size();
        float* const out = penalty + width + static_cast<std::size_t>(f) * width;
        const float blank = blankId >= 0 && static_cast<std::size_t>(blankId) < n ? values[blankId] : 0.0f;
        for (std::size_t s = 1; s < S; ++s) out[s] = p.kind[s] == SymbolKind::wildcard ? 0.0f : blank;
        if (!negative && highest < n) {
            for (const auto& [position, id] : tokens) out[position] = values[id];
        } else {
            for (const auto& [position, id] : tokens)
                out[position] = id >= 0 && static_cast<std::size_t>(id) < n ? values[id] : kUnreachable;
        }
    }
    const Lanes half{kHalf, kHalf, kHalf, kHalf};
    const Lanes unreachable{kUnreachable, kUnreachable, kUnreachable, kUnreachable};
    float* row = w.table.data() + 2;
    row[0] = 0;
    w.dp[0] = row[projected(row, K)];
    for (int r = 1; r <= T; ++r) {
        const float* const prev = row;
        const float* const emission = penalty + static_cast<std::size_t>(r) * width;
        row += stride;
        row[0] = 0;
        for (std::size_t s = 1; s < width; s += kLanes) {
            Lanes chosen = maxLanes(loadLanes(prev + s), loadLanes(prev + s - 1));
            chosen = maxLanes(chosen, loadLanes(prev + s - 2) + loadLanes(penalty + s));
            storeLanes(row + s, chosen > half ? loadLanes(emission + s) + chosen : unreachable);
        }
        w.dp[static_cast<std::size_t>(r)] = row[projected(row, K)];
    }
}

// The local peaks of the whole keyword's normalised score at or above the threshold,
// each with its span traced back.
std::vector<Detection> peaks(const Workspace& w, int T, const std::vector<int>& keywordTokens, float minScore,
                             bool mergeOverlap) {
    const int K = static_cast<int>(keywordTokens.size());
    const int count = nonWildcardCount(keywordTokens);
    const float divisor = count > 0 ? static_cast<float>(count) : 1.0f;
    const std::size_t stride = w.stride;
    const float* const table = w.table.data() + 2;
    // Each row's score per token, divided once, in a window of three rows.
    std::vector<Detection> reports;
    float prev = kUnreachable;
    float cur = w.dp[static_cast<std::size_t>(K)] / divisor;
    for (int r = K; r <= T; ++r) {
        const std::size_t i = static_cast<std::size_t>(r);
        const float next = r < T ? w.dp[i + 1] / divisor : kUnreachable;
        if (prev <= cur && next < cur && cur >= minScore) {
            const auto [start, last] = traceBack(w.program, table, stride, r, projected(table + i * stride, K));
            reports.push_back({cur, start, last});
        }
        prev = cur;
        cur = next;
    }
    if (!mergeOverlap) return reports;
    return mergeDetections(std::move(reports));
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
    const Program p = program(keywordTokens);
    std::vector<float> floats;
    std::vector<std::uint64_t> marks;
    runForward(
        p, T, rowEmissions(logProbs, begin, p, blankId),
        [&](int r, const float* score, const std::uint64_t* mark) {
            for (int j = 1; j <= K; ++j) {
                const std::size_t pick = projected(score, j);
                const std::size_t cell = static_cast<std::size_t>(r) * (K + 1) + static_cast<std::size_t>(j);
                tables.dpValues[cell] = score[pick];
                tables.backtrackValues[cell] = startOf(mark[pick]);
                tables.lastMatchValues[cell] = lastOf(mark[pick]);
            }
        },
        floats, marks);
    return tables;
}

WholeKeyword wholeKeyword(const LogProbMatrix& logProbs, std::size_t begin, std::size_t end,
                          const std::vector<int>& keywordTokens, int blankId) {
    end = std::min(end, logProbs.size());
    begin = std::min(begin, end);
    Workspace& w = workspace();
    build(w.program, keywordTokens);
    lastColumn(w.program, static_cast<int>(end - begin), static_cast<int>(keywordTokens.size()),
               rowEmissions(logProbs, begin, w.program, blankId), w);
    return w.column;
}

std::vector<Detection> ctcWordSpotMultiple(const LogProbMatrix& logProbs, const std::vector<int>& keywordTokens,
                                           float minScore, bool mergeOverlap, int blankId) {
    if (logProbs.empty() || keywordTokens.empty()) return {};
    const int T = static_cast<int>(logProbs.size());
    if (T < static_cast<int>(keywordTokens.size())) return {};
    Workspace& w = workspace();
    build(w.program, keywordTokens);
    scoreTable(logProbs, w.program, T, static_cast<int>(keywordTokens.size()), blankId, w);
    return peaks(w, T, keywordTokens, minScore, mergeOverlap);
}

std::vector<Detection> mergeDetections(std::vector<Detection> reports) {
    if (reports.size() < 2) return reports;
    auto byStart = [](const Detection& a, const Detection& b) { return a.startFrame < b.startFrame; };
    if (!std::is_sorted(reports.begin(), reports.end(), byStart))
        std::stable_sort(reports.begin(), reports.end(), byStart);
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

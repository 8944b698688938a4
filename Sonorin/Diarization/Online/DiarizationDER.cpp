/*
 * Computes the diarization error rate on a frame grid. Each annotation's speakers are numbered by
 * first appearance and turned into per-frame flags. Frame overlaps are then counted for each
 * hypothesis–reference pair, and hungarianSolve matches the speakers on a square cost matrix built
 * from those counts. The collar mask drops frames around reference boundaries, and each remaining
 * frame adds its miss, false alarm and confusion. Frame counts become seconds by multiplying by
 * the frame step.
 */
#include "Sonorin/Diarization/Online/DiarizationDER.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace sonorin::DiarizationDER {

// Potentials u (rows) and v (columns) are 1-based, with column 0 as a sentinel. p[j] is the row
// holding column j, and way[] stores the augmenting path. The running time is O(n³).
std::vector<int> hungarianSolve(const std::vector<std::int64_t>& a, int n) {
    if (n <= 0) return {};
    // INF sits below the int64 maximum to leave room for potential arithmetic, so costs must stay
    // far below it.
    const std::int64_t INF = (std::int64_t(1) << 61) - 1;
    std::vector<std::int64_t> u(n + 1, 0), v(n + 1, 0);
    std::vector<int> p(n + 1, 0), way(n + 1, 0);
    std::vector<std::int64_t> minv(n + 1);
    std::vector<char> used(n + 1);
    for (int i = 1; i <= n; ++i) {
        // Each new row is placed by growing a shortest augmenting path from sentinel column 0.
        p[0] = i;
        int j0 = 0;
        std::fill(minv.begin(), minv.end(), INF);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            int i0 = p[j0];
            std::int64_t delta = INF;
            int j1 = 0;
            for (int j = 1; j <= n; ++j) {
                if (used[j]) continue;
                std::int64_t cur = a[static_cast<std::size_t>(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting the potentials by delta keeps reduced costs non-negative and makes column
            // j1 tight.
            for (int j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks back along way[], shifting each column's row, which assigns the new row and frees
        // no other.
        do {
            int j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int> result(n, -1);
    for (int j = 1; j <= n; ++j)
        if (p[j] != 0) result[p[j] - 1] = j - 1;
    return result;
}

namespace {
struct Indexed {
    std::vector<std::string> labels;
    std::vector<int> indexOfSegment;
};

Indexed indexSpeakers(const std::vector<DERSpeakerSegment>& segments) {
    Indexed out;
    std::unordered_map<std::string, int> index;
    for (const auto& s : segments) {
        // emplace keeps the first index for a repeated label, so each speaker index follows the
        // order of first appearance.
        auto [it, inserted] = index.emplace(s.speaker, static_cast<int>(out.labels.size()));
        if (inserted) out.labels.push_back(s.speaker);
        out.indexOfSegment.push_back(it->second);
    }
    return out;
}

// Frames active per speaker, as flags frame-major (F × count).
std::vector<std::uint8_t> activity(const std::vector<DERSpeakerSegment>& segments, const Indexed& idx,
                                   std::int64_t F, double frameStep) {
    std::size_t count = idx.labels.size();
    std::vector<std::uint8_t> grid(static_cast<std::size_t>(F) * count, 0);
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const auto& s = segments[k];
        if (!(s.start < s.end) || !std::isfinite(s.start) || !std::isfinite(s.end)) continue;
        // For example, with step 0.01 a segment from 0.013 to 0.027 gives first = ceil(0.8) = 1
        // and last = ceil(2.2) = 3, so frames 1 and 2 are marked.
        std::int64_t first = static_cast<std::int64_t>(std::ceil(s.start / frameStep - 0.5));
        std::int64_t last = static_cast<std::int64_t>(std::ceil(s.end / frameStep - 0.5));
        first = std::max<std::int64_t>(first, 0);
        // Clamping to [0, F) keeps times off the grid from writing outside it.
        last = std::min<std::int64_t>(last, F);
        for (std::int64_t f = first; f < last; ++f)
            grid[static_cast<std::size_t>(f) * count + static_cast<std::size_t>(idx.indexOfSegment[k])] = 1;
    }
    return grid;
}

std::vector<std::uint8_t> collarMask(const std::vector<DERSpeakerSegment>& ref, std::int64_t F, double frameStep,
                                     double collar) {
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(F), 1);
    if (!(collar > 0)) return mask;
    auto exclude = [&](double b) {
        // For example, boundary 1.0 with collar 0.5 and step 0.1 excludes frames floor(7.5) = 7 up
        // to but not including ceil(12.5) = 13.
        std::int64_t from = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor((b - collar / 2) / frameStep)), 0);
        std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil((b + collar / 2) / frameStep)), F);
        for (std::int64_t f = from; f < to; ++f) mask[static_cast<std::size_t>(f)] = 0;
    };
    for (const auto& s : ref) {
        if (!(s.start < s.end) || !std::isfinite(s.start) || !std::isfinite(s.end)) continue;
        exclude(s.start);
        exclude(s.end);
    }
    return mask;
}
}  // namespace

DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar) {
    DERResult result;
    // Invalid parameters return the default result, all zeros with an empty mapping.
    if (!(frameStep > 0) || !std::isfinite(frameStep) || !(collar >= 0) || !std::isfinite(collar)) return result;
    Indexed r = indexSpeakers(ref);
    Indexed h = indexSpeakers(hyp);
    const std::size_t R = r.labels.size(), H = h.labels.size();
    double maxEnd = 0;
    for (const auto* list : {&ref, &hyp})
        for (const auto& s : *list)
            if (std::isfinite(s.end)) maxEnd = std::max(maxEnd, s.end);
    // When neither annotation has a segment, the result is all zeros.
    if (R == 0 && H == 0) return result;
    // The grid ends one frame past the latest finite end; for example, an end of 2.0 s with step
    // 0.5 gives 5 frames.
    const std::int64_t F = static_cast<std::int64_t>(std::ceil(maxEnd / frameStep)) + 1;
    auto refGrid = activity(ref, r, F, frameStep);
    auto hypGrid = activity(hyp, h, F, frameStep);

    // overlap is H × R and counts the frames where a hypothesis speaker and a reference speaker
    // are both active.
    std::vector<std::int64_t> overlap(H * R, 0);
    std::vector<int> activeRef, activeHyp;
    for (std::int64_t f = 0; f < F; ++f) {
        activeRef.clear();
        activeHyp.clear();
        for (std::size_t i = 0; i < R; ++i)
            if (refGrid[static_cast<std::size_t>(f) * R + i]) activeRef.push_back(static_cast<int>(i));
        for (std::size_t j = 0; j < H; ++j)
            if (hypGrid[static_cast<std::size_t>(f) * H + j]) activeHyp.push_back(static_cast<int>(j));
        for (int hh : activeHyp)
            for (int rr : activeRef) overlap[static_cast<std::size_t>(hh) * R + static_cast<std::size_t>(rr)] += 1;
    }

    std::vector<int> matchOf(H, -1);
    // Padding to N × N with cost M, which means zero overlap, lets unequal speaker counts be
    // solved; the padded rows or columns absorb the surplus.
    const std::size_t N = std::max(H, R);
    if (N > 0) {
        std::int64_t M = 0;
        for (auto o : overlap) M = std::max(M, o);
        std::vector<std::int64_t> cost(N * N, M);
        for (std::size_t hh = 0; hh < H; ++hh)
            for (std::size_t rr = 0; rr < R; ++rr) cost[hh * N + rr] = M - overlap[hh * R + rr];
        auto assignment = hungarianSolve(cost, static_cast<int>(N));
        for (std::size_t hh = 0; hh < H; ++hh) {
            int col = assignment[hh];
            // Assignments to padded columns, or with zero overlap, are dropped, leaving that
            // hypothesis speaker unmapped.
            if (col >= 0 && static_cast<std::size_t>(col) < R &&
                overlap[hh * R + static_cast<std::size_t>(col)] > 0)
                matchOf[hh] = col;
        }
    }

    auto mask = collarMask(ref, F, frameStep, collar);
    std::int64_t miss = 0, fa = 0, conf = 0, total = 0;
    for (std::int64_t f = 0; f < F; ++f) {
        // Frames inside the collar count toward nothing, not even total reference speech.
        if (!mask[static_cast<std::size_t>(f)]) continue;
        const std::uint8_t* rf = refGrid.data() + static_cast<std::size_t>(f) * R;
        const std::uint8_t* hf = hypGrid.data() + static_cast<std::size_t>(f) * H;
        std::int64_t nR = 0, nH = 0, correct = 0;
        for (std::size_t i = 0; i < R; ++i) nR += rf[i];
        for (std::size_t j = 0; j < H; ++j) {
            if (!hf[j]) continue;
            ++nH;
            if (matchOf[j] >= 0 && rf[matchOf[j]]) ++correct;
        }
        // Surplus reference speakers are misses, surplus hypothesis speakers are false alarms, and
        // paired speakers not on their matched reference are confusion. For example, reference {A,
        // B} against hypothesis {x} matched to A gives miss 1, false alarm 0 and confusion 0.
        miss += std::max<std::int64_t>(nR - nH, 0);
        fa += std::max<std::int64_t>(nH - nR, 0);
        conf += std::min(nR, nH) - correct;
        total += nR;
    }
    result.miss = static_cast<double>(miss) * frameStep;
    result.falseAlarm = static_cast<double>(fa) * frameStep;
    result.confusion = static_cast<double>(conf) * frameStep;
    result.totalRefSpeech = static_cast<double>(total) * frameStep;
    // With no reference speech, the DER is 0 even when there are false alarms.
    result.der = result.totalRefSpeech > 0
                     ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech
                     : 0.0;
    for (std::size_t hh = 0; hh < H; ++hh)
        if (matchOf[hh] >= 0) result.mapping[h.labels[hh]] = r.labels[static_cast<std::size_t>(matchOf[hh])];
    return result;
}

}  // namespace sonorin::DiarizationDER

std::size_t std::hash<sonorin::DERSpeakerSegment>::operator()(const sonorin::DERSpeakerSegment& s) const noexcept {
    // Adding 0.0 turns −0 into +0 and leaves every other value as it is.
    std::size_t h = std::hash<std::string>{}(s.speaker);
    // Each time is folded in with the boost-style hash_combine mix.
    for (double v : {s.start + 0.0, s.end + 0.0})
        h ^= std::hash<double>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

// Chunk geometry of long recordings: chunk length, stride, left context and the two
// start rules (regular and silence-aligned).
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Sonorin/ASR/Offline/ChunkProcessor.h"

namespace sonorin {

namespace {

// Plans where each chunk of a long recording starts. chunkLayout takes the model window, subtracts
// the left context and one mel hop, rounds the result to 1280-sample frames to get the chunk
// length, and gets the stride from strideSamples. regularChunkStarts lays starts on that fixed
// stride. silenceAlignedChunkStarts instead moves each start to a quiet frame boundary, reading
// audio through windowEnergy, and decides for each chunk whether to use a warm-up prefix. The
// file-local Search type collects the candidate energies of one boundary search.
constexpr int kMelHop = 160;          // samples per mel frame
constexpr int kMinimumOverlap = 7680;  // six frames shared with the previous chunk

long long roundDownToFrames(long long samples) { return samples / kFrameSamples * kFrameSamples; }

}  // namespace

int ChunkProcessor::strideSamples(int chunkSamples) const {
    // A non-finite or negative overlap is read as no overlap (NaN) or as large as allowed.
    double wanted = overlapSeconds * 16000.0;
    if (!(wanted > 0)) wanted = 0;
    wanted = std::min(wanted, static_cast<double>(std::numeric_limits<int>::max()));
    const long long overlap = static_cast<long long>(wanted);
    // The overlap is capped at half the chunk, so the stride stays at least half a chunk. With
    // chunk 238080 and the default 2.0 s, the overlap is 32000 (25 frames) and the stride is
    // 206080 (161 frames).
    const long long overlapSamples = roundDownToFrames(std::min<long long>(chunkSamples / 2, overlap));
    return static_cast<int>(roundDownToFrames(std::max<long long>(chunkSamples - overlapSamples, kFrameSamples)));
}

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                        std::optional<AsrModelVersion> modelVersion) const {
    ChunkLayout layout;
    const int context = melChunkContext ? melContextSamples : 0;
    // With the 240000-sample window and 1280 samples of context, 240000 − 1280 − 160 = 238560,
    // which rounds down to 238080 (186 frames). Without context the chunk is 239360.
    layout.chunkSamples = static_cast<int>(
        roundDownToFrames(std::max<long long>(static_cast<long long>(ASRConstants::maxModelSamples) - context - kMelHop,
                                              kFrameSamples)));
    layout.warmupPrefixSamples =
        (!melChunkContext && modelVersion == AsrModelVersion::v3) ? noMelWarmupPrefixFrames * kFrameSamples : 0;
    layout.strideSamples = strideSamples(layout.chunkSamples);
    layout.melContextSamples = context;
    return layout;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(int stride) const {
    // The first start is always 0, even for an empty recording. For example, 500000 samples with
    // stride 206080 give starts 0, 206080 and 412160.
    std::vector<ChunkStartDecision> starts{{0, false}};
    for (long long k = 1; k * stride < totalSamples; ++k) starts.push_back({static_cast<int>(k * stride), false});
    return starts;
}

float ChunkProcessor::windowEnergy(int start, int end) const {
    start = std::max(start, 0);
    end = std::min(end, totalSamples);
    if (end <= start) return 0.0f;
    std::vector<float> window(static_cast<std::size_t>(end - start), 0.0f);
    sampleSource->copySamples(window, start, end - start);
    float sum = 0.0f;
    for (float s : window) sum += s * s;
    return sum / static_cast<float>(window.size());
}

float ChunkProcessor::boundaryEnergyScore(int center, int halfWindowSamples) const {
    return windowEnergy(center - halfWindowSamples, center + halfWindowSamples);
}

// Returns true as soon as a 20 ms window within 0.2 s of position has an RMS of at least 0.003, or
// when the scan reaches the end of the recording. It returns false only after all ten windows are
// quieter than that.
bool ChunkProcessor::shouldUseWarmupPrefix(int position) const {
    constexpr int kWindow = 320;  // 20 ms
    constexpr int kSpan = 3200;   // 0.2 s
    int scanned = 0;
    while (true) {
        const long long at = static_cast<long long>(position) + scanned;
        if (at >= totalSamples) return true;
        const int length = static_cast<int>(std::min<long long>(kWindow, totalSamples - at));
        const float rms = std::sqrt(windowEnergy(static_cast<int>(at), static_cast<int>(at) + length));
        if (rms >= 0.003f) return true;
        scanned += length;
        if (scanned >= kSpan) return false;
    }
}

namespace {

// Holds the result of one boundary search: the quietest candidate (the fallback when no candidate
// qualified), its energy, and every candidate's energy in scan order.
struct Search {
    int best = 0;
    float bestEnergy = std::numeric_limits<float>::max();
    std::vector<float> energies;

    float median() const {
        std::vector<float> sorted = energies;
        std::sort(sorted.begin(), sorted.end());
        // Takes the upper median for even counts, so sizes 4 and 5 both pick index 2.
        return sorted[sorted.size() / 2];
    }
    // The search is taken when its quietest candidate is far enough below the median.
    bool accepts(float factor) const {
        if (energies.empty()) return false;
        const float m = median();
        // With median 0.01 and factor 0.05 the best candidate must be at most 0.0005. With median
        // 0, only a candidate of exactly zero energy passes.
        return m > 0 ? bestEnergy <= factor * m : bestEnergy <= 0;
    }
};

}  // namespace

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(int chunkSamples, int stride,
                                                                                         bool canUseWarmupPrefix) const {
    std::vector<ChunkStartDecision> starts{{0, false}};
    long long previous = 0;
    long long target = stride;
    // This is the frame holding the last sample: 1280 samples give 0 and 1281 give 1. The value −1
    // for an empty recording makes every search range empty.
    const long long lastFrame = totalSamples > 0 ? (static_cast<long long>(totalSamples) - 1) / kFrameSamples : -1;

    // Candidates are frame boundaries within reach frames of targetFrame that lie strictly after
    // previous and at or before latest. Each is scored over one frame on either side, and the
    // strict < keeps the earliest of equal energies.
    auto search = [&](long long targetFrame, long long reach, long long latest, long long fallback) {
        Search s;
        s.best = static_cast<int>(fallback);
        for (long long k = std::max<long long>(targetFrame - reach, 1); k <= std::min(targetFrame + reach, lastFrame); ++k) {
            const long long c = k * kFrameSamples;
            if (!(previous < c && c <= latest)) continue;
            const float e = windowEnergy(static_cast<int>(std::max<long long>(c - kFrameSamples, 0)),
                                         static_cast<int>(std::min<long long>(c + kFrameSamples, totalSamples)));
            s.energies.push_back(e);
            if (e < s.bestEnergy) {
                s.bestEnergy = e;
                s.best = static_cast<int>(c);
            }
        }
        return s;
    };

    while (target < totalSamples) {
        const long long targetFrame = target / kFrameSamples;
        const long long earliest = previous + kFrameSamples;
        // Keeps at least six frames of overlap with the previous chunk. For example, previous 0
        // and chunk 238080 give latest 230400, and target 206080 gives fallback 206080.
        const long long latest = previous + chunkSamples - kMinimumOverlap;
        const long long fallback = std::min(latest, std::max(targetFrame * kFrameSamples, earliest));

        long long position = fallback;
        bool useWarmup = false;
        // Tries ±50 frames at 5 % of the median first. The narrow ±6-frame search at 35 % runs
        // only if that fails, and it never uses warm-up.
        const Search wide = search(targetFrame, 50, latest, fallback);
        if (wide.accepts(0.05f)) {
            position = wide.best;
            useWarmup = canUseWarmupPrefix && shouldUseWarmupPrefix(wide.best);
            const float median = wide.median();
            // Applies when the wide pick lies before the regular position, wants warm-up, and the
            // next chunk's latest start is inside the recording. If both the regular position and
            // that later boundary are louder than 0.8 × median, the regular position is used
            // without warm-up.
            if (median > 0 && useWarmup && wide.best < fallback && wide.best + chunkSamples - kMinimumOverlap < totalSamples) {
                const float s = boundaryEnergyScore(static_cast<int>(fallback), kFrameSamples);
                const float r = boundaryEnergyScore(wide.best + chunkSamples - kMinimumOverlap, kFrameSamples);
                const float threshold = 0.8f * median;
                if (s > threshold && r > threshold) {
                    position = fallback;
                    useWarmup = false;
                }
            }
        } else {
            const Search narrow = search(targetFrame, 6, latest, fallback);
            position = narrow.accepts(0.35f) ? narrow.best : fallback;
            useWarmup = false;
        }

        // Keeps starts increasing. Otherwise previous + stride is used, clamped to the recording
        // length.
        const long long start =
            position > previous ? position : std::min<long long>(totalSamples, previous + stride);
        starts.push_back({static_cast<int>(start), useWarmup});
        previous = start;
        target += stride;
    }
    return starts;
}

}  // namespace sonorin

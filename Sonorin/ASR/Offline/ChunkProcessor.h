#pragma once
// Decoding of recordings longer than one model window (240000 samples): the chunk
// layout with regular or silence-aligned starts, parallel decoding of the chunks on
// worker copies of the recogniser that share one loaded model set, merging of the
// chunk token lists at their overlaps, and the alternative dual-decode arbitration.
//
// Positions are sample indices at 16 kHz; chunk boundaries fall on encoder frames of
// 1280 samples; token timestamps are encoder frames from the start of the recording.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Sonorin/ASR/Offline/AsrModels.h"
#include "Sonorin/ASR/Offline/Vocabulary.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/AudioSampleSource.h"
#include "Sonorin/Shared/Language.h"

namespace sonorin {

class AsrManager;

// Samples per encoder frame, and the most samples one model window takes.
inline constexpr int kFrameSamples = ASRConstants::samplesPerEncoderFrame;
inline constexpr int kMaxModelSamples = ASRConstants::maxModelSamples;

// One decoded token on the recording's time line.
struct TimedToken {
    int token = 0;
    int timestamp = 0;  // global encoder frame
    float confidence = 0;
    int duration = 0;  // encoder frames
    bool operator==(const TimedToken&) const = default;
};

class ChunkProcessor {
public:
    struct ChunkStartDecision {
        int start = 0;
        bool useWarmupPrefix = false;
        bool operator==(const ChunkStartDecision&) const = default;
    };

    struct ChunkLayout {
        int chunkSamples = 0;
        int strideSamples = 0;
        int melContextSamples = 0;
        int warmupPrefixSamples = 0;
        bool operator==(const ChunkLayout&) const = default;
    };

    struct IndexedToken {
        int index = 0;
        TimedToken token;
        double start = 0;
        double end = 0;
    };

    // Receives the completed fraction, 0...1, on the thread running process().
    using ProgressHandler = std::function<void(double)>;
    // Token ids that may start a seam; absent for an empty vocabulary.
    using SpliceSafeIds = std::optional<std::unordered_set<int>>;

    // Built with named fields, e.g. ChunkProcessor{.sampleSource = s, .totalSamples = n};
    // the others default to the values every recogniser uses.

    // Random access to the recording.
    std::shared_ptr<const AudioSampleSource> sampleSource = nullptr;
    // Samples in the recording (the source's sampleCount).
    int totalSamples = 0;
    AppLogger logger = AppLogger("ChunkProcessor");
    // Wanted overlap between consecutive chunks.
    double overlapSeconds = 2.0;
    // Left context given to every chunk after the first when mel-chunk context is on.
    int melContextSamples = 1280;
    // Length of the warm-up prefix used when mel-chunk context is off.
    int noMelWarmupPrefixFrames = 0;

    // ---- decoding

    // Decodes the whole source on up to `parallelChunkConcurrency` workers (the manager
    // and worker copies of it), each chunk with a fresh decoder state, merges the chunks
    // and builds the result through the manager. The first error (a read, a chunk, a
    // cancellation through `stop`) stops the other chunks and is rethrown once all of
    // them have ended.
    ASRResult process(AsrManager& manager, platform::MonotonicTime startTime, const ProgressHandler& progressHandler,
                      std::optional<Language> language, std::stop_token stop = {}) const;

    // Decodes the first chunk positions under three start plans, logs the comparison
    // ("[dual-decode probe] …"), chooses a plan and decodes the rest with it, one window
    // at a time on the first worker (or `manager` when there is none).
    ASRResult processWithDualDecodeArbitration(AsrManager& manager, const std::vector<AsrManager*>& workers,
                                               int decoderLayers, int maxModelSamples,
                                               std::optional<AsrModelVersion> modelVersion,
                                               platform::MonotonicTime startTime,
                                               const ProgressHandler& progressHandler,
                                               std::optional<Language> language, std::stop_token stop = {}) const;

    // ---- layout and starts

    // chunk − min(chunk / 2, overlap) rounded down to frames, at least 1280.
    int strideSamples(int chunkSamples) const;
    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    std::vector<ChunkStartDecision> regularChunkStarts(int strideSamples) const;
    // Each start moved to the quietest frame boundary near its regular position; the
    // sample source's errors pass on.
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(int chunkSamples, int strideSamples,
                                                              bool canUseWarmupPrefix) const;

    // ---- merging

    static SpliceSafeIds spliceSafeTokenIds(const Vocabulary& vocabulary);
    // Not empty, and starting with U+2581 or a space, or made only of punctuation and
    // symbol characters.
    static bool isSpliceSafePiece(std::string_view piece);
    // Joins the list built so far with the next chunk's list at their overlap.
    std::vector<TimedToken> mergeChunks(const std::vector<TimedToken>& left, const std::vector<TimedToken>& right,
                                        const SpliceSafeIds& spliceSafeIds) const;

private:
    // Mean of the squared samples of [start, end) clipped to the recording; 0 when empty.
    float windowEnergy(int start, int end) const;
    bool shouldUseWarmupPrefix(int position) const;
    float boundaryEnergyScore(int center, int halfWindowSamples) const;
    std::vector<TimedToken> mergeUsingMatches(const std::vector<std::pair<int, int>>& matches,
                                              const std::vector<IndexedToken>& overlapLeft,
                                              const std::vector<IndexedToken>& overlapRight,
                                              const std::vector<TimedToken>& left,
                                              const std::vector<TimedToken>& right,
                                              const SpliceSafeIds& spliceSafeIds) const;
};

}  // namespace sonorin

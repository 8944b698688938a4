#pragma once
// The last offline stage: window-level segmentation and clusters become timed speaker
// turns on one global frame grid, merged across short gaps, filtered by duration and
// optionally made non-overlapping; and the speaker database of the turns.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Sonorin/Diarization/Offline/OfflineDiarizerConfig.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerTypes.h"
#include "Sonorin/Diarization/Online/DiarizationTypes.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

struct OfflineReconstruction {
    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineReconstruction"};

    // `hardClusters`: per window, the global cluster of each local speaker (negative: none).
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids) const;
    static std::map<std::string, std::vector<float>> buildSpeakerDatabase(
        const std::vector<TimedSpeakerSegment>& segments);

    // The steps of buildSegments after the grid, exposed for their own tests.
    static std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                          double gapThreshold);
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;
};

}  // namespace sonorin

#pragma once
// Sliding-window powerset segmentation of a whole recording: windows every step, batches
// of up to 32 windows per prediction, log-softmax per frame, and per frame the local
// speakers (up to three) of the winning class. Each window is handed to a handler as
// soon as it is decoded.
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "Platform/Log/Log.h"
#include "Platform/ML/Model.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerConfig.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerTypes.h"
#include "Sonorin/Shared/ANEMemory.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AudioSampleSource.h"

namespace sonorin {

class OfflineSegmentationProcessor {
public:
    using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

    OfflineSegmentationProcessor();

    // The segmentation of every window; the handler (if any) is called once per window
    // in order, on this thread, until it answers stop. Throws OfflineDiarizationError
    // (noSpeechDetected for an empty source, processingFailed for unusable outputs),
    // CancellationError at the cancellation points, and pool, source and model errors
    // unchanged.
    SegmentationOutput process(const AudioSampleSource& audioSource, const platform::ml::Model& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                               std::stop_token stop = {}) const;

    // Powerset class → local speakers.
    static const std::vector<std::vector<int>>& powerset();

    // "[Profiling] " + message + a line feed on standard error.
    static void emitProfileLog(const std::string& message);

private:
    AppLogger logger_{"OfflineSegmentation"};
    platform::Signposter signposter_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
};

}  // namespace sonorin

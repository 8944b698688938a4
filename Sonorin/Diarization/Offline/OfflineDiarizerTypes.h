#pragma once
// The values the offline stages hand to one another: segmentation of the recording and
// of one window, timed embeddings, and the result of VBx clustering.
#include <cstdint>
#include <optional>
#include <vector>

namespace sonorin {

// The segmentation of the whole recording.
struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;        // [window][frame][class]
    std::vector<std::vector<std::vector<float>>> speakerWeights;  // [window][frame][local speaker]
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;
    std::int64_t numSpeakers = 0;
    std::vector<double> chunkOffsets;  // seconds
    double frameDuration = 0;          // seconds
};

// One window of segmentation, streamed from segmentation to embedding extraction.
struct SegmentationChunk {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    std::vector<std::vector<float>> logProbs;        // [frame][class]
    std::vector<std::vector<float>> speakerWeights;  // [frame][local speaker]
};

// What the segmentation handler tells the segmentation loop after each window.
enum class SegmentationChunkContinuation { proceed, stop };

// One speaker embedding of one window.
struct TimedEmbedding {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;  // first frame whose mask exceeds 0.001
    std::int64_t endFrame = 0;    // last such frame, inclusive
    std::vector<float> frameWeights;
    double startTime = 0;  // window offset + startFrame × frameDuration
    double endTime = 0;    // window offset + (endFrame + 1) × frameDuration
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

struct VBxOutput {
    std::vector<std::vector<double>> gamma;  // [embedding][cluster]
    std::vector<double> pi;
    std::vector<std::vector<std::int64_t>> hardClusters;
    std::vector<std::vector<double>> centroids;
    std::int64_t numClusters = 0;
    std::vector<double> elbos;
    bool wasAdjusted = false;
    std::optional<std::int64_t> originalClusterCount;
};

}  // namespace sonorin

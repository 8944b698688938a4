#pragma once
// Speaker-count bounds, seeded k-means and the agglomerative first clustering of the
// offline diarizer. Vectors are double precision; labels are one per input, in order.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Log/Log.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

// The subsystem of the offline diarizer's signposts, with the points-of-interest category.
platform::Signposter diarizationSignposter();

struct SpeakerCountConstraints {
    std::optional<std::int64_t> numSpeakers;  // present exactly when the bounds coincide
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;

    static SpeakerCountConstraints resolve(std::int64_t numEmbeddings,
                                           std::optional<std::int64_t> numSpeakers = std::nullopt,
                                           std::optional<std::int64_t> minSpeakers = std::nullopt,
                                           std::optional<std::int64_t> maxSpeakers = std::nullopt);
    friend bool operator==(const SpeakerCountConstraints&, const SpeakerCountConstraints&) = default;
};

namespace KMeansClustering {

// A 64-bit linear congruential generator with Lemire's unbiased bounded draw.
class SeededRNG {
public:
    explicit SeededRNG(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform below `bound` (at least 1).
    std::uint64_t nextBelow(std::uint64_t bound);

private:
    std::uint64_t state_;
};

struct Result {
    std::vector<std::int64_t> clusters;
    std::vector<std::vector<double>> centroids;
};

// Exactly min(count, numClusters) clusters of the L2-normalised embeddings. Without a
// seed the system's random source seeds the generator. A negative maxIterations acts as 0.
Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                            std::int64_t maxIterations, std::optional<std::uint64_t> seed);

}  // namespace KMeansClustering

// Centroid-linkage clustering of unit-length embeddings, cut where the centroids lie
// further apart than the distance of two unit vectors with the threshold's cosine.
struct AHCClustering {
    AppLogger logger{"OfflineAHC"};
    platform::Signposter signposter = diarizationSignposter();

    // Never throws. Vectors of another length than the first are read as zero-padded or
    // cut to that length.
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                      double threshold) const;

    double convertThresholdToDistance(double threshold) const;
    // The labels of cutting the dendrogram (n − 1 rows of four values) top-down at the
    // distance; rows naming ids outside the tree are ignored.
    static std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& rows, std::int64_t count,
                                                              double distanceThreshold);
    // Labels renumbered 0, 1, ... by first appearance.
    static std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels);
};

}  // namespace sonorin
